#include "platform/config_dir.hpp"

#include "platform/environment.hpp"

namespace korvanet::platform {

std::optional<std::filesystem::path> config_dir() {
  if (auto dir = env_var("KORVANET_CONFIG_DIR")) return std::filesystem::path(*dir);
  if (auto appdata = env_var("APPDATA")) return std::filesystem::path(*appdata) / "Sablecrest";
  if (auto xdg = env_var("XDG_CONFIG_HOME"); xdg && !xdg->empty()) return std::filesystem::path(*xdg) / "Sablecrest";
  if (auto home = home_dir()) return *home / ".config" / "Sablecrest";
  return std::nullopt;
}

}  // namespace korvanet::platform
