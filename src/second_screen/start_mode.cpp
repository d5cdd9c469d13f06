#include "second_screen/start_mode.hpp"

#include <string_view>

#include "common/json/dom.hpp"
#include "platform/config_dir.hpp"
#include "platform/directories.hpp"
#include "platform/files.hpp"
#include "storage/atomic_file.hpp"
#include "storage/stored_file.hpp"

namespace korvanet::second_screen {

namespace {
constexpr const char* kFileName = "second-screen-mode.json";
}

std::string load_second_screen_start_mode() {
  const auto dir = platform::config_dir();
  if (!dir || dir->empty()) return "extended";
  auto bytes = security::read_stored_file(*dir / kFileName);
  if (!bytes) return "extended";
  auto value = strict_json::parse_value(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (value && *value == "mirror") return "mirror";
  return "extended";
}

Status save_second_screen_start_mode(const std::string& mode) {
  const auto dir = platform::config_dir();
  if (!dir || dir->empty()) return fail("Settings directory unavailable");
  if (mode != "extended" && mode != "mirror") return fail("Choose Extended or Mirror.");
  if (auto made = platform::create_private_directories(*dir); !made) return fail(made.error().message());
  return security::write_file_atomically(*dir / kFileName, nlohmann::json(mode).dump());
}

}  // namespace korvanet::second_screen
