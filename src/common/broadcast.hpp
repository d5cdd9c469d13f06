// Broadcast channel: many senders, many receivers, a bounded ring of the newest items.
//
// Each item goes to every receiver that exists when it is sent; a send without receivers is
// dropped. A receiver that falls more than `capacity` items behind loses the oldest ones and is
// told how many it missed. The channel closes for receivers once the last sender is gone and
// they have read what is left. Senders never wait.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace korvanet {

template <class T>
struct Received {
  enum class Kind { value, lagged, empty, closed };
  Kind kind = Kind::empty;
  T value{};
  std::uint64_t missed = 0;  // for lagged: how many items were lost

  bool has_value() const { return kind == Kind::value; }
};

namespace detail {
template <class T>
struct BroadcastShared {
  explicit BroadcastShared(std::size_t cap) : capacity(cap == 0 ? 1 : cap), ring(capacity) {}
  std::mutex mutex;
  std::condition_variable ready;
  const std::size_t capacity;
  std::vector<T> ring;         // slot of item n is n % capacity
  std::uint64_t next_seq = 0;  // sequence number of the next item sent
  // Mirrors of next_seq and of "no sender left", for a look without the lock.
  std::atomic<std::uint64_t> published{0};
  std::atomic<bool> closed{false};
  std::size_t senders = 0;
  std::size_t receivers = 0;
  std::uint64_t next_waker_id = 1;
  // Replaced, never changed in place, when a waker comes or goes, so a send takes a reference to
  // the list instead of a copy.
  using Wakers = std::vector<std::pair<std::uint64_t, std::function<void()>>>;
  std::shared_ptr<const Wakers> wakers = std::make_shared<const Wakers>();

  std::uint64_t oldest() const { return next_seq > capacity ? next_seq - capacity : 0; }

  // Calls the wakers outside the lock: a waker may take other locks or post work.
  void wake(std::unique_lock<std::mutex>& lock) {
    auto current = wakers;
    lock.unlock();
    ready.notify_all();
    for (const auto& [id, fn] : *current) fn();
  }
};
}  // namespace detail

template <class T>
class BroadcastReceiver;

template <class T>
class BroadcastSender {
 public:
  explicit BroadcastSender(std::size_t capacity) : shared_(std::make_shared<detail::BroadcastShared<T>>(capacity)) {
    shared_->senders = 1;
  }
  BroadcastSender(const BroadcastSender& other) : shared_(other.shared_) { add_sender(); }
  BroadcastSender& operator=(const BroadcastSender& other) {
    if (this != &other) {
      release();
      shared_ = other.shared_;
      add_sender();
    }
    return *this;
  }
  BroadcastSender(BroadcastSender&& other) noexcept = default;
  BroadcastSender& operator=(BroadcastSender&& other) noexcept {
    if (this != &other) {
      release();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  ~BroadcastSender() { release(); }

  // Returns how many receivers the item reached; 0 means it was dropped.
  std::size_t send(T item) const {
    std::unique_lock lock(shared_->mutex);
    if (shared_->receivers == 0) return 0;
    shared_->ring[shared_->next_seq % shared_->capacity] = std::move(item);
    ++shared_->next_seq;
    shared_->published.store(shared_->next_seq, std::memory_order_release);
    const std::size_t reached = shared_->receivers;
    shared_->wake(lock);
    return reached;
  }

  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(shared_); }

  std::size_t receiver_count() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->receivers;
  }

 private:
  void add_sender() {
    std::lock_guard lock(shared_->mutex);
    ++shared_->senders;
  }
  // The channel is held until the lock is released: this may be its last owner.
  void release() {
    if (!shared_) return;
    const auto shared = std::move(shared_);
    std::unique_lock lock(shared->mutex);
    if (--shared->senders == 0) {
      shared->closed.store(true, std::memory_order_release);
      shared->wake(lock);
    }
  }
  std::shared_ptr<detail::BroadcastShared<T>> shared_;
};

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : shared_(std::move(other.shared_)), next_(other.next_), waker_id_(std::exchange(other.waker_id_, 0)) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      release();
      shared_ = std::move(other.shared_);
      next_ = other.next_;
      waker_id_ = std::exchange(other.waker_id_, 0);
    }
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() { release(); }

  Received<T> try_recv() {
    std::lock_guard lock(shared_->mutex);
    return take_locked();
  }

  // Waits until an item, a lag report or the close; `timeout` bounds the wait (then: empty).
  Received<T> recv(std::chrono::milliseconds timeout = std::chrono::milliseconds::max()) {
    std::unique_lock lock(shared_->mutex);
    auto ready = [&] { return next_ < shared_->next_seq || shared_->senders == 0; };
    if (timeout == std::chrono::milliseconds::max()) {
      shared_->ready.wait(lock, ready);
    } else if (!shared_->ready.wait_for(lock, timeout, ready)) {
      return {};
    }
    return take_locked();
  }

  // Whether try_recv may give something other than empty (an item, a lag report, the close);
  // takes no lock.
  bool has_news() const {
    return next_ != shared_->published.load(std::memory_order_acquire) ||
           shared_->closed.load(std::memory_order_acquire);
  }

  // Installs a callback run (on the sending thread, outside the channel's lock) after every send
  // and at the close; async code uses it to resume a waiting task. Replaces an earlier one.
  void set_waker(std::function<void()> waker) {
    std::lock_guard lock(shared_->mutex);
    remove_waker_locked();
    waker_id_ = shared_->next_waker_id++;
    auto next = std::make_shared<typename detail::BroadcastShared<T>::Wakers>(*shared_->wakers);
    next->emplace_back(waker_id_, std::move(waker));
    shared_->wakers = std::move(next);
  }

 private:
  friend class BroadcastSender<T>;
  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastShared<T>> shared) : shared_(std::move(shared)) {
    std::lock_guard lock(shared_->mutex);
    ++shared_->receivers;
    next_ = shared_->next_seq;
  }

  Received<T> take_locked() {
    Received<T> out;
    const auto oldest = shared_->oldest();
    if (next_ < oldest) {
      out.kind = Received<T>::Kind::lagged;
      out.missed = oldest - next_;
      next_ = oldest;
      return out;
    }
    if (next_ < shared_->next_seq) {
      out.kind = Received<T>::Kind::value;
      out.value = shared_->ring[next_ % shared_->capacity];
      ++next_;
      return out;
    }
    out.kind = shared_->senders == 0 ? Received<T>::Kind::closed : Received<T>::Kind::empty;
    return out;
  }

  void remove_waker_locked() {
    if (waker_id_ == 0) return;
    auto next = std::make_shared<typename detail::BroadcastShared<T>::Wakers>(*shared_->wakers);
    std::erase_if(*next, [&](const auto& w) { return w.first == waker_id_; });
    shared_->wakers = std::move(next);
    waker_id_ = 0;
  }

  // The channel is held until the lock is released: this may be its last owner.
  void release() {
    if (!shared_) return;
    const auto shared = shared_;
    std::lock_guard lock(shared->mutex);
    remove_waker_locked();
    --shared->receivers;
    shared_.reset();
  }

  std::shared_ptr<detail::BroadcastShared<T>> shared_;
  std::uint64_t next_ = 0;
  std::uint64_t waker_id_ = 0;
};

}  // namespace korvanet
