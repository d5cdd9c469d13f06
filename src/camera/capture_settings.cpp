#include "camera/capture_settings.hpp"

#include <algorithm>
#include <array>

#include "common/json/reader.hpp"
#include "common/json/record.hpp"

namespace korvanet::camera {

namespace sj = strict_json;

namespace {

constexpr std::uint64_t kU32Max = 0xFFFFFFFFu;

Status read_u32(sj::Reader& reader, std::uint32_t& out) {
  auto n = sj::read_unsigned(reader, kU32Max, "u32");
  if (!n) return fail(std::move(n.error()));
  out = static_cast<std::uint32_t>(*n);
  return {};
}

Status read_text(sj::Reader& reader, std::string& out) {
  auto s = sj::read_string(reader);
  if (!s) return fail(std::move(s.error()));
  out = std::move(*s);
  return {};
}

Status read_optional_text(sj::Reader& reader, std::optional<std::string>& out) {
  auto s = sj::read_optional_string(reader);
  if (!s) return fail(std::move(s.error()));
  out = std::move(*s);
  return {};
}

Status read_bool(sj::Reader& reader, bool& out) {
  const sj::Event& event = reader.next();
  if (event.kind != sj::EventKind::value || !event.value.is_boolean()) {
    return fail(sj::invalid_type(reader, event, "a boolean"));
  }
  out = event.value.get<bool>();
  return {};
}

Result<std::uint32_t> read_u32_element(sj::Reader& reader) {
  std::uint32_t value = 0;
  if (auto s = read_u32(reader, value); !s) return fail(std::move(s.error()));
  return value;
}

Result<CameraCaptureMode> read_mode(sj::Reader& reader) {
  CameraCaptureMode mode;
  const std::array<sj::Field, 6> fields{{
      {"position", true, [&](sj::Reader& r) { return read_text(r, mode.position); }},
      {"width", true, [&](sj::Reader& r) { return read_u32(r, mode.width); }},
      {"height", true, [&](sj::Reader& r) { return read_u32(r, mode.height); }},
      {"frameRates", true,
       [&](sj::Reader& r) -> Status {
         auto rates = sj::read_list<std::uint32_t>(r, read_u32_element);
         if (!rates) return fail(std::move(rates.error()));
         mode.frameRates = std::move(*rates);
         return {};
       }},
      {"lensId", false, [&](sj::Reader& r) { return read_optional_text(r, mode.lensId); }},
      {"lensLabel", false, [&](sj::Reader& r) { return read_optional_text(r, mode.lensLabel); }},
  }};
  if (auto s = sj::read_record(reader, "struct CameraCaptureMode", fields, 4); !s) return fail(std::move(s.error()));
  return mode;
}

bool is_position(const std::string& position) { return position == "front" || position == "back"; }
bool is_frame_size(std::uint32_t width, std::uint32_t height) {
  return width >= 2 && width <= 4096 && height >= 2 && height <= 4096 && width % 2 == 0 && height % 2 == 0;
}
bool is_frame_rate(std::uint32_t fps) { return fps >= 1 && fps <= 240; }
bool length_within(const std::optional<std::string>& text, std::size_t max) {
  return !text || (!text->empty() && text->size() <= max);
}

bool mode_is_valid(const CameraCaptureMode& mode) {
  return is_position(mode.position) && length_within(mode.lensId, 256) && length_within(mode.lensLabel, 128) &&
         is_frame_size(mode.width, mode.height) && !mode.frameRates.empty() && mode.frameRates.size() <= 32 &&
         std::ranges::all_of(mode.frameRates, is_frame_rate);
}

bool offers_rate(const CameraCaptureMode& mode, std::uint32_t fps) {
  return std::ranges::find(mode.frameRates, fps) != mode.frameRates.end();
}

template <class Json>
Json mode_json(const CameraCaptureMode& mode) {
  Json out = Json::object();
  out["position"] = mode.position;
  out["width"] = mode.width;
  out["height"] = mode.height;
  out["frameRates"] = mode.frameRates;
  if (mode.lensId) out["lensId"] = *mode.lensId;
  if (mode.lensLabel) out["lensLabel"] = *mode.lensLabel;
  return out;
}

template <class Json>
Json settings_json(const CameraCaptureSettings& settings) {
  Json out = Json::object();
  out["position"] = settings.position;
  out["width"] = settings.width;
  out["height"] = settings.height;
  out["fps"] = settings.fps;
  out["screenSaver"] = settings.screenSaver;
  out["rotation"] = settings.rotation;
  Json modes = Json::array();
  for (const auto& mode : settings.modes) modes.push_back(mode_json<Json>(mode));
  out["modes"] = std::move(modes);
  if (settings.lensId) out["lensId"] = *settings.lensId;
  if (settings.stabilizationPolicy) out["stabilizationPolicy"] = *settings.stabilizationPolicy;
  return out;
}

}  // namespace

Result<CameraCaptureSettings> read_camera_capture_settings(const nlohmann::json& value) {
  auto reader = sj::Reader::from_value(value);
  CameraCaptureSettings settings;
  const std::array<sj::Field, 9> fields{{
      {"position", true, [&](sj::Reader& r) { return read_text(r, settings.position); }},
      {"width", true, [&](sj::Reader& r) { return read_u32(r, settings.width); }},
      {"height", true, [&](sj::Reader& r) { return read_u32(r, settings.height); }},
      {"fps", true, [&](sj::Reader& r) { return read_u32(r, settings.fps); }},
      {"screenSaver", false, [&](sj::Reader& r) { return read_bool(r, settings.screenSaver); }},
      {"rotation", false, [&](sj::Reader& r) { return read_u32(r, settings.rotation); }},
      {"modes", true,
       [&](sj::Reader& r) -> Status {
         auto modes = sj::read_list<CameraCaptureMode>(r, read_mode);
         if (!modes) return fail(std::move(modes.error()));
         settings.modes = std::move(*modes);
         return {};
       }},
      {"lensId", false, [&](sj::Reader& r) { return read_optional_text(r, settings.lensId); }},
      {"stabilizationPolicy", false,
       [&](sj::Reader& r) { return read_optional_text(r, settings.stabilizationPolicy); }},
  }};
  if (auto s = sj::read_record(reader, "struct CameraCaptureSettings", fields, 7); !s) {
    return fail(std::move(s.error()));
  }
  return settings;
}

std::optional<char> failed_capture_rule(const CameraCaptureSettings& s) {
  if (!is_position(s.position)) return 'a';
  if (!is_frame_size(s.width, s.height)) return 'b';
  if (!is_frame_rate(s.fps)) return 'c';
  if (s.rotation != 0 && s.rotation != 90 && s.rotation != 180 && s.rotation != 270) return 'd';
  if (!length_within(s.lensId, 256)) return 'e';
  if (s.stabilizationPolicy && *s.stabilizationPolicy != "responsive" && *s.stabilizationPolicy != "maximum") {
    return 'f';
  }
  if (s.modes.empty() || s.modes.size() > 256) return 'g';
  if (has_invalid_capture_mode(s.modes)) return 'h';
  if (!capture_matches_mode(s)) return 'i';
  return std::nullopt;
}

std::optional<CameraCaptureSettings> parse_camera_capture_settings(const nlohmann::json& value) {
  auto settings = read_camera_capture_settings(value);
  if (!settings || failed_capture_rule(*settings)) return std::nullopt;
  return std::move(*settings);
}

bool has_invalid_capture_mode(const std::vector<CameraCaptureMode>& modes) {
  return !std::ranges::all_of(modes, mode_is_valid);
}

bool capture_matches_mode(const CameraCaptureSettings& s) {
  return std::ranges::any_of(s.modes, [&](const CameraCaptureMode& mode) {
    return mode.position == s.position && mode.lensId == s.lensId && mode.width == s.width && mode.height == s.height &&
           offers_rate(mode, s.fps);
  });
}

bool supports_capture_request(const CameraCaptureSettings& settings, const std::string& position, std::uint32_t width,
                              std::uint32_t height, std::uint32_t fps, const std::optional<std::string>& lens_id) {
  return std::ranges::any_of(settings.modes, [&](const CameraCaptureMode& mode) {
    return mode.position == position && (!lens_id || mode.lensId == lens_id) && mode.width == width &&
           mode.height == height && offers_rate(mode, fps);
  });
}

nlohmann::json capture_settings_value(const CameraCaptureSettings& settings) {
  return settings_json<nlohmann::json>(settings);
}

nlohmann::ordered_json capture_settings_ordered(const CameraCaptureSettings& settings) {
  return settings_json<nlohmann::ordered_json>(settings);
}

}  // namespace korvanet::camera
