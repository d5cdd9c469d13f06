#include "obs/obs_config.hpp"

#include <system_error>

#include "common/json/dom.hpp"
#include "platform/config_dir.hpp"
#include "platform/directories.hpp"
#include "platform/files.hpp"
#include "security/paired_devices.hpp"  // set_aside_unreadable_file
#include "storage/atomic_file.hpp"
#include "storage/stored_file.hpp"

namespace korvanet::obs {

namespace {

// Far beyond any settings file; a larger one is not read.
constexpr std::uintmax_t kMaxConfigBytes = 64 * 1024;

}  // namespace

std::optional<ObsConfig> parse_obs_config(std::string_view text) {
  auto parsed = strict_json::parse_value(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  ObsConfig config;
  if (const auto it = parsed->find("host"); it != parsed->end()) {
    if (!it->is_string()) return std::nullopt;
    config.host = it->get<std::string>();
  }
  if (const auto it = parsed->find("port"); it != parsed->end()) {
    // Port 0 names no server: such a file is as unusable as one with port 70000.
    if (!it->is_number_unsigned()) return std::nullopt;
    const auto port = it->get<std::uint64_t>();
    if (port == 0 || port > 65535) return std::nullopt;
    config.port = static_cast<std::uint16_t>(port);
  }
  if (const auto it = parsed->find("password"); it != parsed->end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    config.password = it->get<std::string>();
  }
  return config;
}

Result<std::string> obs_config_text(const ObsConfig& config) {
  nlohmann::ordered_json value{{"host", config.host}, {"port", config.port}};
  if (config.password) value["password"] = *config.password;
  try {
    return value.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
}

ObsConfig load_obs_config(const std::optional<std::filesystem::path>& dir) {
  if (!dir) return {};
  const auto path = *dir / kObsConfigFileName;
  // An unusable file is kept aside, so the next save cannot write over the user's settings (the
  // text may hold the password).
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory) security::set_aside_unreadable_file(path, ec.message());
    return {};
  }
  if (size > kMaxConfigBytes) {
    security::set_aside_unreadable_file(path, "too large for OBS connection settings");
    return {};
  }
  auto bytes = security::read_stored_file(path);
  if (!bytes) {
    if (bytes.error() != std::errc::no_such_file_or_directory) {
      security::set_aside_unreadable_file(path, bytes.error().message());
    }
    return {};
  }
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  auto config = parse_obs_config(text);
  if (!config) {
    security::set_aside_unreadable_file(path, "not valid OBS connection settings");
    return {};
  }
  return std::move(*config);
}

ObsConfig load_obs_config() { return load_obs_config(platform::config_dir()); }

Status save_obs_config_file(const ObsConfig& config, const std::optional<std::filesystem::path>& dir) {
  if (!dir) return fail("Failed to determine config directory");
  (void)platform::create_private_directories(*dir);  // a failure shows in the write below
  auto text = obs_config_text(config);
  if (!text) return fail("Failed to serialize OBS config: " + text.error());
  // The password is a secret: the file is the owner's alone.
  auto written = security::write_file_atomically(*dir / kObsConfigFileName, *text, platform::FileAccess::secret);
  if (!written) return fail("Failed to write OBS config: " + written.error());
  return {};
}

ObsConfigView obs_config_view(const ObsConfig& config) {
  return {config.host, config.port, config.password.has_value() && !config.password->empty()};
}

nlohmann::ordered_json obs_config_view_to_value(const ObsConfigView& view) {
  return {{"host", view.host}, {"port", view.port}, {"hasPassword", view.has_password}};
}

ObsConfigView get_obs_config(const std::optional<std::filesystem::path>& dir) {
  return obs_config_view(load_obs_config(dir));
}

Status save_obs_config(const ObsCommandSlot& commands, ObsConfig config,
                       const std::optional<std::filesystem::path>& dir) {
  if (auto saved = save_obs_config_file(config, dir); !saved) return saved;
  // Not running (never started, or ended): the settings take effect at the client's next start.
  (void)commands.send(ConfigUpdate{std::move(config)});
  return {};
}

}  // namespace korvanet::obs
