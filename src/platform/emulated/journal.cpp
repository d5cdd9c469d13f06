#include "platform/emulated/journal.hpp"

#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include "platform/environment.hpp"

namespace korvanet::platform::emulated {

namespace {

// Never destroyed: worker threads may still journal while the process runs its exit handlers.
const std::optional<std::string>& journal_path() {
  static const auto* path = new std::optional<std::string>(env_var("KORVANET_EMULATION_JOURNAL"));
  return *path;
}

}  // namespace

bool journal_enabled() { return journal_path() && !journal_path()->empty(); }

void journal(const char* effect, nlohmann::json fields) {
  static auto* mutex = new std::mutex;  // never destroyed either
  if (!journal_enabled()) return;
  const auto& path = journal_path();
  fields["effect"] = effect;
  const std::string line = fields.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  std::lock_guard lock(*mutex);
  if (std::FILE* f = std::fopen(path->c_str(), "ab")) {
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
  }
}

}  // namespace korvanet::platform::emulated
