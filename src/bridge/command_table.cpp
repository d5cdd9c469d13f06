// The complete vocabulary of the desktop page: every command with its arguments and states in
// reading order and where its body runs.
#include <algorithm>

#include "bridge/command_bridge.hpp"

namespace korvanet::bridge {

namespace {

using enum ArgKind;
constexpr Runs kInline = Runs::inline_call;
constexpr Runs kTask = Runs::task;
constexpr Runs kPool = Runs::task_pool;

std::vector<CommandSpec> make_table() {
  std::vector<CommandSpec> table = {
      // Pairing, devices and the endpoint.
      {"restart_app", {}, {"app"}, kInline},
      {"start_pairing", {}, {"pairing"}, kInline},
      {"pairing_status", {}, {"pairing"}, kInline},
      {"pairing_security_code", {}, {"pairing"}, kInline},
      {"cancel_pairing", {}, {"pairing"}, kInline},
      {"revoke_device", {{"deviceId", text}}, {"pairing"}, kInline},
      {"server_endpoint", {}, {"endpoint"}, kInline},
      // Settings and access.
      {"autostart_status", {}, {"app"}, kInline},
      {"set_autostart_enabled", {{"enabled", boolean}}, {"app"}, kInline},
      {"clipboard_sharing_enabled", {}, {"pairing"}, kInline},
      {"set_clipboard_sharing_enabled", {{"enabled", boolean}}, {"pairing"}, kInline},
      {"get_obs_config", {}, {}, kInline},
      {"save_obs_config", {{"host", text}, {"port", u16}, {"password", opt_text}}, {}, kInline},
      {"accessibility_status", {}, {}, kInline},
      {"request_accessibility_access", {}, {}, kInline},
      {"repair_accessibility_access", {}, {"app"}, kInline},
      {"open_accessibility_settings", {}, {}, kInline},
      {"start_shortcut_recording", {}, {"app"}, kInline},
      {"stop_shortcut_recording", {}, {}, kInline},
      {"open_screen_capture_settings", {}, {}, kInline},
      // Guides and links.
      {"open_usb_setup_guide", {}, {}, kInline},
      {"open_windows_setup_guide", {}, {}, kInline},
      {"open_windows_second_screen_guide", {}, {}, kInline},
      {"open_apple_devices_store", {}, {}, kInline},
      {"open_vigembus_download", {}, {}, kInline},
      {"open_update_destination", {}, {}, kInline},
      {"open_windows_network_settings", {}, {}, kInline},
      // Computer links.
      {"start_computer_capture", {}, {"capture"}, kPool},
      {"stop_computer_capture", {}, {"capture"}, kPool},
      {"computer_capture_status", {}, {"capture"}, kInline},
      {"discover_nearby_computers", {}, {}, kPool},
      {"pair_computer",
       {{"address", text}, {"pin", text}, {"securityCode", text}},
       {"links", "layout", "connections"},
       kTask},
      {"save_computer_layout", {{"next", record}}, {"layout", "links", "connections", "capture"}, kInline},
      {"computer_links", {}, {"links", "connections"}, kInline},
      {"computer_display_topologies", {}, {"connections"}, kInline},
      {"reset_computer_pairings", {}, {"pairing", "links", "layout", "connections", "capture"}, kInline},
      {"unlink_computer", {{"id", text}, {"localOnly", boolean}}, {"links", "layout", "connections", "capture"}, kTask},
      {"computer_layout", {}, {"layout"}, kInline},
      {"computer_connection_status", {}, {"connections"}, kInline},
      // Second screen.
      {"second_screen_status", {}, {"pairing"}, kInline},
      {"stop_second_screen", {{"sessionId", text}}, {"pairing"}, kPool, true},
      {"configure_second_screen_mode", {{"sessionId", text}, {"mode", text}}, {"pairing"}, kPool, true},
      {"set_second_screen_start_mode", {{"mode", text}}, {}, kInline},
      {"second_screen_start_mode", {}, {}, kInline},
      // Camera.
      {"camera_status", {}, {"pairing"}, kInline},
      {"open_camera_settings", {}, {}, kInline},
      {"install_camera_audio", {}, {}, kPool},
      {"activate_camera_extension", {}, {"pairing"}, kPool},
      {"configure_camera_audio",
       {{"deviceId", text}, {"microphone", boolean}, {"speaker", boolean}},
       {"pairing"},
       kTask,
       true},
      {"configure_camera",
       {{"deviceId", text},
        {"active", boolean},
        {"position", text},
        {"resolution", text},
        {"torch", boolean},
        {"zoom", number},
        {"fps", opt_u32},
        {"screenSaver", opt_bool},
        {"lensId", opt_text},
        {"stabilizationPolicy", opt_text}},
       {"pairing"},
       kTask,
       true},
      {"camera_audio_status", {}, {}, kInline},
      {"usb_connection_status", {}, {}, kInline},
      // Deck.
      {"save_deck_config", {{"profiles", record}, {"activeProfileId", text}}, {"pairing"}, kInline},
      {"store_custom_deck_icon", {{"base64Png", text}, {"preferredId", opt_text}}, {"pairing"}, kInline, true},
      {"choose_application", {}, {"pairing"}, kPool},
      {"test_deck_action", {{"action", any}}, {"pairing"}, kPool},
      // Setup, services and updates.
      {"startup_preflight_status", {}, {"runtime"}, kPool},
      {"start_companion_services", {}, {"runtime", "pairing"}, kPool},
      {"setup_android_usb", {}, {}, kPool},
      {"setup_windows_components", {}, {}, kPool},
      {"request_screen_capture_access", {}, {"app"}, kTask},
      {"check_for_update", {}, {"app"}, kTask},
  };
  std::sort(table.begin(), table.end(), [](const CommandSpec& a, const CommandSpec& b) { return a.name < b.name; });
  return table;
}

const std::vector<CommandSpec>& table() {
  static const std::vector<CommandSpec> commands = make_table();
  return commands;
}

}  // namespace

std::span<const CommandSpec> command_table() { return table(); }

const CommandSpec* find_command(std::string_view name) {
  const auto& commands = table();
  auto it = std::lower_bound(commands.begin(), commands.end(), name,
                             [](const CommandSpec& entry, std::string_view wanted) { return entry.name < wanted; });
  if (it == commands.end() || it->name != name) return nullptr;
  return &*it;
}

}  // namespace korvanet::bridge
