#include "platform/emulated/journal.hpp"

#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include "platform/environment.hpp"

namespace korvanet::platform::emulated {

void journal(const char* effect, nlohmann::json fields) {
  // Never destroyed: worker threads may still journal while the process runs its exit handlers.
  static auto* mutex = new std::mutex;
  static const auto* path = new std::optional<std::string>(env_var("KORVANET_EMULATION_JOURNAL"));
  if (!*path || (*path)->empty()) return;
  fields["effect"] = effect;
  const std::string line = fields.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  std::lock_guard lock(*mutex);
  if (std::FILE* f = std::fopen((*path)->c_str(), "ab")) {
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
  }
}

}  // namespace korvanet::platform::emulated
