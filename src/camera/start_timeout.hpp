// The start time-out: after a device became the camera source through the camera command, the
// thread "korvanet-camera-timeout" waits 15 seconds and frees the source when its camera never
// started, telling the device to stop and the desktop sessions why.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "camera/camera_source.hpp"
#include "common/result.hpp"
#include "hub/companion_state.hpp"
#include "hub/subsystems.hpp"

namespace korvanet::camera {

inline constexpr std::chrono::seconds kCameraStartTimeout{15};

// What the time-out sleeps on; tests give one they advance by hand.
class TimeoutClock {
 public:
  virtual ~TimeoutClock() = default;
  // Waits `duration` on this clock; false when `stop` was requested first.
  virtual bool sleep_for(std::chrono::milliseconds duration, std::stop_token stop) = 0;
};

// The steady clock of the process.
std::shared_ptr<TimeoutClock> steady_timeout_clock();

// The body of one time-out thread: sleeps, releases the source when it is still claimed at
// `epoch` and never ran, then sends the stop to the device and the status to desktop sessions.
void run_camera_start_timeout(const server::AppState& state, CameraSourceState& source, const std::string& token,
                              std::uint64_t epoch, TimeoutClock& clock, std::stop_token stop);

// Owns the time-out threads: stop() wakes every sleeping one (it ends without releasing),
// join() waits for them. Threads that ended are joined at the next start.
class CameraStartTimeouts final : public server::OwnedWorker {
 public:
  explicit CameraStartTimeouts(std::shared_ptr<TimeoutClock> clock = steady_timeout_clock());
  ~CameraStartTimeouts() override;

  // Starts the time-out for `token` at the source's current epoch. A stopped owner starts none.
  Status start(const server::AppState& state, std::shared_ptr<CameraSourceState> source, const std::string& token);

  void stop() override;
  void join() override;

 private:
  struct Running;
  void reap_finished();

  std::shared_ptr<TimeoutClock> clock_;
  std::stop_source stop_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<Running>> running_;
};

}  // namespace korvanet::camera
