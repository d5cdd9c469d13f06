// The camera receiver's state and counters as one record, in its two JSON forms: the value for
// device messages (keys in byte order) and the text for the desktop UI's results (declaration
// order).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "camera/capture_settings.hpp"
#include "common/result.hpp"

namespace korvanet::camera {

// The desktop's camera component as camera applications see it.
struct CameraExtensionDiagnostics {
  std::optional<std::uint32_t> macosMajorVersion;  // never set on this desktop
  bool supported = true;
  bool bundled = false;
  bool available = false;
  std::string status;
  std::string message;
  bool operator==(const CameraExtensionDiagnostics&) const = default;
};

struct CameraBridgeDiagnostics {
  bool isRunning = true;
  bool sourceActive = false;
  std::map<std::string, CameraCaptureSettings> sourceSettings;  // by device id
  std::uint32_t sourceRotation = 0;
  std::optional<std::string> sourceDeviceId;
  std::uint64_t connectedClients = 0;
  std::uint64_t encodedPacketsReceived = 0;
  std::uint64_t framesPublished = 0;
  std::uint64_t decodeFailures = 0;
  std::uint64_t recoveryRequests = 0;
  std::uint64_t queueResets = 0;
  double lastDecodeMs = 0;
  double lastQueueMs = 0;
  std::uint64_t bytesPublished = 0;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> lastResolution;
  std::optional<std::string> lastError;
  double zoomFactor = 1.0;
  bool torchEnabled = false;
  double torchLevel = 1.0;
  std::optional<std::pair<double, double>> focusPoint;
  bool audioMuted = false;
  CameraExtensionDiagnostics systemCamera;
};

nlohmann::json camera_extension_diagnostics_value(const CameraExtensionDiagnostics& diagnostics);

// The value form, for the "diagnostics" member of "camera.status" device messages.
nlohmann::json camera_bridge_diagnostics_value(const CameraBridgeDiagnostics& diagnostics);

// The text form, for UI command results; the error is the writer's.
Result<std::string> serialize_camera_bridge_diagnostics(CameraBridgeDiagnostics diagnostics);

}  // namespace korvanet::camera
