#include "cable/channel.hpp"

#include <boost/asio/this_coro.hpp>

#include "async/task_wake.hpp"

namespace korvanet::cable {

namespace asio = boost::asio;

namespace {
constexpr std::chrono::milliseconds kGiveUpPoll{100};
}  // namespace

PayloadSender& PayloadSender::operator=(PayloadSender&& other) noexcept {
  if (this != &other) {
    release();
    core_ = std::move(other.core_);
  }
  return *this;
}

void PayloadSender::release() {
  if (!core_) return;
  const auto core = std::move(core_);
  std::function<void()> wake;
  {
    std::lock_guard lock(core->mutex);
    core->sender_alive = false;
    core->room_waker = nullptr;
    wake = core->item_waker;
  }
  core->changed.notify_all();
  if (wake) wake();
}

asio::awaitable<bool> PayloadSender::send(Payload payload) {
  if (!core_) co_return false;
  const auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<server::TaskWake> room;
  for (;;) {
    std::function<void()> wake;
    bool pushed = false;
    {
      std::lock_guard lock(core_->mutex);
      if (!core_->receiver_alive) {
        core_->room_waker = nullptr;
        co_return false;
      }
      if (core_->items.size() < core_->capacity) {
        core_->items.push_back(std::move(payload));
        core_->delivered = true;
        core_->room_waker = nullptr;
        wake = core_->item_waker;
        pushed = true;
      } else {
        if (!room) room = server::TaskWake::make(executor);
        core_->room_waker = room->waker();
      }
    }
    if (pushed) {
      core_->changed.notify_all();
      if (wake) wake();
      co_return true;
    }
    auto waiting = room->wait_until();
    if (!co_await std::move(waiting)) co_return false;  // cancelled
  }
}

bool PayloadSender::send_blocking(Payload payload, const std::atomic<bool>* give_up) {
  if (!core_) return false;
  std::function<void()> wake;
  {
    std::unique_lock lock(core_->mutex);
    const auto ready = [&] { return !core_->receiver_alive || core_->items.size() < core_->capacity; };
    while (!ready()) {
      if (give_up && give_up->load()) return false;
      core_->changed.wait_for(lock, kGiveUpPoll, ready);
    }
    if (!core_->receiver_alive) return false;
    core_->items.push_back(std::move(payload));
    core_->delivered = true;
    wake = core_->item_waker;
  }
  core_->changed.notify_all();
  if (wake) wake();
  return true;
}

namespace {
// Under the core's lock; none while the frame has to wait.
std::optional<FrameAdmission> admission(const detail::ChannelCore& core, std::uint32_t length) {
  if (!core.receiver_alive) return FrameAdmission::closed;
  if (length <= core.frame_limit) return FrameAdmission::take;
  if (core.decided || !core.delivered) return FrameAdmission::skip;
  return std::nullopt;
}
}  // namespace

asio::awaitable<FrameAdmission> PayloadSender::admit(std::uint32_t length) {
  if (!core_) co_return FrameAdmission::closed;
  const auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<server::TaskWake> answer;
  for (;;) {
    {
      std::lock_guard lock(core_->mutex);
      if (const auto decided = admission(*core_, length)) {
        core_->room_waker = nullptr;
        co_return *decided;
      }
      if (!answer) answer = server::TaskWake::make(executor);
      core_->room_waker = answer->waker();
    }
    auto waiting = answer->wait_until();
    if (!co_await std::move(waiting)) co_return FrameAdmission::closed;  // cancelled
  }
}

FrameAdmission PayloadSender::admit_blocking(std::uint32_t length, const std::atomic<bool>* give_up) {
  if (!core_) return FrameAdmission::closed;
  std::unique_lock lock(core_->mutex);
  for (;;) {
    if (const auto decided = admission(*core_, length)) return *decided;
    if (give_up && give_up->load()) return FrameAdmission::closed;
    core_->changed.wait_for(lock, kGiveUpPoll);
  }
}

bool PayloadSender::is_closed() const {
  if (!core_) return true;
  std::lock_guard lock(core_->mutex);
  return !core_->receiver_alive;
}

PayloadReceiver& PayloadReceiver::operator=(PayloadReceiver&& other) noexcept {
  if (this != &other) {
    release();
    core_ = std::move(other.core_);
  }
  return *this;
}

void PayloadReceiver::release() {
  if (!core_) return;
  const auto core = std::move(core_);
  std::function<void()> wake;
  {
    std::lock_guard lock(core->mutex);
    core->receiver_alive = false;
    core->item_waker = nullptr;
    core->items.clear();
    wake = core->room_waker;
  }
  core->changed.notify_all();
  if (wake) wake();
}

ChannelRead PayloadReceiver::try_recv(Payload& out) {
  std::function<void()> wake;
  {
    std::lock_guard lock(core_->mutex);
    if (core_->items.empty()) return core_->sender_alive ? ChannelRead::empty : ChannelRead::closed;
    out = std::move(core_->items.front());
    core_->items.pop_front();
    wake = core_->room_waker;
  }
  core_->changed.notify_all();
  if (wake) wake();
  return ChannelRead::value;
}

bool PayloadReceiver::has_news() const {
  std::lock_guard lock(core_->mutex);
  return !core_->items.empty() || !core_->sender_alive;
}

void PayloadReceiver::set_waker(std::function<void()> waker) {
  std::lock_guard lock(core_->mutex);
  core_->item_waker = std::move(waker);
}

namespace {
void answer_reader(detail::ChannelCore& core, const std::function<void(detail::ChannelCore&)>& change) {
  std::function<void()> wake;
  {
    std::lock_guard lock(core.mutex);
    change(core);
    core.decided = true;
    wake = core.room_waker;
  }
  core.changed.notify_all();
  if (wake) wake();
}
}  // namespace

void PayloadReceiver::set_frame_limit(std::uint32_t limit) {
  answer_reader(*core_, [limit](detail::ChannelCore& core) { core.frame_limit = limit; });
}

void PayloadReceiver::skip_long_frames() {
  answer_reader(*core_, [](detail::ChannelCore&) {});
}

asio::awaitable<std::optional<Payload>> PayloadReceiver::recv() {
  auto wake = server::TaskWake::make(co_await asio::this_coro::executor);
  set_waker(wake->waker());
  for (;;) {
    Payload out;
    const auto read = try_recv(out);
    if (read == ChannelRead::value) {
      set_waker(nullptr);
      co_return out;
    }
    if (read == ChannelRead::closed) {
      set_waker(nullptr);
      co_return std::nullopt;
    }
    auto waiting = wake->wait_until();
    if (!co_await std::move(waiting)) {
      set_waker(nullptr);
      co_return std::nullopt;
    }
  }
}

std::optional<Payload> PayloadReceiver::recv_blocking(const std::atomic<bool>* give_up) {
  std::function<void()> wake;
  std::optional<Payload> out;
  {
    std::unique_lock lock(core_->mutex);
    const auto ready = [&] { return !core_->items.empty() || !core_->sender_alive; };
    while (!ready()) {
      if (give_up && give_up->load()) return std::nullopt;
      core_->changed.wait_for(lock, kGiveUpPoll, ready);
    }
    if (core_->items.empty()) return std::nullopt;
    out = std::move(core_->items.front());
    core_->items.pop_front();
    wake = core_->room_waker;
  }
  core_->changed.notify_all();
  if (wake) wake();
  return out;
}

std::pair<PayloadSender, PayloadReceiver> make_payload_channel(std::size_t capacity, std::uint32_t frame_limit) {
  auto core = std::make_shared<detail::ChannelCore>(capacity, frame_limit);
  return {PayloadSender(core), PayloadReceiver(core)};
}

}  // namespace korvanet::cable
