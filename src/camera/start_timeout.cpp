#include "camera/start_timeout.hpp"

#include <condition_variable>

#include "platform/named_thread.hpp"

namespace korvanet::camera {

namespace {

class SteadyTimeoutClock final : public TimeoutClock {
 public:
  bool sleep_for(std::chrono::milliseconds duration, std::stop_token stop) override {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    wake.wait_for(lock, stop, duration, [] { return false; });
    return !stop.stop_requested();
  }
};

}  // namespace

std::shared_ptr<TimeoutClock> steady_timeout_clock() { return std::make_shared<SteadyTimeoutClock>(); }

void run_camera_start_timeout(const server::AppState& state, CameraSourceState& source, const std::string& token,
                              std::uint64_t epoch, TimeoutClock& clock, std::stop_token stop) {
  if (!clock.sleep_for(kCameraStartTimeout, stop)) return;
  if (!source.release_unstarted_camera_source(token, epoch)) return;
  server::broadcast_message(state, {{"type", "camera.control"}, {"targetToken", token}, {"action", "stop"}});
  server::broadcast_message(
      state, {{"type", "camera.status"},
              {"desktopOnly", true},
              {"active", false},
              {"error", "camera_timeout"},
              {"message", "The phone or tablet did not start its camera. Keep Korvanet open and try again."},
              {"diagnostics", camera_bridge_diagnostics_value(camera_diagnostics(source))}});
}

struct CameraStartTimeouts::Running {
  std::thread thread;
  std::atomic<bool> finished{false};
};

CameraStartTimeouts::CameraStartTimeouts(std::shared_ptr<TimeoutClock> clock) : clock_(std::move(clock)) {}

CameraStartTimeouts::~CameraStartTimeouts() {
  stop();
  join();
}

Status CameraStartTimeouts::start(const server::AppState& state, std::shared_ptr<CameraSourceState> source,
                                  const std::string& token) {
  reap_finished();
  std::lock_guard lock(mutex_);
  if (stop_.stop_requested()) return fail("the camera start time-out is stopped");
  auto running = std::make_shared<Running>();
  const std::uint64_t epoch = source->epoch();
  auto thread = platform::spawn_named_thread(
      "korvanet-camera-timeout", [state, source, token, epoch, clock = clock_, stop = stop_.get_token(), running] {
        run_camera_start_timeout(state, *source, token, epoch, *clock, stop);
        running->finished = true;
      });
  if (!thread) return fail(thread.error());
  running->thread = std::move(*thread);
  running_.push_back(std::move(running));
  return {};
}

void CameraStartTimeouts::reap_finished() {
  std::vector<std::shared_ptr<Running>> done;
  {
    std::lock_guard lock(mutex_);
    std::erase_if(running_, [&](const std::shared_ptr<Running>& r) {
      if (!r->finished) return false;
      done.push_back(r);
      return true;
    });
  }
  for (auto& r : done) r->thread.join();
}

void CameraStartTimeouts::stop() { stop_.request_stop(); }

void CameraStartTimeouts::join() {
  std::vector<std::shared_ptr<Running>> all;
  {
    std::lock_guard lock(mutex_);
    all.swap(running_);
  }
  for (auto& r : all) {
    if (r->thread.joinable()) r->thread.join();
  }
}

}  // namespace korvanet::camera
