#include "camera/install.hpp"

#include <chrono>
#include <mutex>
#include <thread>

#include "async/task_scope.hpp"
#include "camera/camera_audio.hpp"
#include "camera/camera_bridge.hpp"
#include "camera/components.hpp"
#include "camera/start_timeout.hpp"
#include "common/diagnostics.hpp"

namespace korvanet::camera {

namespace {

// The bridge's tasks: stop() closes the frame channel (the fan-out and the writers end) and
// cancels the listener.
class CameraBridgeWorker final : public server::OwnedWorker {
 public:
  CameraBridgeWorker(boost::asio::io_context& io, std::shared_ptr<CameraBridgeChannel> channel)
      : scope_(io.get_executor()), channel_(std::move(channel)) {}
  server::TaskScope& scope() { return scope_; }
  void stop() override {
    channel_->close();
    scope_.close();
  }
  // Waits (a bounded time) for the listener to end on the runtime, so that nothing of the scope
  // refers to the runtime once the process takes it down.
  void join() override {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (scope_.live_tasks() != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  server::TaskScope scope_;
  std::shared_ptr<CameraBridgeChannel> channel_;
};

// Joins "korvanet-microphone" (once started) with the other workers.
class MicrophoneWorker final : public server::OwnedWorker {
 public:
  explicit MicrophoneWorker(std::shared_ptr<CameraAudio> audio) : audio_(std::move(audio)) {}
  void stop() override {}
  void join() override { audio_->stop_microphone_worker(); }

 private:
  std::shared_ptr<CameraAudio> audio_;
};

// Registered (and owned, so that stop() closes it) by install_camera_receiver_on_first_use. Made
// once: a failed start leaves some objects registered, so it is not tried again.
class CameraReceiverOnFirstUse final : public server::OwnedWorker {
 public:
  CameraReceiverOnFirstUse(boost::asio::io_context& io, CameraInstallOptions options)
      : io_(io), options_(std::move(options)) {}

  Status make(server::Subsystems& subsystems) {
    std::lock_guard lock(mutex_);
    if (stopped_) return fail("the camera receiver is stopped");
    if (!outcome_) {
      outcome_ = install_camera_receiver(subsystems, io_, std::move(options_));
      if (!*outcome_) log_line("[korvanet-camera] Could not start the camera receiver: " + outcome_->error());
    }
    return *outcome_;
  }
  void stop() override {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  void join() override {}

 private:
  std::mutex mutex_;
  boost::asio::io_context& io_;
  CameraInstallOptions options_;
  bool stopped_ = false;
  std::optional<Status> outcome_;
};

}  // namespace

Status install_camera_receiver(server::Subsystems& subsystems, boost::asio::io_context& io,
                               CameraInstallOptions options) {
  auto status = options.component_status ? options.component_status : camera_component_status;
  auto bridge = std::make_shared<CameraBridgeState>(std::move(status));
  if (auto s = subsystems.provide(bridge); !s) return s;
  auto source = std::make_shared<CameraSourceState>(bridge);
  if (auto s = subsystems.provide(source); !s) return s;
  auto timeouts = std::make_shared<CameraStartTimeouts>();
  if (auto s = subsystems.provide(timeouts); !s) return s;
  subsystems.own(timeouts);
  auto audio = std::make_shared<CameraAudio>();
  if (auto s = subsystems.provide(audio); !s) return s;
  subsystems.own(std::make_shared<MicrophoneWorker>(audio));

  auto decoder = CameraDecoderThread::start(source, std::move(options.decoder));
  if (!decoder) return fail(decoder.error());
  subsystems.own(*decoder);

  auto worker = std::make_shared<CameraBridgeWorker>(io, bridge->frames);
  worker->scope().spawn(run_camera_bridge(bridge->frames, bridge->receiver, options.bridge_address));
  subsystems.own(worker);
  return {};
}

Status install_camera_receiver_on_first_use(server::Subsystems& subsystems, boost::asio::io_context& io,
                                            CameraInstallOptions options) {
  auto factory = std::make_shared<CameraReceiverOnFirstUse>(io, std::move(options));
  if (auto s = subsystems.provide(factory); !s) return s;
  subsystems.own(factory);
  return {};
}

std::optional<CameraServices> camera_services_on_use(server::Subsystems& subsystems) {
  if (auto camera = find_camera_services(subsystems)) return camera;
  const auto factory = subsystems.find<CameraReceiverOnFirstUse>();
  if (!factory || !factory->make(subsystems)) return std::nullopt;
  return find_camera_services(subsystems);
}

}  // namespace korvanet::camera
