// The OBS settings file "obs.json" in the configuration directory (the process's one store of
// them), and what the desktop UI reads and changes of it: the view (never the password itself)
// and the save, which hands the new settings to the running client.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "obs/obs_commands.hpp"

namespace korvanet::obs {

inline constexpr std::string_view kObsConfigFileName = "obs.json";

// What the page may see of the settings; the password stays on the desktop.
struct ObsConfigView {
  std::string host;
  std::uint16_t port = 0;
  bool has_password = false;  // present and not empty
  bool operator==(const ObsConfigView&) const = default;
};

// The settings read from the text of "obs.json": an object whose "host" is a string, "port" an
// integer from 1 to 65535 and "password" a string or null; other members are ignored. No key may
// appear twice anywhere. Any defect: none.
std::optional<ObsConfig> parse_obs_config(std::string_view text);
// {"host","port","password" (left out when absent)}, two-space indent, no final line break. The
// error is the serializer's text (for a password that is not UTF-8).
Result<std::string> obs_config_text(const ObsConfig& config);

// The stored settings, or the defaults (127.0.0.1:4455, no password) when there is no directory,
// no readable file or no usable content. Logs nothing.
ObsConfig load_obs_config(const std::optional<std::filesystem::path>& dir);
ObsConfig load_obs_config();
// Creates the directory when missing and replaces "obs.json" whole, readable by the owner only.
// Errors: "Failed to determine config directory", "Failed to serialize OBS config: ...", "Failed
// to write OBS config: ...".
Status save_obs_config_file(const ObsConfig& config, const std::optional<std::filesystem::path>& dir);

ObsConfigView obs_config_view(const ObsConfig& config);
// {"host","port","hasPassword"}.
nlohmann::ordered_json obs_config_view_to_value(const ObsConfigView& view);

// The desktop UI's "get_obs_config": the view of the stored settings.
ObsConfigView get_obs_config(const std::optional<std::filesystem::path>& dir);
// The desktop UI's "save_obs_config": stores the settings (host and port as given) and, when the
// client runs, queues them for it; a client that never started or has ended is not an error.
Status save_obs_config(const ObsCommandSlot& commands, ObsConfig config,
                       const std::optional<std::filesystem::path>& dir);

}  // namespace korvanet::obs
