#include "deck/store.hpp"

#include "deck/validation.hpp"
#include "platform/config_dir.hpp"
#include "platform/directories.hpp"
#include "platform/files.hpp"
#include "security/paired_devices.hpp"  // set_aside_unreadable_file
#include "storage/atomic_file.hpp"
#include "storage/stored_file.hpp"

namespace korvanet::deck {

namespace {

DeckButton default_button(std::string id, std::string label, std::string icon, std::string color,
                          nlohmann::json action) {
  return DeckButton{std::move(id), std::move(label), std::move(icon), std::move(color), {std::move(action)}};
}

}  // namespace

StoredDeckConfig default_deck_config() {
  DeckPage page{
      "main",
      "Main",
      4,
      {
          default_button("mute", "Mute", "builtin:volume-mute", "#334155", {{"type", "volume_mute"}}),
          default_button("play", "Play", "builtin:play", "#0f766e", {{"type", "media_play_pause"}}),
          default_button("browser", "Browser", "builtin:web", "#2563eb",
                         {{"type", "open_url"}, {"url", "https://www.example.com/"}}),
          default_button("copy", "Copy", "builtin:copy", "#4b3b69", {{"type", "hotkey"}, {"keys", {"primary", "c"}}}),
      }};
  return StoredDeckConfig{"default", {Profile{"default", "Daily Controls", "main", {std::move(page)}}}};
}

std::optional<std::filesystem::path> deck_icons_dir(const std::optional<std::filesystem::path>& config_dir) {
  if (!config_dir) return std::nullopt;
  return *config_dir / kDeckIconsFolderName;
}

std::optional<std::filesystem::path> deck_icons_dir() { return deck_icons_dir(platform::config_dir()); }

std::optional<StoredDeckConfig> load_stored_deck(const std::optional<std::filesystem::path>& config_dir) {
  if (!config_dir) return std::nullopt;
  const auto path = *config_dir / kDeckFileName;
  auto bytes = security::read_stored_file(path);
  if (!bytes) {
    // The default deck takes its place, and the first save would write over the user's deck.
    if (bytes.error() != std::errc::no_such_file_or_directory)
      security::set_aside_unreadable_file(path, bytes.error().message());
    return std::nullopt;
  }
  auto config = deck_config_from_json(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!config) {
    security::set_aside_unreadable_file(path, "not a deck configuration: " + config.error());
    return std::nullopt;
  }
  if (auto valid = validate_deck_config(config->profiles, config->active_profile_id); !valid) {
    security::set_aside_unreadable_file(path, "not a valid deck: " + valid.error());
    return std::nullopt;
  }
  return std::move(*config);
}

Result<imaging::Image> decode_icon_png(std::span<const std::uint8_t> bytes) {
  return imaging::decode_png(bytes, kIconDecodeLimits);
}

std::vector<DeckIcon> load_custom_deck_icons(const std::filesystem::path& folder) {
  std::vector<DeckIcon> icons;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return icons;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const auto& entry = *it;
    // Lossy conversion: bytes that are not valid text become replacement characters.
    const std::string name =
        nlohmann::json(entry.path().filename().string()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    const std::string file_name = nlohmann::json::parse(name).get<std::string>();
    if (file_name.size() < 9 || !file_name.starts_with("app-icon-") || !file_name.ends_with(".png")) continue;
    std::error_code entry_ec;
    if (entry.is_symlink(entry_ec) || entry_ec || entry.is_directory(entry_ec) || entry_ec) continue;
    auto bytes = platform::read_regular_file(entry.path(), kMaxIconFileBytes);
    if (!bytes || !decode_icon_png(*bytes)) continue;
    icons.push_back({file_name, std::move(*bytes)});
  }
  return icons;
}

Status save_deck_profiles(const std::optional<std::filesystem::path>& config_dir, const std::string& active_profile_id,
                          const std::vector<Profile>& profiles) {
  return store_deck_text(config_dir, write_deck_config_json(active_profile_id, profiles));
}

Status store_deck_text(const std::optional<std::filesystem::path>& config_dir, const std::string& text) {
  if (!config_dir) return fail("configuration directory unavailable");
  const auto target = *config_dir / kDeckFileName;
  if (target.has_parent_path()) {
    if (auto made = platform::create_private_directories(target.parent_path()); !made) {
      return fail("could not create configuration directory: " + made.error().message());
    }
  }
  if (auto s = security::write_file_atomically(target, text); !s) {
    return fail("failed to save deck configuration at " + target.string() + ": " + s.error());
  }
  return {};
}

}  // namespace korvanet::deck
