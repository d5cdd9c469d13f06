#include "hub/delivery.hpp"

#include "hub/trackpad_activity.hpp"

namespace korvanet::server {

Result<std::string> state_snapshot_message(const AppState& state) {
  return state.state->with([](ServerState& s) {
    return nlohmann::json{{"state", serialize_state_snapshot(s.snapshot)}, {"type", "state.snapshot"}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace);
  });
}

bool has_only_live_parts(const nlohmann::json& state_object) {
  if (!state_object.is_object() || state_object.empty()) return false;
  for (auto it = state_object.begin(); it != state_object.end(); ++it) {
    if (it.key() != "music" && it.key() != "lyrics" && it.key() != "system") return false;
  }
  return true;
}

namespace {
bool is_string(const nlohmann::json& v, const char* key, const char* value) {
  auto it = v.find(key);
  return it != v.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}
}  // namespace

Result<bool> should_deliver_to_device(const AppState& state, const std::string& token, std::string_view text) {
  const auto message = nlohmann::json::parse(text, nullptr, false);
  const bool is_json = !message.is_discarded();
  const bool is_object = is_json && message.is_object();

  if (is_object) {
    if (is_string(message, "type", "clipboard.update")) {
      auto consent = integrations::clipboard_consent_enabled(state.clipboard);
      if (!consent) return fail(consent.error());
      if (!*consent) return false;
    }
    if (auto it = message.find("desktopOnly"); it != message.end() && it->is_boolean() && it->get<bool>()) {
      return state.state->with([&](ServerState& s) {
        auto device = s.paired_devices.find(token);
        return device != s.paired_devices.end() && device->second.platform == "desktop";
      });
    }
    if (auto it = message.find("targetToken");
        it != message.end() && it->is_string() && it->get_ref<const std::string&>() != token) {
      return false;
    }
  }

  auto paired = state.state->with([&](ServerState& s) { return s.paired_devices.contains(token); });
  if (!paired) return fail(paired.error());
  if (!*paired) return false;

  auto trackpad_client = state.trackpad_clients->with([&](std::set<std::string>& c) { return c.contains(token); });
  if (!trackpad_client) return fail(trackpad_client.error());
  if (!*trackpad_client || !is_json) return true;

  if (!is_object || !is_string(message, "type", "state.patch")) return true;
  const auto patch = message.find("state");
  auto active = trackpad_recently_active(state);
  if (!active) return fail(active.error());
  if (*active && patch != message.end() && has_only_live_parts(*patch)) return false;
  if (patch == message.end() || !patch->is_object() || patch->empty()) return false;
  if (patch->size() == 1 && patch->contains("system")) return false;
  return true;
}

}  // namespace korvanet::server
