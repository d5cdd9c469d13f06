// The camera bridge: decoded frames served to local readers over TCP 127.0.0.1:35890, so that a
// camera source in another process can present them. It only writes: every reader gets the newest
// frame, whole, and a reader that cannot take one frame within 250 ms is dropped.
//
// Three kinds of task on the async runtime: the listener, the fan-out (started once bound) and one
// writer per reader. The decoder thread only offers frames to the bridge channel (2 frames) and
// never waits on the bridge.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "camera/camera_frames.hpp"
#include "camera/diagnostics.hpp"
#include "common/guarded.hpp"
#include "common/queue.hpp"

namespace korvanet::camera {

inline constexpr std::uint16_t kCameraBridgePort = 35890;
inline constexpr std::size_t kCameraBridgeChannelCapacity = 2;
inline constexpr std::chrono::milliseconds kCameraBridgeWriteDeadline{250};
inline constexpr std::chrono::milliseconds kCameraBridgeAcceptRetry{500};

// The bridge frame channel: a bounded queue offered to without waiting, taken by one task.
class CameraBridgeChannel {
 public:
  explicit CameraBridgeChannel(std::size_t capacity = kCameraBridgeChannelCapacity) : capacity_(capacity) {}
  // `full` while `capacity` frames wait; `closed` once closed.
  SendOutcome offer(CameraBridgeFrame frame);
  // Everything waiting, oldest first; `closed` tells whether the channel is closed.
  std::deque<CameraBridgeFrame> take_all(bool& closed);
  // Called (from any thread) after each offer and at close; replaces the previous one.
  void set_waker(std::function<void()> waker);
  void close();

 private:
  std::mutex mutex_;
  std::deque<CameraBridgeFrame> frames_;
  const std::size_t capacity_;
  bool closed_ = false;
  std::function<void()> waker_;
};

// One reader's slot: the newest frame for it, replaced by the fan-out and taken by its writer.
struct CameraBridgeSlot {
  std::mutex mutex;
  CameraBridgeFrame frame;
  std::uint64_t version = 0;
  bool writer_running = true;
  bool sender_alive = true;
  std::function<void()> waker;
};

// The registered readers.
struct CameraBridgeClients {
  std::mutex mutex;
  std::vector<std::shared_ptr<CameraBridgeSlot>> slots;
};

using CameraReceiver = Guarded<CameraBridgeDiagnostics>;

// The listener: binds `address` (127.0.0.1:35890 for the program), starts the fan-out and accepts
// readers until cancelled. A failed bind writes "[korvanet-camera-bridge] Could not bind to
// <address>: <error>", sets isRunning false and ends.
boost::asio::awaitable<void> run_camera_bridge(std::shared_ptr<CameraBridgeChannel> channel,
                                               std::shared_ptr<CameraReceiver> receiver,
                                               boost::asio::ip::tcp::endpoint address);

// Takes frames from the channel, keeps the newest, and puts it into every running reader's slot;
// ends when the channel closes (every slot's sender is then gone).
boost::asio::awaitable<void> fan_out_camera_bridge_frames(std::shared_ptr<CameraBridgeChannel> channel,
                                                          std::shared_ptr<CameraBridgeClients> clients,
                                                          std::shared_ptr<CameraReceiver> receiver);

// Writes each newest frame of the slot to the connection with a 250 ms deadline per frame.
boost::asio::awaitable<void> write_camera_bridge_frames(boost::asio::ip::tcp::socket connection,
                                                        std::shared_ptr<CameraBridgeSlot> slot);

}  // namespace korvanet::camera
