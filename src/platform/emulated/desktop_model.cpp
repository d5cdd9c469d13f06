#include "platform/emulated/desktop_model.hpp"

#include <fstream>

#include "common/diagnostics.hpp"
#include "platform/environment.hpp"

namespace korvanet::platform::emulated {

const nlohmann::json& desktop_description() {
  // Never destroyed: worker threads may still read it while the process runs its exit handlers.
  static const auto* description = new nlohmann::json([] {
    const auto path = env_var("KORVANET_EMULATED_DESKTOP");
    if (!path || path->empty()) return nlohmann::json::object();
    std::ifstream in(*path, std::ios::binary);
    auto parsed = nlohmann::json::parse(in, nullptr, false);
    if (!parsed.is_object()) {
      log_line("[korvanet] emulated desktop description unreadable: " + *path);
      return nlohmann::json::object();
    }
    return parsed;
  }());
  return *description;
}

}  // namespace korvanet::platform::emulated
