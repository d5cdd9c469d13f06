#include "camera/camera_control.hpp"

#include <algorithm>
#include <cmath>

#include "camera/capture_settings.hpp"

namespace korvanet::camera {

namespace {

// The paired device id of `token`; none when it is not paired or "state lock" is poisoned.
std::optional<std::string> paired_device_id(const server::AppState& state, const std::string& token) {
  auto locked = state.state->lock();
  if (!locked) return std::nullopt;
  const auto& devices = (*locked)->paired_devices;
  const auto it = devices.find(token);
  if (it == devices.end()) return std::nullopt;
  return it->second.id;
}

nlohmann::json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

}  // namespace

bool true_member(const nlohmann::json& message, const char* key) {
  const auto it = message.find(key);
  return it != message.end() && it->is_boolean() && it->get<bool>();
}

std::optional<CameraServices> find_camera_services(const server::Subsystems& subsystems) {
  CameraServices camera{subsystems.find<CameraBridgeState>(), subsystems.find<CameraSourceState>(),
                        subsystems.find<CameraStartTimeouts>(), subsystems.find<CameraAudio>()};
  if (!camera.bridge || !camera.source || !camera.timeouts || !camera.audio) return std::nullopt;
  return camera;
}

Status configure_camera_for_device(const server::AppState& state, const CameraServices& camera,
                                   const CameraRequest& request) {
  if (request.fps < 1 || request.fps > 240) return fail("Choose a frame rate supported by the camera");
  if (request.lens_id && (request.lens_id->empty() || request.lens_id->size() > 256)) {
    return fail("Invalid camera lens");
  }
  if (request.stabilization_policy && *request.stabilization_policy != "responsive" &&
      *request.stabilization_policy != "maximum") {
    return fail("Choose a supported stabilization policy");
  }
  const auto size = parse_camera_resolution(request.resolution);
  if (!size) return fail("Invalid camera resolution");
  if (request.start) {
    if (audio_setup_running()) return fail("Wait for audio setup to finish before starting Camera mode");
    const auto snapshot = camera_diagnostics(*camera.source);
    const auto stored = snapshot.sourceSettings.find(request.device_id);
    if (stored != snapshot.sourceSettings.end()) {
      if (!supports_capture_request(stored->second, request.position, size->first, size->second, request.fps,
                                    request.lens_id)) {
        return fail("This camera does not support the selected resolution and frame rate");
      }
    } else if (request.lens_id) {
      return fail("Start Camera once to discover this device's lenses");
    }
  }
  std::string token;
  {
    auto locked = state.state->lock();
    if (!locked) return fail("Device state unavailable");
    const auto& server = **locked;
    const auto found = std::find_if(server.paired_devices.begin(), server.paired_devices.end(), [&](const auto& entry) {
      return entry.second.id == request.device_id &&
             (entry.second.platform == "android" || entry.second.platform == "ios");
    });
    if (found == server.paired_devices.end()) return fail("Choose a paired phone or tablet for Camera");
    if (!server.connection_counts.contains(found->first)) {
      return fail("Connect the selected phone or tablet before starting Camera");
    }
    token = found->first;
  }
  if (request.start) {
    if (!camera.source->claim_camera_source(token))
      return fail("Stop the active camera before selecting another device");
    (void)camera.timeouts->start(state, camera.source, token);  // a time-out that cannot start is not an error
  } else {
    camera.audio->end_audio_session_for_device(token);
    (void)camera.source->release_camera_source(token);
  }
  server::broadcast_message(
      state, {{"type", "camera.control"},
              {"targetToken", token},
              {"action", request.start ? "start" : "stop"},
              {"cameraPosition", request.position},
              {"resolution", request.resolution},
              {"fps", request.fps},
              {"screenSaver", request.screen_saver},
              {"cameraLensId", optional_text(request.lens_id)},
              {"stabilizationPolicy", optional_text(request.stabilization_policy)},
              {"enabled", request.torch},
              {"factor", std::isfinite(request.zoom) ? nlohmann::json(request.zoom) : nlohmann::json(nullptr)}});
  return {};
}

std::optional<std::string> camera_source_paired_device_id(const server::AppState& state, CameraSourceState& source) {
  const auto token = source.camera_source_device_id();
  if (!token) return std::nullopt;
  return paired_device_id(state, *token);
}

CameraBridgeDiagnostics collect_camera_status(const server::AppState& state, const CameraServices& camera) {
  auto status = camera_diagnostics(*camera.source);
  status.sourceDeviceId = camera_source_paired_device_id(state, *camera.source);
  return status;
}

void release_device_camera(const server::AppState& state, const CameraServices& camera, const std::string& token) {
  camera.audio->end_audio_session_for_device(token);
  if (!camera.source->release_camera_source(token)) return;
  server::broadcast_message(state, {{"type", "camera.status"}, {"desktopOnly", true}, {"active", false}});
}

void handle_camera_status(const server::AppState& state, const CameraServices& camera, const std::string& token,
                          const nlohmann::json& message) {
  CameraSourceState& source = *camera.source;
  const bool wants = true_member(message, "active");
  bool granted = false;
  if (wants && !audio_setup_running() && source.claim_camera_source(token)) {
    granted = source.mark_camera_source_active(token);
  }
  const bool is_source = source.is_camera_source_device(token);
  if (!granted) {
    camera.audio->end_audio_session_for_device(token);
    (void)source.release_camera_source(token);
  }
  const bool allowed = !wants || granted;
  const auto position = message.find("cameraPosition");
  server::broadcast_message(state,
                            {{"type", "camera.status"},
                             {"targetToken", token},
                             {"active", granted},
                             {"cameraPosition", position != message.end() ? *position : nlohmann::json(nullptr)},
                             {"audioVersion", 1},
                             {"audioSupported", false},
                             {"audioAvailable", camera.audio->camera_audio_snapshot().available},
                             {"allowed", allowed},
                             {"error", allowed ? nlohmann::json(nullptr) : nlohmann::json("camera_unavailable")}});

  const auto device_id = paired_device_id(state, token);
  std::optional<CameraCaptureSettings> settings;
  if (const auto capture = message.find("capture"); capture != message.end()) {
    settings = parse_camera_capture_settings(*capture);
    if (settings && device_id) store_camera_capture_settings(*camera.bridge, *device_id, *settings, granted);
  }
  if (!granted && !is_source && !settings) return;
  const bool active = camera_diagnostics(source).sourceActive;
  const auto source_device = camera_source_paired_device_id(state, source);
  server::broadcast_message(state, {{"type", "camera.status"},
                                    {"desktopOnly", true},
                                    {"active", active},
                                    {"sourceDeviceId", optional_text(source_device)},
                                    {"diagnostics", camera_bridge_diagnostics_value(camera_diagnostics(source))}});
}

void handle_camera_audio_request(const server::AppState& state, const CameraServices& camera, const std::string& token,
                                 const nlohmann::json& message) {
  auto requested = camera.audio->request_camera_audio_session(
      state, *camera.source, token, true_member(message, "microphone"), true_member(message, "speaker"));
  if (requested) return;
  server::broadcast_message(
      state,
      {{"type", "camera.control"}, {"targetToken", token}, {"action", "audioError"}, {"message", requested.error()}});
}

void handle_camera_audio_status(const CameraServices& camera, const std::string& token, const nlohmann::json& message) {
  if (!camera.source->is_camera_source_device(token)) return;
  std::uint32_t session_id = 0;
  if (const auto it = message.find("sessionId"); it != message.end() && it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    if (value <= UINT32_MAX) session_id = static_cast<std::uint32_t>(value);
  }
  std::optional<std::string> error;
  if (const auto it = message.find("error"); it != message.end() && it->is_string()) error = it->get<std::string>();
  camera.audio->apply_audio_session_ack(token, session_id, true_member(message, "microphone"),
                                        true_member(message, "speaker"), error);
}

}  // namespace korvanet::camera
