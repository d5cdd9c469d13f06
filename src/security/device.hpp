// A paired device as devices and the UI see it.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace korvanet::security {

struct Device {
  std::string id;
  std::string name;
  std::string platform;  // "computer" a linked desktop, "desktop" the desktop UI's own entry
  std::string paired_at;
  std::optional<std::string> last_seen_at;
  std::optional<bool> is_connected;
  std::optional<std::string> connection_type;  // "network", "cable" or "both" while connected
};

// The message form: absent optional fields are left out, never null.
nlohmann::json serialize_paired_device(const Device& device);

}  // namespace korvanet::security
