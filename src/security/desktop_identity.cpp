#include "security/desktop_identity.hpp"

#include <system_error>

#include "common/diagnostics.hpp"
#include "common/random.hpp"
#include "common/text.hpp"
#include "platform/config_dir.hpp"
#include "platform/directories.hpp"
#include "platform/files.hpp"
#include "security/paired_devices.hpp"  // set_aside_unreadable_file
#include "storage/atomic_file.hpp"
#include "storage/stored_file.hpp"

namespace korvanet::security {

namespace {

// Unicode white space (the characters with the White_Space property), as UTF-8.
std::string_view trim_unicode_space(std::string_view s) {
  static constexpr std::string_view kSpaces[] = {
      "\t",           "\n",           "\v",           "\f",           "\r",           " ",
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
      "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
      "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
      "\xE3\x80\x80"};
  bool changed = true;
  while (changed && !s.empty()) {
    changed = false;
    for (auto sp : kSpaces) {
      if (s.starts_with(sp)) {
        s.remove_prefix(sp.size());
        changed = true;
      }
      if (s.ends_with(sp)) {
        s.remove_suffix(sp.size());
        changed = true;
      }
    }
  }
  return s;
}

}  // namespace

bool is_valid_desktop_id(std::string_view text) {
  if (text.size() < 16) return false;
  for (char c : text) {
    const bool ok = c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!ok) return false;
  }
  return true;
}

std::string load_desktop_id() { return load_desktop_id(platform::config_dir()); }

std::string load_desktop_id(const std::optional<std::filesystem::path>& dir) {
  if (!dir) return new_uuid_v4_simple();
  const auto path = *dir / "desktop-id";
  auto bytes = security::read_stored_file(path);
  if (bytes) {
    const std::string text(bytes->begin(), bytes->end());
    if (is_valid_utf8(text)) {
      const auto trimmed = trim_unicode_space(text);
      if (is_valid_desktop_id(trimmed)) return std::string(trimmed);
    }
    set_aside_unreadable_file(path, "not a desktop identity");
  } else if (bytes.error() != std::errc::no_such_file_or_directory) {
    set_aside_unreadable_file(path, bytes.error().message());
  }
  std::string id = new_uuid_v4_simple();
  Status written = fail("");
  if (auto made = platform::create_private_directories(*dir); !made) {
    written = fail(made.error().message());
  } else {
    written = write_file_atomically(path, id);
  }
  if (!written)
    log_line("[sablecrest] failed to persist desktop identity at " + path.string() + ": " + written.error());
  return id;
}

}  // namespace korvanet::security
