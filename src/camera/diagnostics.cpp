#include "camera/diagnostics.hpp"

#include <cmath>

namespace korvanet::camera {

namespace {

template <class Json>
Json number_or_null(double value) {
  return std::isfinite(value) ? Json(value) : Json(nullptr);
}

template <class Json, class T>
Json optional_value(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

template <class Json, class A, class B>
Json optional_pair(const std::optional<std::pair<A, B>>& value) {
  if (!value) return Json(nullptr);
  if constexpr (std::is_floating_point_v<A>) {
    return Json::array({number_or_null<Json>(value->first), number_or_null<Json>(value->second)});
  } else {
    return Json::array({value->first, value->second});
  }
}

template <class Json>
Json extension_json(const CameraExtensionDiagnostics& d) {
  Json out = Json::object();
  if (d.macosMajorVersion) out["macosMajorVersion"] = *d.macosMajorVersion;
  out["supported"] = d.supported;
  out["bundled"] = d.bundled;
  out["available"] = d.available;
  out["status"] = d.status;
  out["message"] = d.message;
  return out;
}

template <class Json, class Settings>
Json bridge_json(const CameraBridgeDiagnostics& d, Settings&& settings_form) {
  Json settings = Json::object();
  for (const auto& [device_id, record] : d.sourceSettings) settings[device_id] = settings_form(record);
  Json out = Json::object();
  out["isRunning"] = d.isRunning;
  out["sourceActive"] = d.sourceActive;
  out["sourceSettings"] = std::move(settings);
  out["sourceRotation"] = d.sourceRotation;
  out["sourceDeviceId"] = optional_value<Json>(d.sourceDeviceId);
  out["connectedClients"] = d.connectedClients;
  out["encodedPacketsReceived"] = d.encodedPacketsReceived;
  out["framesPublished"] = d.framesPublished;
  out["decodeFailures"] = d.decodeFailures;
  out["recoveryRequests"] = d.recoveryRequests;
  out["queueResets"] = d.queueResets;
  out["lastDecodeMs"] = number_or_null<Json>(d.lastDecodeMs);
  out["lastQueueMs"] = number_or_null<Json>(d.lastQueueMs);
  out["bytesPublished"] = d.bytesPublished;
  out["lastResolution"] = optional_pair<Json>(d.lastResolution);
  out["lastError"] = optional_value<Json>(d.lastError);
  out["zoomFactor"] = number_or_null<Json>(d.zoomFactor);
  out["torchEnabled"] = d.torchEnabled;
  out["torchLevel"] = number_or_null<Json>(d.torchLevel);
  out["focusPoint"] = optional_pair<Json>(d.focusPoint);
  out["audioMuted"] = d.audioMuted;
  out["systemCamera"] = extension_json<Json>(d.systemCamera);
  return out;
}

}  // namespace

nlohmann::json camera_extension_diagnostics_value(const CameraExtensionDiagnostics& diagnostics) {
  return extension_json<nlohmann::json>(diagnostics);
}

nlohmann::json camera_bridge_diagnostics_value(const CameraBridgeDiagnostics& diagnostics) {
  return bridge_json<nlohmann::json>(diagnostics, capture_settings_value);
}

Result<std::string> serialize_camera_bridge_diagnostics(CameraBridgeDiagnostics diagnostics) {
  try {
    return bridge_json<nlohmann::ordered_json>(diagnostics, capture_settings_ordered).dump();
  } catch (const nlohmann::json::exception& error) {
    return fail(error.what());
  }
}

}  // namespace korvanet::camera
