#include "companion/camera_commands.hpp"

#include "async/blocking.hpp"
#include "camera/camera_control.hpp"
#include "commands/setup_modes.hpp"
#include "common/diagnostics.hpp"
#include "hub/companion_state.hpp"
#include "platform/launch.hpp"

namespace korvanet::companion {

using bridge::Answer;
using bridge::CallContext;
using bridge::SyncBody;
using nlohmann::ordered_json;

namespace {

constexpr const char* kNoAudioSetup = "Automatic audio installation is not available on this platform";

// The camera of the shell's state; none in a program without the camera receiver.
std::optional<camera::CameraServices> camera_of(const CallContext& call) {
  const auto companion = call.state<server::CompanionState>("pairing");
  if (!companion) return std::nullopt;
  return camera::find_camera_services(*companion->app.subsystems);
}

Answer status_answer(const camera::CameraBridgeDiagnostics& status) {
  auto text = camera::serialize_camera_bridge_diagnostics(status);
  if (!text) return fail(text.error());
  return ordered_json::parse(*text);
}

// What a program without the camera receiver reports: nothing runs, nothing is bundled.
camera::CameraBridgeDiagnostics idle_camera_status() {
  camera::CameraBridgeDiagnostics status;
  status.isRunning = false;
  status.systemCamera.supported = false;
  status.systemCamera.status = "unavailable";
  status.systemCamera.message = "The webcam is not available in this build of Korvanet";
  return status;
}

Answer camera_status(const CallContext& call) {
  const auto camera = camera_of(call);
  if (!camera) return status_answer(idle_camera_status());
  return status_answer(camera::collect_camera_status(call.pairing().app, *camera));
}

Answer camera_audio_status(const CallContext& call) {
  const auto camera = camera_of(call);
  return camera::camera_audio_status_value(camera ? camera->audio->camera_audio_snapshot()
                                                  : camera::CameraAudioStatus{});
}

Answer install_camera_audio(const CallContext& call) {
  const auto camera = camera_of(call);
  if (!camera) return fail(kNoAudioSetup);
  if (auto setup = camera->audio->run_camera_audio_setup(*camera->source); !setup) return fail(setup.error());
  return camera::camera_audio_status_value(camera->audio->camera_audio_snapshot());
}

Answer activate_camera_extension(const CallContext& call) {
  auto setup = commands::windows_components_status();
  if (!setup) return fail(setup.error());
  return camera_status(call);
}

Answer configure_camera_audio(const CallContext& call) {
  const auto camera = camera_of(call);
  if (!camera) return fail("Camera audio is not available in this build of Korvanet");
  auto status = camera->audio->configure_camera_audio_for_device(
      call.pairing().app, *camera->source, call.text("deviceId"), call.boolean("microphone"), call.boolean("speaker"));
  if (!status) return fail(status.error());
  return camera::camera_audio_status_value(*status);
}

Answer configure_camera(const CallContext& call) {
  camera::CameraRequest request;
  request.position = call.text("position");
  request.resolution = call.text("resolution");
  if ((request.position != "front" && request.position != "back") ||
      !camera::parse_camera_resolution(request.resolution)) {
    return fail("Choose a supported camera lens and resolution");
  }
  const auto camera = camera_of(call);
  if (!camera) return fail("Camera mode is not available in this build of Korvanet");
  request.device_id = call.text("deviceId");
  request.start = call.boolean("active");
  request.torch = call.boolean("torch");
  request.zoom = call.number("zoom");
  request.fps = call.opt_u32("fps").value_or(30);
  request.screen_saver = call.opt_bool("screenSaver").value_or(false);
  request.lens_id = call.opt_text("lensId");
  request.stabilization_policy = call.opt_text("stabilizationPolicy");
  const auto& app = call.pairing().app;
  if (auto configured = camera::configure_camera_for_device(app, *camera, request); !configured) {
    return fail(configured.error());
  }
  return status_answer(camera::collect_camera_status(app, *camera));
}

// A task whose body runs on the blocking pool; a failure of that task is answered after `prefix`.
bridge::AsyncBody on_blocking_pool(Answer (*body)(const CallContext&), std::string prefix) {
  return [body, prefix = std::move(prefix)](CallContext call) -> boost::asio::awaitable<Answer> {
    std::string failure;
    try {
      auto blocking = server::run_blocking([body, call] { return body(call); });
      co_return co_await std::move(blocking);
    } catch (...) {
      failure = prefix + exception_text(std::current_exception());
    }
    co_return fail(failure);
  };
}

}  // namespace

void add_camera_commands(bridge::CommandBodies& bodies) {
  bodies.set("camera_status", SyncBody(camera_status));
  bodies.set("camera_audio_status", SyncBody(camera_audio_status));
  bodies.set("open_camera_settings", SyncBody([](const CallContext&) -> Answer {
               const std::vector<std::string> arguments = {"ms-settings:privacy-webcam"};
               if (auto started = platform::start_process("explorer.exe", arguments); !started) {
                 return fail("could not open camera settings: " + started.error());
               }
               return ordered_json(nullptr);
             }));
  // Both run their setup on the blocking pool: the components' setup may wait for an elevated
  // process and the user's approval.
  bodies.set("install_camera_audio", on_blocking_pool(install_camera_audio, "Audio setup could not finish: "));
  bodies.set("activate_camera_extension",
             on_blocking_pool(activate_camera_extension, "Windows setup could not finish: "));
  bodies.set("configure_camera_audio", SyncBody(configure_camera_audio));
  bodies.set("configure_camera", SyncBody(configure_camera));
}

}  // namespace korvanet::companion
