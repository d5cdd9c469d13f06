// Text from a paired device (WebSocket and cable messages, cable touch payloads, trackpad
// datagrams), read only once it is within the bounds every legitimate message keeps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

namespace korvanet::strict_json {

// The largest message a device sends, a "camera.status" with 256 capture modes of 32 frame rates
// each, holds about 11,100 values in 520 arrays and objects; a linked computer's topology or peer
// list holds a few hundred values. Within both bounds a message parses to at most a few MiB.
inline constexpr std::size_t kMaxDeviceMessageValues = 16384;
inline constexpr std::size_t kMaxDeviceMessageContainers = 2048;

// `text` parsed as JSON once exceeds_bounds finds it within kMaxDepth and the two bounds above; a
// text beyond them is discarded like one that is not JSON, after a scan that allocates nothing.
// Repeated keys keep the last value.
nlohmann::json parse_device_message(std::string_view text);
nlohmann::json parse_device_message(std::span<const std::uint8_t> bytes);

}  // namespace korvanet::strict_json
