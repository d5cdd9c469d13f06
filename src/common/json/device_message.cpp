#include "common/json/device_message.hpp"

#include "common/json/bounds.hpp"

namespace korvanet::strict_json {

nlohmann::json parse_device_message(std::string_view text) {
  if (exceeds_bounds(text, kMaxDeviceMessageValues, kMaxDeviceMessageContainers))
    return nlohmann::json::value_t::discarded;
  return nlohmann::json::parse(text, nullptr, false);
}

nlohmann::json parse_device_message(std::span<const std::uint8_t> bytes) {
  return parse_device_message(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace korvanet::strict_json
