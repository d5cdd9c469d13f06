#include "camera/camera_messages.hpp"

#include "camera/camera_control.hpp"
#include "camera/install.hpp"
#include "common/random.hpp"

namespace korvanet::camera {

namespace {

using boost::asio::awaitable;
using server::HandlerContext;

// The camera a message asks for, made now when it waits for its first use.
std::optional<CameraServices> camera_of(const server::AppState& state) {
  return camera_services_on_use(*state.subsystems);
}

// Without a camera: a request for it is refused, and clearing the audio session only draws a new id.
void refuse_camera_status(const HandlerContext& context) {
  const bool wants = true_member(context.message, "active");
  const auto position = context.message.find("cameraPosition");
  server::broadcast_message(
      context.app_state, {{"type", "camera.status"},
                          {"targetToken", context.token},
                          {"active", false},
                          {"cameraPosition", position != context.message.end() ? *position : nlohmann::json(nullptr)},
                          {"audioVersion", 1},
                          {"audioSupported", false},
                          {"audioAvailable", false},
                          {"allowed", !wants},
                          {"error", wants ? nlohmann::json("camera_unavailable") : nlohmann::json(nullptr)}});
}

void refuse_audio_request(const HandlerContext& context) {
  if (true_member(context.message, "microphone") || true_member(context.message, "speaker")) {
    server::broadcast_message(context.app_state, {{"type", "camera.control"},
                                                  {"targetToken", context.token},
                                                  {"action", "audioError"},
                                                  {"message", "Start this phone's Camera mode before enabling audio"}});
    return;
  }
  std::uint32_t session_id = random_uniform(0, UINT32_MAX);
  server::broadcast_message(context.app_state, {{"type", "camera.control"},
                                                {"targetToken", context.token},
                                                {"action", "audio"},
                                                {"sessionId", session_id == 0 ? 1 : session_id},
                                                {"microphone", false},
                                                {"speaker", false}});
}

awaitable<void> on_camera_status(HandlerContext context) {
  if (auto camera = camera_of(context.app_state)) {
    handle_camera_status(context.app_state, *camera, context.token, context.message);
  } else {
    refuse_camera_status(context);
  }
  co_return;
}

awaitable<void> on_camera_audio_request(HandlerContext context) {
  if (auto camera = camera_of(context.app_state)) {
    handle_camera_audio_request(context.app_state, *camera, context.token, context.message);
  } else {
    refuse_audio_request(context);
  }
  co_return;
}

awaitable<void> on_camera_audio_status(HandlerContext context) {
  if (auto camera = camera_of(context.app_state)) handle_camera_audio_status(*camera, context.token, context.message);
  co_return;
}

class CameraDeviceRelease final : public server::DeviceObserver {
 public:
  void on_session_ended(const server::AppState& state, const std::string& token, const std::string&) const override {
    release(state, token);
  }
  void on_cable_released(const server::AppState& state, const std::string& token) const override {
    release(state, token);
  }
  void on_revoked(const server::AppState& state, const std::string& token) const override { release(state, token); }

 private:
  // A camera not made yet has nothing to release.
  static void release(const server::AppState& state, const std::string& token) {
    if (auto camera = find_camera_services(*state.subsystems)) release_device_camera(state, *camera, token);
  }
};

class CameraSessionStart final : public server::SessionHook {
 public:
  Result<std::optional<std::string>> after_snapshot(const server::AppState& state, const std::string&) const override {
    (void)camera_services_on_use(*state.subsystems);
    return std::optional<std::string>();
  }
};

}  // namespace

void install_camera_message_handlers(server::Dispatcher& dispatcher) {
  dispatcher.install("camera.status", on_camera_status);
  dispatcher.install("camera.audio.request", on_camera_audio_request);
  dispatcher.install("camera.audio.status", on_camera_audio_status);
}

void add_camera_session_services(server::CameraSessionServices& services,
                                 std::weak_ptr<server::Subsystems> subsystems) {
  const auto camera = [subsystems] {
    auto held = subsystems.lock();
    return held ? find_camera_services(*held) : std::nullopt;
  };
  services.receive_camera_packet = [camera](const std::string& token, std::span<const std::uint8_t> payload) -> Status {
    auto found = camera();
    if (!found) return {};
    auto received = found->source->receive_camera_packet(token, payload);
    if (!received) return fail(received.error());
    return {};
  };
  services.is_camera_source_device = [camera](const std::string& token) {
    auto found = camera();
    return found && found->source->is_camera_source_device(token);
  };
  services.take_camera_recovery_request = [camera] {
    auto found = camera();
    return found && found->source->take_camera_recovery_request();
  };
  services.queue_microphone_audio = [camera](const std::string& token, std::span<const std::uint8_t> payload,
                                             std::uint32_t sequence) {
    if (auto found = camera()) (void)found->audio->queue_microphone_audio(token, payload, sequence);
  };
  services.end_audio_session_for_device = [camera](const std::string& token) {
    if (auto found = camera()) found->audio->end_audio_session_for_device(token);
  };
  services.release_device_camera = [camera](const server::AppState& state, const std::string& token) {
    if (auto found = camera()) release_device_camera(state, *found, token);
  };
}

std::shared_ptr<const server::DeviceObserver> camera_device_release() {
  return std::make_shared<CameraDeviceRelease>();
}

std::shared_ptr<const server::SessionHook> camera_session_start() { return std::make_shared<CameraSessionStart>(); }

}  // namespace korvanet::camera
