#include "security/paired_devices.hpp"

#include <system_error>

#include <nlohmann/json.hpp>

#include "common/diagnostics.hpp"
#include "common/json/dom.hpp"
#include "common/time_text.hpp"
#include "platform/directories.hpp"
#include "platform/files.hpp"
#include "storage/atomic_file.hpp"
#include "storage/stored_file.hpp"

namespace korvanet::security {

namespace {

using nlohmann::json;

Result<Device> read_device(const json& value) {
  strict_json::StrictObject object(value);
  Device device;
  auto id = object.string("id");
  if (!id) return fail(id.error());
  auto name = object.string("name");
  if (!name) return fail(name.error());
  auto platform = object.string("platform");
  if (!platform) return fail(platform.error());
  auto paired_at = object.string("pairedAt");
  if (!paired_at) return fail(paired_at.error());
  auto last_seen = object.optional_string("lastSeenAt");
  if (!last_seen) return fail(last_seen.error());
  auto connected = object.optional_bool("isConnected");
  if (!connected) return fail(connected.error());
  auto connection_type = object.optional_string("connectionType");
  if (!connection_type) return fail(connection_type.error());
  return Device{std::move(*id),        std::move(*name), std::move(*platform),       std::move(*paired_at),
                std::move(*last_seen), *connected,       std::move(*connection_type)};
}

Result<StoredDevice> read_entry(const json& value) {
  if (!value.is_object()) return fail("invalid type: " + strict_json::describe(value) + ", expected a map");
  strict_json::StrictObject object(value);
  auto token = object.string("token");
  if (!token) return fail(token.error());
  auto device_value = object.object("device");
  if (!device_value) return fail(device_value.error());
  auto device = read_device(**device_value);
  if (!device) return fail("device: " + device.error());
  return StoredDevice{std::move(*token), std::move(*device)};
}

}  // namespace

Result<std::vector<StoredDevice>> parse_paired_devices(std::string_view bytes) {
  auto value = strict_json::parse_value(bytes);
  if (!value) return fail(value.error().message);
  if (!value->is_array()) return fail("invalid type: " + strict_json::describe(*value) + ", expected a sequence");
  std::vector<StoredDevice> entries;
  entries.reserve(value->size());
  for (std::size_t i = 0; i < value->size(); ++i) {
    auto entry = read_entry((*value)[i]);
    if (!entry) return fail("entry " + std::to_string(i) + ": " + entry.error());
    entries.push_back(std::move(*entry));
  }
  return entries;
}

Result<std::string> write_paired_devices_text(const std::vector<StoredDevice>& entries) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& e : entries) {
    nlohmann::ordered_json device = {{"id", e.device.id},
                                     {"name", e.device.name},
                                     {"platform", e.device.platform},
                                     {"pairedAt", e.device.paired_at}};
    if (e.device.last_seen_at) device["lastSeenAt"] = *e.device.last_seen_at;
    list.push_back({{"token", e.token}, {"device", std::move(device)}});
  }
  try {
    return list.dump(2, ' ', false);
  } catch (const nlohmann::json::exception& ex) {  // text that is not UTF-8
    return fail(ex.what());
  }
}

PairedDevices load_paired_devices(const std::string& auth_token, const std::optional<std::filesystem::path>& dir) {
  PairedDevices devices;
  const std::string now = utc_timestamp_after(0);
  devices[auth_token] = Device{"desktop-dev", "Desktop UI", kDesktopPlatform, now, now, true, std::nullopt};
  if (!dir) return devices;

  const auto path = *dir / kPairedDevicesFile;
  auto bytes = security::read_stored_file(path);
  if (!bytes) {
    if (bytes.error() != std::errc::no_such_file_or_directory) set_aside_unreadable_file(path, bytes.error().message());
    return devices;
  }
  auto entries = parse_paired_devices(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!entries) {
    // The parse error is not logged: it may quote stored token text.
    set_aside_unreadable_file(path, "not a valid paired-device list");
    return devices;
  }
  PairedDevices stored;
  for (auto& entry : *entries) {
    if (entry.token.empty()) continue;
    entry.device.is_connected = false;
    entry.device.connection_type.reset();
    stored.insert_or_assign(std::move(entry.token), std::move(entry.device));
  }
  for (auto& [token, device] : stored) devices.insert_or_assign(token, std::move(device));
  return devices;
}

Result<std::string> paired_devices_text(const PairedDevices& devices) {
  std::vector<StoredDevice> entries;
  for (const auto& [token, device] : devices) {
    if (device.platform == kDesktopPlatform) continue;
    Device stored = device;
    stored.is_connected.reset();
    stored.connection_type.reset();
    entries.push_back({token, std::move(stored)});
  }
  return write_paired_devices_text(entries);
}

Status store_paired_devices_text(const std::string& text, const std::optional<std::filesystem::path>& dir) {
  if (!dir) return fail("configuration directory unavailable");
  const auto path = *dir / kPairedDevicesFile;
  if (!path.has_parent_path()) return fail("invalid paired-device path");
  if (auto made = platform::create_private_directories(path.parent_path()); !made) return fail(made.error().message());
  return write_file_atomically(path, text, platform::FileAccess::secret);
}

Status save_paired_devices_file(const PairedDevices& devices, const std::optional<std::filesystem::path>& dir) {
  // The directory is checked first, so its error wins over one of the encoding.
  if (!dir) return fail("configuration directory unavailable");
  if (!(*dir / kPairedDevicesFile).has_parent_path()) return fail("invalid paired-device path");
  auto text = paired_devices_text(devices);
  if (!text) return fail(text.error());
  return store_paired_devices_text(*text, dir);
}

std::vector<std::string> computer_device_tokens(const PairedDevices& devices) {
  std::vector<std::string> tokens;
  for (const auto& [token, device] : devices) {
    if (device.platform == kComputerPlatform) tokens.push_back(token);
  }
  return tokens;
}

}  // namespace korvanet::security
