#include "clipboard/privacy.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/directories.hpp"
#include "platform/files.hpp"
#include "security/paired_devices.hpp"
#include "storage/stored_file.hpp"

namespace korvanet::clipboard {

namespace {

constexpr const char* kPrivacyFile = "privacy.json";

}  // namespace

bool read_clipboard_sharing_choice(const std::optional<std::filesystem::path>& dir) {
  if (!dir) return false;
  const auto path = *dir / kPrivacyFile;
  auto bytes = security::read_stored_file(path);
  if (!bytes) {
    if (bytes.error() != std::errc::no_such_file_or_directory) {
      security::set_aside_unreadable_file(path, bytes.error().message());
    }
    return false;
  }
  auto value = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
  const auto it = value.is_object() ? value.find("clipboardSharing") : value.end();
  if (!value.is_object() || it == value.end() || !it->is_boolean()) {
    security::set_aside_unreadable_file(path, value.is_discarded() ? "not JSON" : "no clipboardSharing choice");
    return false;
  }
  return it->get<bool>();
}

Result<bool> set_clipboard_sharing_enabled(const ClipboardBridge& bridge,
                                           const std::optional<std::filesystem::path>& dir, bool enabled) {
  if (!enabled) {
    if (auto s = set_clipboard_consent(bridge, false); !s) return fail(s.error());
  }
  if (!dir) return fail("configuration directory unavailable");
  if (auto made = platform::create_private_directories(*dir); !made) return fail(made.error().message());
  {
    std::ofstream out(*dir / kPrivacyFile, std::ios::binary | std::ios::trunc);
    if (!out) return fail(std::strerror(errno));
    out << nlohmann::json{{"clipboardSharing", enabled}}.dump();
    out.flush();
    if (!out) return fail(std::strerror(errno));
  }
  if (auto s = set_clipboard_consent(bridge, enabled); !s) return fail(s.error());
  return enabled;
}

}  // namespace korvanet::clipboard
