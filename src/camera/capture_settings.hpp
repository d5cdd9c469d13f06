// The camera modes a device offers and the capture it uses, as it reports them in the member
// "capture" of its "camera.status" messages: the strict reader, the validity rules and the two
// matching rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace korvanet::camera {

struct CameraCaptureMode {
  std::string position;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint32_t> frameRates;
  std::optional<std::string> lensId;
  std::optional<std::string> lensLabel;
  bool operator==(const CameraCaptureMode&) const = default;
};

struct CameraCaptureSettings {
  std::string position;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  bool screenSaver = false;
  std::uint32_t rotation = 0;
  std::vector<CameraCaptureMode> modes;
  std::optional<std::string> lensId;
  std::optional<std::string> stabilizationPolicy;
  bool operator==(const CameraCaptureSettings&) const = default;
};

// Reads the record from an already parsed value (object or array form) with the reader's
// standard error texts; the validity rules are not applied.
Result<CameraCaptureSettings> read_camera_capture_settings(const nlohmann::json& value);

// The first validity rule ('a' to 'i') the record breaks, or none when it is valid.
std::optional<char> failed_capture_rule(const CameraCaptureSettings& settings);

// The record when the value reads and passes every rule; none otherwise, without a reason.
std::optional<CameraCaptureSettings> parse_camera_capture_settings(const nlohmann::json& value);

bool has_invalid_capture_mode(const std::vector<CameraCaptureMode>& modes);
// Whether the settings select one of their own modes (the lens must match exactly).
bool capture_matches_mode(const CameraCaptureSettings& settings);
// Whether one of the reported modes can serve the request; a request without a lens accepts
// modes that name one.
bool supports_capture_request(const CameraCaptureSettings& settings, const std::string& position, std::uint32_t width,
                              std::uint32_t height, std::uint32_t fps, const std::optional<std::string>& lens_id);

// The written forms: members in declaration order, absent optional texts left out. The value
// form sorts its keys; the ordered form keeps declaration order.
nlohmann::json capture_settings_value(const CameraCaptureSettings& settings);
nlohmann::ordered_json capture_settings_ordered(const CameraCaptureSettings& settings);

}  // namespace korvanet::camera
