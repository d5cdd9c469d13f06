#include "pairing/usb_pairing.hpp"

#include "common/random.hpp"
#include "common/text_rules.hpp"
#include "common/time_text.hpp"
#include "hub/device_connections.hpp"
#include "hub/endpoints.hpp"
#include "hub/paired_device_registry.hpp"

namespace korvanet::server {

std::string usb_device_name(const std::string& name) {
  const std::string_view trimmed = trim_white_space(name);
  std::size_t scalars = 0;
  std::size_t end = 0;
  // Parsed JSON texts are well-formed UTF-8: every byte that is not a continuation starts one.
  for (; end < trimmed.size(); ++end) {
    if ((static_cast<unsigned char>(trimmed[end]) & 0xC0) == 0x80) continue;
    if (scalars == kUsbDeviceNameLimit) break;
    ++scalars;
  }
  return end == 0 ? std::string("USB Device") : std::string(trimmed.substr(0, end));
}

Result<std::optional<UsbPairingOutcome>> pair_usb_device(const AppState& state, const std::optional<std::string>& token,
                                                         const std::string& device_name, const std::string& platform,
                                                         UsbPairingMode mode) {
  std::optional<UsbPairingOutcome> outcome;
  std::vector<security::Device> devices;
  security::Device paired;
  const std::string name = usb_device_name(device_name);
  std::optional<std::string> added;
  auto changed = change_paired_devices(
      state,
      [&](ServerState& s) {
        if (token && !token->empty() && touch_device_last_seen(s, *token)) {
          outcome = UsbPairingOutcome{*token, std::nullopt};
          return false;
        }
        if (mode == UsbPairingMode::known_token_only) return false;
        // Only looked at: the window stays open for further pairings. It holds the desktop id read
        // when it opened, so nothing is read from disk here.
        const auto window = security::take_pending_pairing(s.pending_pairing);
        if (!window) return false;

        const std::string new_token = new_uuid_v4_simple() + new_uuid_v4_simple();
        paired.id = new_uuid_v4();
        paired.name = name;
        paired.platform = platform == "ios" ? "ios" : "android";
        paired.paired_at = utc_timestamp_after(0);
        paired.last_seen_at = utc_timestamp_after(0);
        paired.is_connected = false;
        s.paired_devices.insert_or_assign(new_token, paired);
        refresh_snapshot_devices(s);
        devices = s.snapshot.devices;
        const nlohmann::json reply = {{"desktopId", window->desktop_id},
                                      {"desktopName", desktop_name()},
                                      {"device", security::serialize_paired_device(paired)},
                                      {"token", new_token},
                                      {"type", "usb.pair"}};
        outcome = UsbPairingOutcome{new_token, reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
        added = new_token;
        return true;
      },
      [&](ServerState& s) {
        s.paired_devices.erase(*added);
        refresh_snapshot_devices(s);
      });
  if (!changed && !outcome) return fail(changed.error());
  if (changed && changed->unsaved()) return fail("unable to store the paired device: " + changed->stored.error());
  if (outcome && outcome->reply) {
    broadcast_message(state, devices_patch_message(devices));
    broadcast_message(
        state,
        {{"desktopOnly", true}, {"device", security::serialize_paired_device(paired)}, {"type", "pairing.success"}});
  }
  return outcome;
}

}  // namespace korvanet::server
