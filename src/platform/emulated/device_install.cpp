// The emulated desktop's device tables. The present devices start as the description's
// "setup": {"devices": [...]} and, once changed, live in "emulated-devices.json" in the
// configuration directory, so an elevated setup's changes are seen by the program that started it.
// Each device:
//   {"instanceId", "hardwareIds": [...], "compatibleIds": [...] (absent: unreadable),
//    "service" (absent: no driver), "classGuid", "problem": 0, "statusUnreadable": bool,
//    "hardwareKey": {value name: {"type": n, "strings": [...]} | {"type": n, "hex": bytes}},
//    "interfaces": [{"guid", "active"}], "installError": code, "installKeepsService": bool,
//    "revealsOnRebind": [devices that appear once its composite driver is installed],
//    "drivers": {INF name: [{"section", "provider"}]} (default: the inbox sections)}
// The description may also set "enumerationError" (a code) and "windowsDirectory" (null: none).
// Every change is journaled.
#include "platform/device_install.hpp"

#include <map>
#include <mutex>
#include <system_error>

#include "common/kept_aside.hpp"
#include "common/text.hpp"
#include "platform/config_dir.hpp"
#include "platform/emulated/desktop_model.hpp"
#include "platform/emulated/device_table.hpp"
#include "platform/emulated/journal.hpp"
#include "platform/emulated/registry_file.hpp"
#include "platform/files.hpp"

namespace korvanet::platform {

namespace emulated {

namespace {

namespace err = win_error;
using nlohmann::json;

std::u16string multi_sz(const json& strings) {
  std::u16string out;
  for (const auto& s : strings) {
    if (s.is_string()) out += utf8_to_utf16(s.get<std::string>()) + u'\0';
  }
  out += u'\0';
  if (out.size() == 1) out += u'\0';
  return out;
}

std::vector<std::uint8_t> bytes_of(std::u16string_view units) {
  std::vector<std::uint8_t> bytes;
  for (char16_t c : units) {
    bytes.push_back(static_cast<std::uint8_t>(c & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  return bytes;
}

RegistryData value_of(const json& stored) {
  RegistryData data;
  data.type = stored.value("type", 0u);
  if (stored.contains("strings")) {
    data.bytes = bytes_of(multi_sz(stored["strings"]));
  } else {
    const auto hex = stored.value("hex", std::string());
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
      data.bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
  }
  return data;
}

// A REG_MULTI_SZ that decodes cleanly is stored as its strings, anything else as bytes.
json stored_of(const RegistryData& data) {
  if (data.type == kRegMultiSz && data.bytes.size() % 2 == 0 && data.bytes.size() >= 4) {
    std::u16string units;
    for (std::size_t i = 0; i < data.bytes.size(); i += 2) {
      units.push_back(static_cast<char16_t>(data.bytes[i] | (data.bytes[i + 1] << 8)));
    }
    json strings = json::array();
    std::size_t at = 0;
    while (at < units.size() && units[at] != u'\0') {
      const auto end = units.find(u'\0', at);
      if (end == std::u16string::npos) break;
      strings.push_back(utf16_to_utf8(units.substr(at, end - at)));
      at = end + 1;
    }
    if (multi_sz(strings) == units) return {{"type", data.type}, {"strings", strings}};
  }
  return {{"type", data.type}, {"hex", to_hex(data.bytes)}};
}

bool equal_ci(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

json default_drivers() {
  return {{"winusb.inf", json::array({{{"section", "WINUSB"}, {"provider", "Microsoft"}}})},
          {"usb.inf", json::array({{{"section", "Composite.Dev"}, {"provider", "Microsoft"}}})}};
}

class Key final : public DeviceKey {
 public:
  Key(DeviceTable& table, std::string instance) : table_(table), instance_(std::move(instance)) {}

  WinResult<RegistryData> read(const std::u16string& name, std::size_t max_bytes) override {
    auto value = table_.with_device(instance_, [&](json& device) -> WinResult<RegistryData> {
      const auto& key = device.value("hardwareKey", json::object());
      for (const auto& [stored_name, stored] : key.items()) {
        if (!equal_ci(stored_name, utf16_to_utf8(name))) continue;
        auto data = value_of(stored);
        if (data.bytes.size() > max_bytes) return std::unexpected(err::more_data);
        return data;
      }
      return std::unexpected(err::file_not_found);
    });
    return value ? *value : std::unexpected(err::device_not_connected);
  }

  std::uint32_t write(const std::u16string& name, const RegistryData& data) override {
    return table_.change(instance_, "device_registry_write", [&](json& device, json& entry) -> std::uint32_t {
      auto& key = device["hardwareKey"];
      if (!key.is_object()) key = json::object();
      key[utf16_to_utf8(name)] = stored_of(data);
      entry["name"] = utf16_to_utf8(name);
      entry["value"] = stored_of(data);
      return 0;
    });
  }

  std::uint32_t remove(const std::u16string& name) override {
    return table_.change(instance_, "device_registry_delete", [&](json& device, json& entry) -> std::uint32_t {
      auto& key = device["hardwareKey"];
      if (!key.is_object() || !key.contains(utf16_to_utf8(name))) return err::file_not_found;
      key.erase(utf16_to_utf8(name));
      entry["name"] = utf16_to_utf8(name);
      return 0;
    });
  }

 private:
  DeviceTable& table_;
  std::string instance_;
};

class Set final : public DeviceInfoSet {
 public:
  Set(DeviceTable& table, std::vector<std::string> instances, std::uint32_t enumeration_error)
      : table_(table), instances_(std::move(instances)), enumeration_error_(enumeration_error) {}

  std::uint32_t enumerate(std::size_t index) override {
    if (index < instances_.size()) return 0;
    return enumeration_error_ != 0 ? enumeration_error_ : err::no_more_items;
  }

  WinResult<std::u16string> property(std::size_t index, DeviceProperty which, std::size_t max_bytes) override {
    auto value = table_.with_device(at(index), [&](json& device) -> WinResult<std::u16string> {
      std::u16string units;
      const char* key = which == DeviceProperty::hardware_ids     ? "hardwareIds"
                        : which == DeviceProperty::compatible_ids ? "compatibleIds"
                        : which == DeviceProperty::service        ? "service"
                                                                  : "classGuid";
      if (!device.contains(key)) return std::unexpected(err::invalid_data);
      const auto& stored = device[key];
      units = stored.is_array() ? multi_sz(stored) : utf8_to_utf16(stored.get<std::string>()) + u'\0';
      if (units.size() * 2 > max_bytes) return std::unexpected(err::insufficient_buffer);
      return units;
    });
    return value ? *value : std::unexpected(err::device_not_connected);
  }

  std::uint32_t set_class_guid(std::size_t index, const std::optional<std::u16string>& guid) override {
    return table_.change(at(index), "device_class_set", [&](json& device, json& entry) -> std::uint32_t {
      if (guid) {
        device["classGuid"] = utf16_to_utf8(*guid);
        entry["classGuid"] = utf16_to_utf8(*guid);
      } else {
        device.erase("classGuid");
        entry["classGuid"] = nullptr;
      }
      return 0;
    });
  }

  WinResult<NodeStatus> node_status(std::size_t index) override {
    auto value = table_.with_device(at(index), [&](json& device) -> WinResult<NodeStatus> {
      if (device.value("statusUnreadable", false)) return std::unexpected(err::device_not_connected);
      return NodeStatus{0x0180200A, device.value("problem", 0u)};
    });
    return value ? *value : std::unexpected(err::device_not_connected);
  }

  std::uint32_t build_driver_list(std::size_t index, std::uint32_t flags, std::uint32_t flags_ex,
                                  const std::u16string& driver_path) override {
    auto& list = lists_[index];
    list = {};
    if ((flags & kDiEnumSingleInf) == 0 || (flags_ex & kDiFlagsExAllowExcludedDrivers) == 0) return err::not_found;
    const auto path = utf16_to_utf8(driver_path);
    const auto slash = path.find_last_of('\\');
    list.inf = ascii_lower(slash == std::string::npos ? path : path.substr(slash + 1));
    auto drivers = table_.with_device(at(index), [&](json& device) {
      const auto all = device.value("drivers", default_drivers());
      return all.value(list.inf, json::array());
    });
    if (!drivers) return err::device_not_connected;
    list.drivers = *drivers;
    return 0;
  }

  WinResult<DriverDetails> driver(std::size_t index, std::size_t driver_index) override {
    const auto& list = lists_[index];
    if (driver_index >= list.drivers.size()) return std::unexpected(err::no_more_items);
    const auto& d = list.drivers[driver_index];
    return DriverDetails{utf8_to_utf16(d.value("section", "")), utf8_to_utf16(d.value("provider", ""))};
  }

  std::uint32_t select_driver(std::size_t index, std::size_t driver_index) override {
    auto& list = lists_[index];
    if (driver_index >= list.drivers.size()) return err::invalid_data;
    list.selected = list.drivers[driver_index].value("section", "");
    return 0;
  }

  void destroy_driver_list(std::size_t index) override { lists_.erase(index); }

  std::uint32_t install_device(std::size_t index) override {
    const auto& list = lists_[index];
    if (list.selected.empty()) return err::gen_failure;
    std::vector<json> revealed;
    const auto result = table_.change(at(index), "device_install", [&](json& device, json& entry) -> std::uint32_t {
      entry["driver"] = list.inf + "/" + list.selected;
      const auto failure = device.value("installError", 0u);
      entry["result"] = failure;
      if (failure != 0) return failure;
      if (equal_ci(list.selected, "WINUSB")) {
        device["service"] = "WinUSB";
        device["problem"] = 0;
        auto guids = device.value("hardwareKey", json::object()).value("DeviceInterfaceGUIDs", json::object());
        auto& interfaces = device["interfaces"];
        if (!interfaces.is_array()) interfaces = json::array();
        for (const auto& guid : guids.value("strings", json::array())) {
          interfaces.push_back({{"guid", guid}, {"active", true}});
        }
      } else if (!device.value("installKeepsService", false)) {
        device["service"] = "usbccgp";
        for (const auto& child : device.value("revealsOnRebind", json::array())) revealed.push_back(child);
        device.erase("revealsOnRebind");
      }
      return 0;
    });
    if (result == 0) {
      for (auto& child : revealed) table_.add(std::move(child));
    }
    return result;
  }

  WinResult<std::unique_ptr<DeviceKey>> hardware_key(std::size_t index, bool create) override {
    auto present = table_.with_device(at(index), [&](json& device) { return device.contains("hardwareKey"); });
    if (!present) return std::unexpected(err::device_not_connected);
    if (!*present && !create) return std::unexpected(err::file_not_found);
    return std::make_unique<Key>(table_, at(index));
  }

  WinResult<std::u16string> instance_id(std::size_t index, std::size_t max_chars) override {
    const auto id = utf8_to_utf16(at(index));
    if (id.size() + 1 > max_chars) return std::unexpected(err::insufficient_buffer);
    return id;
  }

  WinResult<std::vector<bool>> interfaces(const std::u16string& guid, const std::u16string& instance) override {
    auto value = table_.with_device(utf16_to_utf8(instance), [&](json& device) {
      std::vector<bool> active;
      for (const auto& i : device.value("interfaces", json::array())) {
        if (equal_ci(i.value("guid", ""), utf16_to_utf8(guid))) active.push_back(i.value("active", false));
      }
      return active;
    });
    if (!value) return std::unexpected(err::device_not_connected);
    return *value;
  }

 private:
  struct DriverList {
    std::string inf;
    json drivers = json::array();
    std::string selected;
  };

  const std::string& at(std::size_t index) const { return instances_.at(index); }

  DeviceTable& table_;
  std::vector<std::string> instances_;
  std::uint32_t enumeration_error_;
  std::map<std::size_t, DriverList> lists_;
};

}  // namespace

DeviceTable::DeviceTable(json devices, Persist persist, Reload reload)
    : devices_(std::move(devices)), persist_(std::move(persist)), reload_(std::move(reload)) {
  if (!devices_.is_array()) devices_ = json::array();
}

WinResult<std::unique_ptr<DeviceInfoSet>> DeviceTable::present_devices() {
  std::lock_guard lock(mutex_);
  if (reload_) {
    if (auto current = reload_(); current && current->is_array()) devices_ = std::move(*current);
  }
  if (enumeration_error_ != 0 && enumeration_error_ != err::no_more_items && fail_whole_set_) {
    return std::unexpected(enumeration_error_);
  }
  std::vector<std::string> instances;
  for (const auto& d : devices_) instances.push_back(d.value("instanceId", ""));
  return std::make_unique<Set>(*this, std::move(instances), enumeration_error_);
}

WinResult<std::u16string> DeviceTable::windows_directory() {
  if (!windows_directory_) return std::unexpected(err::file_not_found);
  return utf8_to_utf16(*windows_directory_);
}

void DeviceTable::add(json device) {
  std::lock_guard lock(mutex_);
  devices_.push_back(std::move(device));
  if (persist_) persist_(devices_);
}

json DeviceTable::snapshot() const {
  std::lock_guard lock(mutex_);
  return devices_;
}

json* DeviceTable::find(const std::string& instance) {
  for (auto& d : devices_) {
    if (d.value("instanceId", "") == instance) return &d;
  }
  return nullptr;
}

std::uint32_t DeviceTable::change(const std::string& instance, const char* effect,
                                  const std::function<std::uint32_t(json&, json&)>& edit) {
  std::lock_guard lock(mutex_);
  json* device = find(instance);
  if (device == nullptr) return err::device_not_connected;
  json entry = {{"device", instance}};
  const auto result = edit(*device, entry);
  journal(effect, std::move(entry));
  if (persist_) persist_(devices_);
  return result;
}

}  // namespace emulated

DeviceInstall& device_install() {
  static auto* table = [] {
    const auto& setup = emulated::desktop_description().value("setup", nlohmann::json::object());
    const auto dir = config_dir();
    // The stored table, once a change was made (possibly by another process of the program). One
    // that cannot be read is kept aside, so the next change does not replace it, and counts as none.
    auto stored = [dir]() -> std::optional<nlohmann::json> {
      if (!dir) return std::nullopt;
      const auto path = *dir / "emulated-devices.json";
      auto bytes = read_regular_file(path, emulated::kStateFileLimit);
      if (!bytes) {
        if (bytes.error() != std::errc::no_such_file_or_directory) {
          set_aside_unreadable_file(path, bytes.error().message());
        }
        return std::nullopt;
      }
      auto parsed = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
      if (!parsed.is_array()) {
        set_aside_unreadable_file(path, "not a JSON array");
        return std::nullopt;
      }
      return parsed;
    };
    auto* t = new emulated::DeviceTable(
        stored().value_or(setup.value("devices", nlohmann::json::array())),
        [dir](const nlohmann::json& all) {
          if (dir) (void)emulated::write_state_file(*dir, "emulated-devices", all);
        },
        stored);
    if (setup.contains("enumerationError")) t->set_enumeration_error(setup.value("enumerationError", 0u), false);
    if (setup.contains("windowsDirectory")) {
      const auto& w = setup["windowsDirectory"];
      t->set_windows_directory(w.is_string() ? std::optional(w.get<std::string>()) : std::nullopt);
    }
    return t;
  }();
  return *table;
}

}  // namespace korvanet::platform
