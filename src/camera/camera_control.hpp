// Turning a paired phone's camera on and off, the camera status the desktop page reads, the
// release when a device goes away, and a device's own "camera.status" and audio messages.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "camera/camera_audio.hpp"
#include "camera/camera_source.hpp"
#include "camera/start_timeout.hpp"
#include "common/result.hpp"
#include "hub/companion_state.hpp"

namespace korvanet::camera {

// The camera's shared objects as commands, messages and sessions reach them.
struct CameraServices {
  std::shared_ptr<CameraBridgeState> bridge;
  std::shared_ptr<CameraSourceState> source;
  std::shared_ptr<CameraStartTimeouts> timeouts;
  std::shared_ptr<CameraAudio> audio;
};

// The installed objects; none without a camera, or while it waits for its first use (headless).
std::optional<CameraServices> find_camera_services(const server::Subsystems& subsystems);

// Whether a device message's `key` is the boolean true (absent, null or another type is not).
bool true_member(const nlohmann::json& message, const char* key);

struct CameraRequest {
  std::string device_id;
  bool start = false;  // "start", else "stop"
  std::string position;
  std::string resolution;
  bool torch = false;
  double zoom = 1.0;
  std::uint32_t fps = 30;
  bool screen_saver = false;
  std::optional<std::string> lens_id;
  std::optional<std::string> stabilization_policy;
};

// Checks the request, claims or releases the source, and sends the device its "camera.control".
// The first failing check is the error; a failure changes nothing and sends nothing.
Status configure_camera_for_device(const server::AppState& state, const CameraServices& camera,
                                   const CameraRequest& request);

// The paired device id of the source's token; none without a source or a paired record.
std::optional<std::string> camera_source_paired_device_id(const server::AppState& state, CameraSourceState& source);

// The receiver's diagnostics with the source's paired device id.
CameraBridgeDiagnostics collect_camera_status(const server::AppState& state, const CameraServices& camera);

// Ends the device's camera audio and, when it held the source, frees it and tells the desktop.
void release_device_camera(const server::AppState& state, const CameraServices& camera, const std::string& token);

// A device's "camera.status", "camera.audio.request" and "camera.audio.status".
void handle_camera_status(const server::AppState& state, const CameraServices& camera, const std::string& token,
                          const nlohmann::json& message);
void handle_camera_audio_request(const server::AppState& state, const CameraServices& camera, const std::string& token,
                                 const nlohmann::json& message);
void handle_camera_audio_status(const CameraServices& camera, const std::string& token, const nlohmann::json& message);

}  // namespace korvanet::camera
