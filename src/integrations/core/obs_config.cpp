#include "integrations/core/obs_config.hpp"

#include <limits>
#include <system_error>

#include "common/json/dom.hpp"
#include "platform/config_dir.hpp"
#include "platform/files.hpp"
#include "storage/atomic_file.hpp"

namespace korvanet::integrations {

nlohmann::ordered_json obs_config_view(const ObsConfig& config) {
  return {{"host", config.host},
          {"port", config.port},
          {"hasPassword", config.password.has_value() && !config.password->empty()}};
}

std::string obs_config_text(const ObsConfig& config) {
  nlohmann::ordered_json value = {{"host", config.host}, {"port", config.port}};
  if (config.password) value["password"] = *config.password;
  return value.dump(2);
}

ObsConfig load_obs_config(const std::optional<std::filesystem::path>& dir) {
  if (!dir) return {};
  auto bytes = platform::read_whole_file(*dir / "obs.json");
  if (!bytes) return {};
  auto parsed = strict_json::parse_value(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!parsed || !parsed->is_object()) return {};
  const auto& object = *parsed;
  ObsConfig config;
  if (auto it = object.find("host"); it != object.end()) {
    if (!it->is_string()) return {};
    config.host = it->get<std::string>();
  }
  if (auto it = object.find("port"); it != object.end()) {
    if (!it->is_number_integer() || it->get<std::int64_t>() < 0 ||
        it->get<std::int64_t>() > std::numeric_limits<std::uint16_t>::max()) {
      return {};
    }
    config.port = it->get<std::uint16_t>();
  }
  if (auto it = object.find("password"); it != object.end() && !it->is_null()) {
    if (!it->is_string()) return {};
    config.password = it->get<std::string>();
  }
  return config;
}

ObsConfig load_obs_config() { return load_obs_config(platform::config_dir()); }

Status save_obs_config_file(const ObsConfig& config, const std::optional<std::filesystem::path>& dir) {
  if (!dir) return fail("Failed to determine config directory");
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);  // a failure shows in the write below
  std::string text;
  try {
    text = obs_config_text(config);
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string("Failed to serialize OBS config: ") + e.what());
  }
  if (auto written = security::write_file_atomically(*dir / "obs.json", text, platform::FileAccess::secret); !written) {
    return fail("Failed to write OBS config: " + written.error());
  }
  return {};
}

Status save_obs_config_file(const ObsConfig& config) { return save_obs_config_file(config, platform::config_dir()); }

}  // namespace korvanet::integrations
