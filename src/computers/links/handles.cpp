#include "computers/links/handles.hpp"

namespace korvanet::computers {

bool ComputerSessionQueue::offer(std::string text) {
  std::shared_ptr<std::function<void()>> waker;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || count_ == ring_.size()) return false;
    ring_[(head_ + count_) % ring_.size()] = std::move(text);
    ++count_;
    waker = waker_;
  }
  // Outside the lock: the waker may post work or take the consumer's locks.
  if (waker && *waker) (*waker)();
  return true;
}

std::optional<std::string> ComputerSessionQueue::try_take() {
  std::lock_guard lock(mutex_);
  if (count_ == 0) return std::nullopt;
  std::string text = std::move(ring_[head_]);
  ring_[head_].clear();
  head_ = (head_ + 1) % ring_.size();
  --count_;
  return text;
}

void ComputerSessionQueue::close() {
  std::vector<std::string> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(ring_);
    ring_.resize(1);
    head_ = 0;
    count_ = 0;
  }
}

bool ComputerSessionQueue::is_closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::size_t ComputerSessionQueue::size() const {
  std::lock_guard lock(mutex_);
  return count_;
}

void ComputerSessionQueue::set_waker(std::function<void()> waker) {
  auto shared = std::make_shared<std::function<void()>>(std::move(waker));
  std::lock_guard lock(mutex_);
  waker_ = std::move(shared);
}

ComputerLinkRuntime new_computer_link_runtime(ComputerLinkStore links, ComputerLayoutStore layout,
                                              std::string desktop_id) {
  ComputerLinkRuntime runtime;
  runtime.desktop_id = std::move(desktop_id);
  runtime.links = std::move(links);
  runtime.layout = std::move(layout);
  runtime.fallback = std::make_shared<Guarded<std::optional<BroadcastSender<CaptureFallbackItem>>>>(
      "computer fallback", BroadcastSender<CaptureFallbackItem>(kCaptureFallbackCapacity));
  return runtime;
}

CursorCaptureContext new_cursor_capture_context(ComputerLayoutStore layout, ComputerLinkRuntime runtime) {
  CursorCaptureContext context;
  context.layout = std::move(layout);
  context.runtime = std::move(runtime);
  return context;
}

}  // namespace korvanet::computers
