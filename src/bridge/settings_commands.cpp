// Settings and access commands: launch at sign-in, clipboard sharing, the OBS settings and the
// fixed answers about input access (this platform needs no permission to inject input).
#include <system_error>

#include "bridge/bodies.hpp"
#include "clipboard/clipboard_bridge.hpp"
#include "clipboard/privacy.hpp"
#include "hub/companion_state.hpp"
#include "obs/obs_config.hpp"
#include "obs/obs_subsystem.hpp"
#include "platform/config_dir.hpp"
#include "storage/atomic_file.hpp"

namespace korvanet::bridge {

using nlohmann::ordered_json;

namespace {

Answer read_autostart(AppHandle& app) {
  auto enabled = app.autostart_enabled();
  if (!enabled) return fail("could not read startup setting: " + enabled.error());
  return server::to_json_value(server::AutostartStatus{true, *enabled, false});
}

ordered_json native_accessibility_status() {
  return {{"supported", false}, {"granted", true}, {"requiresInstallation", false}, {"inputBackend", "native"}};
}

// The clipboard subsystem's bridge; absent in a state it was not installed into.
Result<std::shared_ptr<clipboard::ClipboardBridge>> clipboard_bridge(const server::CompanionState& state) {
  auto bridge = state.app.subsystems->find<clipboard::ClipboardBridge>();
  if (!bridge) return fail("clipboard bridge unavailable");
  return bridge;
}

// Decodes one UTF-8 sequence at `i`; none for a broken one.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  if (length == 0 || i + length > text.size()) return std::nullopt;
  char32_t value = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    const auto c = static_cast<unsigned char>(text[i + k]);
    if ((c & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (c & 0x3F);
  }
  i += length;
  return value;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

bool is_blank_password(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto c = next_code_point(text, i);
    if (!c || !is_white_space(*c)) return false;
  }
  return true;
}

void add_settings_commands(CommandBodies& bodies) {
  bodies.set("autostart_status", SyncBody([](const CallContext& call) { return read_autostart(call.app()); }));
  bodies.set("set_autostart_enabled", SyncBody([](const CallContext& call) -> Answer {
               if (auto changed = call.app().set_autostart_enabled(call.boolean("enabled")); !changed) {
                 return fail("could not update startup setting: " + changed.error());
               }
               return read_autostart(call.app());  // a fresh reading, not the requested value
             }));
  bodies.set("clipboard_sharing_enabled", SyncBody([](const CallContext& call) -> Answer {
               auto bridge = clipboard_bridge(call.pairing());
               if (!bridge) return fail(bridge.error());
               auto enabled = clipboard::clipboard_consent_enabled(**bridge);
               if (!enabled) return fail(enabled.error());
               return ordered_json(*enabled);
             }));
  bodies.set("set_clipboard_sharing_enabled", SyncBody([](const CallContext& call) -> Answer {
               auto bridge = clipboard_bridge(call.pairing());
               if (!bridge) return fail(bridge.error());
               auto set =
                   clipboard::set_clipboard_sharing_enabled(**bridge, platform::config_dir(), call.boolean("enabled"));
               if (!set) return fail(set.error());
               return ordered_json(*set);
             }));
  bodies.set("get_obs_config", SyncBody([](const CallContext&) -> Answer {
               return obs::obs_config_view_to_value(obs::get_obs_config(platform::config_dir()));
             }));
  bodies.set("save_obs_config", SyncBody([](const CallContext& call) -> Answer {
               obs::ObsConfig config{call.text("host"), call.u16("port"), call.opt_text("password")};
               // Saving without a password removes a stored one; blanks around other text are kept.
               if (config.password && is_blank_password(*config.password)) config.password.reset();
               // A running OBS client is handed the new settings and reconnects with them.
               if (auto saved = obs::save_obs_config(*obs::obs_command_slot(call.pairing().app), std::move(config),
                                                     platform::config_dir());
                   !saved) {
                 return fail(saved.error());
               }
               return ordered_json(nullptr);
             }));
  for (const char* name : {"accessibility_status", "request_accessibility_access", "repair_accessibility_access"}) {
    bodies.set(name, SyncBody([](const CallContext&) -> Answer { return native_accessibility_status(); }));
  }
  for (const char* name : {"open_accessibility_settings", "start_shortcut_recording", "stop_shortcut_recording",
                           "open_screen_capture_settings"}) {
    bodies.set(name, SyncBody([](const CallContext&) -> Answer { return ordered_json(nullptr); }));
  }
}

}  // namespace korvanet::bridge
