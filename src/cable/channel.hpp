// The bounded channels between a cable's frame reader, its frame writer and its session: one
// sender, one receiver, payloads moved through without copies. A sender waits while the channel is
// full; the channel closes for the receiver once the sender is gone and everything is read, and for
// the sender once the receiver is gone.
//
// Both ends work from tasks (wakes are posted to the waiting task's executor) and from blocking
// threads (a condition variable), so the Android path's reader and writer threads can use them.
//
// The inbound channel also carries the largest frame its session takes now, so an unauthenticated
// cable cannot make the desktop hold more than capacity × that limit. A longer first frame is
// skipped unread (it cannot be the hello); a longer frame behind it waits at its length until the
// session has answered the hello: it is read once the device is accepted, skipped while the
// session only waits for a pairing (which drops what the device sends), and never read once the
// session has gone.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace korvanet::cable {

using Payload = std::vector<std::uint8_t>;

namespace detail {
struct ChannelCore {
  explicit ChannelCore(std::size_t cap, std::uint32_t limit) : capacity(cap == 0 ? 1 : cap), frame_limit(limit) {}
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Payload> items;
  const std::size_t capacity;
  bool sender_alive = true;
  bool receiver_alive = true;
  std::function<void()> item_waker;  // the receiver's task, when it waits
  std::function<void()> room_waker;  // the sender's task, when it waits for room or an admission
  std::uint32_t frame_limit;
  bool delivered = false;  // a payload has been handed over
  bool decided = false;    // the receiver has set the limit or chosen to skip longer frames
};
}  // namespace detail

enum class ChannelRead { value, empty, closed };
// What the reader does with a frame, decided from its length before any payload byte is read.
enum class FrameAdmission { take, skip, closed };

class PayloadSender {
 public:
  explicit PayloadSender(std::shared_ptr<detail::ChannelCore> core) : core_(std::move(core)) {}
  PayloadSender(PayloadSender&&) noexcept = default;
  PayloadSender& operator=(PayloadSender&& other) noexcept;
  PayloadSender(const PayloadSender&) = delete;
  PayloadSender& operator=(const PayloadSender&) = delete;
  ~PayloadSender() { release(); }

  // Waits for room; false when the receiver is gone (the payload is dropped).
  boost::asio::awaitable<bool> send(Payload payload);
  // The same from a thread that may block; also false once `give_up` is set (looked at every
  // 100 ms while it waits).
  bool send_blocking(Payload payload, const std::atomic<bool>* give_up = nullptr);
  bool is_closed() const;
  // Take, skip, or (the receiver gone) stop; waits while the session has not yet answered the hello
  // for a frame above the limit. The blocking form also gives closed once `give_up` is set.
  boost::asio::awaitable<FrameAdmission> admit(std::uint32_t length);
  FrameAdmission admit_blocking(std::uint32_t length, const std::atomic<bool>* give_up = nullptr);

 private:
  void release();
  std::shared_ptr<detail::ChannelCore> core_;
};

class PayloadReceiver {
 public:
  explicit PayloadReceiver(std::shared_ptr<detail::ChannelCore> core) : core_(std::move(core)) {}
  PayloadReceiver(PayloadReceiver&&) noexcept = default;
  PayloadReceiver& operator=(PayloadReceiver&& other) noexcept;
  PayloadReceiver(const PayloadReceiver&) = delete;
  PayloadReceiver& operator=(const PayloadReceiver&) = delete;
  ~PayloadReceiver() { release(); }

  // Never waits; `out` is set for value.
  ChannelRead try_recv(Payload& out);
  // Waits for the next payload; none once the channel is closed and drained.
  boost::asio::awaitable<std::optional<Payload>> recv();
  // Also none once `give_up` is set (looked at every 100 ms while it waits).
  std::optional<Payload> recv_blocking(const std::atomic<bool>* give_up = nullptr);
  // Whether try_recv may give something other than empty.
  bool has_news() const;
  // Called (on the sending thread, outside the lock) after every send and at the close, for a task
  // that waits on several sources; replaces an earlier one. An empty function removes it.
  void set_waker(std::function<void()> waker);
  // The session's answer to the hello: from now on frames up to `limit` are taken (a held one
  // included); skip_long_frames() skips the longer ones instead of holding them.
  void set_frame_limit(std::uint32_t limit);
  void skip_long_frames();

 private:
  void release();
  std::shared_ptr<detail::ChannelCore> core_;
};

// A channel of at most `capacity` payloads whose receiver starts by taking frames of at most
// `frame_limit` bytes (longer ones as described above).
std::pair<PayloadSender, PayloadReceiver> make_payload_channel(std::size_t capacity, std::uint32_t frame_limit);

}  // namespace korvanet::cable
