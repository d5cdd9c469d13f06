// The OBS connection settings, stored as "obs.json" in the configuration directory. The file holds
// the password, so it is owner-only; the page only ever learns whether one is stored.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace korvanet::integrations {

struct ObsConfig {
  std::string host = "127.0.0.1";
  std::uint16_t port = 4455;
  std::optional<std::string> password;
  bool operator==(const ObsConfig&) const = default;
};

// The settings as the page sees them: "host", "port", "hasPassword" (a non-empty password is
// stored). The password itself never leaves the program.
nlohmann::ordered_json obs_config_view(const ObsConfig& config);

// The file's text: "host", "port" and, when present, "password", indented by two spaces, no line
// break after the closing brace.
std::string obs_config_text(const ObsConfig& config);

// The stored settings; a missing directory or file, text that is not JSON, a key given twice, a
// value of the wrong type or a port outside 0..65535 all give the defaults. Other keys are ignored
// and a null password reads as none.
ObsConfig load_obs_config();
ObsConfig load_obs_config(const std::optional<std::filesystem::path>& dir);

// Writes "obs.json" through the atomic writer, creating the directory first. Errors: "Failed to
// determine config directory", "Failed to serialize OBS config: {reason}" (text that is not
// UTF-8), "Failed to write OBS config: {reason}".
Status save_obs_config_file(const ObsConfig& config);
Status save_obs_config_file(const ObsConfig& config, const std::optional<std::filesystem::path>& dir);

}  // namespace korvanet::integrations
