// The second-screen touches of one cable session, applied away from the cable's transport thread:
// a click holds its button for 15 ms, and the iOS cables share one thread, so a device's burst of
// touches must not hold up its own session or any other cable's.
//
// Bounds and drop rule: at most kTouchQueueMessages messages and kTouchQueueBytes bytes (as the
// device sent them) wait; a message that does not fit makes room by dropping the oldest waiting
// ones, so the pointer follows the device's latest touches and the release that ends a drag is
// not the one lost (one message larger than the byte bound waits alone). A message keeps at most
// kTouchesPerMessage touches (a hand's fingers; a sequenced message uses only its first). Once the
// queue is stopped (the session's end) nothing waiting is applied, and the message being applied
// is the last.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace korvanet::cable {

inline constexpr std::size_t kTouchQueueMessages = 64;
inline constexpr std::size_t kTouchQueueBytes = 1024 * 1024;
inline constexpr std::size_t kTouchesPerMessage = 10;

class CableTouchQueue {
 public:
  // Applies one message; called from the drain, one message at a time, in arrival order.
  using Apply = std::function<void(const nlohmann::json&)>;
  // Runs the drain somewhere other than the caller's thread (the runtime's blocking pool).
  using Run = std::function<void(std::function<void()>)>;

  CableTouchQueue(Apply apply, Run run, std::string platform);
  CableTouchQueue(const CableTouchQueue&) = delete;
  CableTouchQueue& operator=(const CableTouchQueue&) = delete;
  ~CableTouchQueue() { stop(); }

  // Queues one message of `size` bytes; starts a drain when none runs.
  void push(nlohmann::json message, std::size_t size);
  // Drops what waits (a repeated hello starts the device over).
  void clear();
  // Drops what waits and refuses what comes.
  void stop();

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace korvanet::cable
