#include "setup/android_winusb.hpp"

#include <array>
#include <mutex>
#include <thread>

#include "platform/elevation.hpp"
#include "platform/environment.hpp"

namespace korvanet::setup {

namespace {

namespace err = platform::win_error;
using platform::DeviceInfoSet;
using platform::DeviceProperty;

constexpr std::array<std::u16string_view, 2> kCompositeParentIds = {u"USB\\VID_18D1&PID_2D01",
                                                                    u"USB\\VID_18D1&PID_2D05"};
constexpr std::u16string_view kCompositeCompatibleId = u"USB\\COMPOSITE";
constexpr std::u16string_view kCompositeService = u"usbccgp";
constexpr std::u16string_view kReplacedCompositeService = u"dg_ssudbus";
constexpr std::array<std::u16string_view, 4> kAccessoryIds = {
    u"USB\\VID_18D1&PID_2D00", u"USB\\VID_18D1&PID_2D01&MI_00", u"USB\\VID_18D1&PID_2D04",
    u"USB\\VID_18D1&PID_2D05&MI_00"};
constexpr std::u16string_view kAccessoryCompatibleId = u"USB\\Class_FF&SubClass_FF&Prot_00";
constexpr std::u16string_view kWinUsbService = u"WinUSB";
constexpr std::u16string_view kPortableDeviceService = u"WUDFWpdMtp";
constexpr std::u16string_view kUsbDeviceClass = u"{88BAE032-5A81-49F0-BC3D-A4FF138216D6}";
constexpr std::u16string_view kInterfaceGuid = u"{9CA719A3-4C81-4CEE-9180-49FA2859440F}";
constexpr std::u16string_view kInterfaceGuidsValue = u"DeviceInterfaceGUIDs";

constexpr std::size_t kListBytes = 8188;
constexpr std::size_t kNameBytes = 508;
constexpr std::size_t kMaxGuidListChars = 4096;
constexpr std::size_t kMaxInfPathChars = 253;
constexpr std::size_t kInstanceIdChars = 4096;
constexpr int kRetries = 150;
constexpr auto kRetrySpacing = std::chrono::milliseconds(200);
constexpr auto kCompositeSettle = std::chrono::milliseconds(500);

char16_t lower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }

bool equal_ci(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The entries of a double-NUL-terminated list, up to its first empty entry.
template <class Visit>
bool for_each_entry(std::u16string_view list, Visit visit) {
  std::size_t at = 0;
  while (at < list.size() && list[at] != u'\0') {
    const auto end = list.find(u'\0', at);
    const auto entry = list.substr(at, end == std::u16string_view::npos ? list.size() - at : end - at);
    if (visit(entry)) return true;
    if (end == std::u16string_view::npos) break;
    at = end + 1;
  }
  return false;
}

template <std::size_t N>
bool list_has_any(std::u16string_view list, const std::array<std::u16string_view, N>& wanted) {
  for (auto id : wanted) {
    if (multi_string_contains(list, id)) return true;
  }
  return false;
}

bool is_hex(char16_t c) { return (c >= u'0' && c <= u'9') || (lower(c) >= u'a' && lower(c) <= u'f'); }

bool is_brace_guid(std::u16string_view entry) {
  if (entry.size() != 38 || entry.front() != u'{' || entry.back() != u'}') return false;
  for (std::size_t i = 1; i < 37; ++i) {
    const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
    if (dash ? entry[i] != u'-' : !is_hex(entry[i])) return false;
  }
  return true;
}

// A property read as text; none when the read fails.
std::optional<std::u16string> read_property(DeviceInfoSet& set, std::size_t device, DeviceProperty which,
                                            std::size_t max_bytes) {
  auto value = set.property(device, which, max_bytes);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// A single-string property up to its first NUL; empty when it cannot be read.
std::u16string read_name(DeviceInfoSet& set, std::size_t device, DeviceProperty which) {
  auto value = read_property(set, device, which, kNameBytes);
  if (!value) return {};
  return value->substr(0, value->find(u'\0'));
}

std::u16string units_of(const platform::RegistryData& data) {
  std::u16string units(data.bytes.size() / 2, u'\0');
  for (std::size_t i = 0; i < units.size(); ++i) {
    units[i] = static_cast<char16_t>(data.bytes[2 * i] | (data.bytes[2 * i + 1] << 8));
  }
  return units;
}

platform::RegistryData multi_sz_of(std::u16string_view units) {
  platform::RegistryData data{platform::kRegMultiSz, {}};
  data.bytes.reserve(units.size() * 2);
  for (char16_t c : units) {
    data.bytes.push_back(static_cast<std::uint8_t>(c & 0xFF));
    data.bytes.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  return data;
}

// The interface GUID list of the hardware key when it is a valid, non-empty list.
std::optional<std::u16string> valid_guid_list(platform::DeviceKey& key) {
  auto value = key.read(std::u16string(kInterfaceGuidsValue), kListBytes);
  if (!value || value->type != platform::kRegMultiSz || value->bytes.size() % 2 != 0) return std::nullopt;
  auto units = units_of(*value);
  if (!is_guid_multi_string(units.data(), units.size()) || units[0] == u'\0') return std::nullopt;
  return units;
}

bool interface_ready(DeviceInfoSet& set, std::size_t device, std::u16string_view service,
                     const platform::NodeStatus& status) {
  if (!equal_ci(service, kWinUsbService) || status.problem != 0) return false;
  auto key = set.hardware_key(device, false);
  if (!key) return false;
  auto list = valid_guid_list(**key);
  return list && device_interface_present(set, device, *list);
}

// Installs WinUSB on one accessory interface that is not ready; rolls its changes back on failure.
void install_accessory_interface(platform::DeviceInstall& devices, DeviceInfoSet& set, std::size_t device,
                                 AndroidWinUsbReport& report) {
  const auto saved_class = read_property(set, device, DeviceProperty::class_guid, kNameBytes);
  std::unique_ptr<platform::DeviceKey> key;
  bool appended = false;
  std::optional<platform::RegistryData> previous;

  const auto attempt = [&]() -> std::uint32_t {
    if (auto r = set.set_class_guid(device, std::u16string(kUsbDeviceClass)); r != 0) return r;
    if (auto r = select_inbox_driver(devices, set, device, u"winusb.inf", u"WINUSB"); r != 0) return r;
    auto opened = set.hardware_key(device, true);
    if (!opened) return opened.error();
    key = std::move(*opened);

    std::u16string entries;  // the existing entries with their NULs, without the final NUL
    auto existing = key->read(std::u16string(kInterfaceGuidsValue), kListBytes);
    if (existing) {
      if (existing->type != platform::kRegMultiSz || existing->bytes.size() % 2 != 0) return err::invalid_data;
      auto units = units_of(*existing);
      if (!is_guid_multi_string(units.data(), units.size())) return err::invalid_data;
      entries = units[0] == u'\0' ? std::u16string() : units.substr(0, units.size() - 1);
      previous = std::move(*existing);
    } else if (existing.error() == err::more_data) {
      return err::invalid_data;
    } else if (existing.error() != err::file_not_found) {
      return existing.error();  // unreadable for another reason: neither overwritten nor deleted
    }
    if (!multi_string_contains(entries + u'\0', kInterfaceGuid)) {
      auto updated = entries + std::u16string(kInterfaceGuid) + u'\0' + u'\0';
      if (updated.size() > kMaxGuidListChars) return err::more_data;
      if (auto r = key->write(std::u16string(kInterfaceGuidsValue), multi_sz_of(updated)); r != 0) return r;
      appended = true;
    }

    if (auto r = set.install_device(device); r != 0) {
      if (appended) {
        if (previous) {
          key->write(std::u16string(kInterfaceGuidsValue), *previous);
        } else {
          key->remove(std::u16string(kInterfaceGuidsValue));
        }
      }
      return r;
    }
    return 0;
  };

  if (const auto failure = attempt(); failure != 0) {
    set.set_class_guid(device,
                       saved_class ? std::optional(saved_class->substr(0, saved_class->find(u'\0'))) : std::nullopt);
    report.error = failure;
    ++report.pending;
  } else {
    const auto service = read_name(set, device, DeviceProperty::service);
    const auto status = set.node_status(device);
    if (!status || !interface_ready(set, device, service, *status)) {
      ++report.pending;
      report.error = err::not_ready;
    } else {
      ++report.ready;
    }
  }
  key.reset();
  set.destroy_driver_list(device);
}

// The composite parents of accessory phones bound to a vendor's composite driver get the system's.
void composite_phase(WinUsbMode mode, DeviceInfoSet& set, platform::DeviceInstall& devices, AndroidWinUsbReport& report,
                     bool& composite_changed) {
  for (std::size_t device = 0;; ++device) {
    if (const auto r = set.enumerate(device); r != 0) {
      if (r != err::no_more_items) report.error = r;
      return;
    }
    const auto hardware = read_property(set, device, DeviceProperty::hardware_ids, kListBytes);
    if (!hardware) continue;
    const auto compatible = read_property(set, device, DeviceProperty::compatible_ids, kListBytes);
    if (!compatible || compatible->empty() || (*compatible)[0] == u'\0') continue;
    if (!list_has_any(*hardware, kCompositeParentIds) || !multi_string_contains(*compatible, kCompositeCompatibleId)) {
      continue;
    }
    const auto service = read_name(set, device, DeviceProperty::service);
    if (equal_ci(service, kCompositeService)) continue;
    ++report.found;
    if (!equal_ci(service, kReplacedCompositeService)) {
      ++report.unsupported;
      continue;
    }
    if (mode == WinUsbMode::check) {
      ++report.pending;
      continue;
    }
    std::uint32_t r = select_inbox_driver(devices, set, device, u"usb.inf", u"Composite.Dev");
    if (r == 0) r = set.install_device(device);
    if (r == 0) {
      composite_changed = true;
      if (!equal_ci(read_name(set, device, DeviceProperty::service), kCompositeService)) {
        report.error = err::not_ready;
        ++report.pending;
      }
    } else {
      report.error = r;
      ++report.pending;
    }
    set.destroy_driver_list(device);
  }
}

void accessory_phase(WinUsbMode mode, DeviceInfoSet& set, platform::DeviceInstall& devices,
                     AndroidWinUsbReport& report) {
  for (std::size_t device = 0;; ++device) {
    if (const auto r = set.enumerate(device); r != 0) {
      if (r != err::no_more_items) report.error = r;
      return;
    }
    const auto hardware = read_property(set, device, DeviceProperty::hardware_ids, kListBytes);
    if (!hardware || hardware->empty() || (*hardware)[0] == u'\0' || !list_has_any(*hardware, kAccessoryIds)) continue;
    ++report.found;
    const auto compatible = read_property(set, device, DeviceProperty::compatible_ids, kListBytes);
    if (!compatible || compatible->empty() || (*compatible)[0] == u'\0' ||
        !multi_string_contains(*compatible, kAccessoryCompatibleId)) {
      ++report.unsupported;
      continue;
    }
    const auto service = read_name(set, device, DeviceProperty::service);
    const auto status = set.node_status(device);
    if (!status) {
      report.error = err::device_not_connected;
      continue;
    }
    if (!service.empty() && !equal_ci(service, kWinUsbService) && !equal_ci(service, kPortableDeviceService)) {
      ++report.unsupported;  // another driver owns it: preserved
      continue;
    }
    if (interface_ready(set, device, service, *status)) {
      ++report.ready;
      continue;
    }
    if (mode == WinUsbMode::check) {
      ++report.pending;
      continue;
    }
    install_accessory_interface(devices, set, device, report);
  }
}

bool all_ready(const AndroidWinUsbReport& r) {
  return r.error == 0 && r.found != 0 && r.ready == r.found && r.pending == 0 && r.unsupported == 0;
}

struct OutstandingSetup {
  std::mutex mutex;
  std::unique_ptr<platform::ElevatedProcess> process;
};

OutstandingSetup& outstanding() {
  static auto* instance = new OutstandingSetup;  // never destroyed: may be read during exit
  return *instance;
}

}  // namespace

void real_sleep(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

bool is_guid_multi_string(const char16_t* characters, std::size_t length) {
  if (characters == nullptr || length < 2 || characters[length - 1] != u'\0' || characters[length - 2] != u'\0') {
    return false;
  }
  if (characters[0] == u'\0') return length == 2;
  if ((length - 1) % 39 != 0) return false;
  for (std::size_t at = 0; at + 1 < length; at += 39) {
    if (characters[at + 38] != u'\0' || !is_brace_guid(std::u16string_view(characters + at, 38))) return false;
  }
  return true;
}

bool multi_string_contains(std::u16string_view list, std::u16string_view text) {
  return for_each_entry(list, [&](std::u16string_view entry) { return equal_ci(entry, text); });
}

std::uint32_t select_inbox_driver(platform::DeviceInstall& devices, DeviceInfoSet& set, std::size_t device,
                                  std::u16string_view inf, std::u16string_view section) {
  const auto windows = devices.windows_directory();
  if (!windows || windows->size() + inf.size() > kMaxInfPathChars) return err::bad_pathname;
  const auto path = *windows + u"\\INF\\" + std::u16string(inf);
  if (auto r = set.build_driver_list(device, platform::kDiEnumSingleInf | platform::kDiQuietInstall,
                                     platform::kDiFlagsExAllowExcludedDrivers, path);
      r != 0) {
    return r;
  }
  for (std::size_t index = 0;; ++index) {
    auto details = set.driver(device, index);
    if (!details) {
      if (details.error() == err::insufficient_buffer) continue;
      break;
    }
    if (equal_ci(details->section, section) && equal_ci(details->provider, u"Microsoft")) {
      return set.select_driver(device, index);
    }
  }
  return err::not_found;
}

bool device_interface_present(DeviceInfoSet& set, std::size_t device, std::u16string_view guid_list) {
  const auto instance = set.instance_id(device, kInstanceIdChars);
  if (!instance) return false;
  return for_each_entry(guid_list, [&](std::u16string_view entry) {
    if (!is_brace_guid(entry)) return false;
    auto present = set.interfaces(std::u16string(entry), *instance);
    if (!present) return false;
    for (bool active : *present) {
      if (active) return true;
    }
    return false;
  });
}

std::uint32_t setup_android_winusb_pass(WinUsbMode mode, AndroidWinUsbReport& report, bool& composite_changed,
                                        platform::DeviceInstall& devices, const Sleep& sleep) {
  report = {};
  {
    auto set = devices.present_devices();
    if (!set) return report.error = set.error();
    composite_phase(mode, **set, devices, report, composite_changed);
  }
  if (report.error != 0) return report.error;
  if (report.unsupported != 0 || report.pending != 0) return 0;
  if (report.found != 0) sleep(kCompositeSettle);
  report = {};

  auto set = devices.present_devices();
  if (!set) return report.error = set.error();
  accessory_phase(mode, **set, devices, report);
  return report.error;
}

std::uint32_t setup_android_winusb(WinUsbMode mode, AndroidWinUsbReport& report, platform::DeviceInstall& devices,
                                   const Sleep& sleep) {
  bool composite_changed = false;
  std::uint32_t result = setup_android_winusb_pass(mode, report, composite_changed, devices, sleep);
  if (mode == WinUsbMode::check || report.unsupported != 0) return result;
  if (report.error == 0 && report.found != 0 && report.ready == report.found && report.pending == 0) return result;
  const bool keep_looking =
      result == err::not_ready || (composite_changed && (result == 0 || result == err::device_not_connected));
  if (!keep_looking) return result;

  for (int attempt = 0; attempt < kRetries; ++attempt) {
    sleep(kRetrySpacing);
    AndroidWinUsbReport fresh;
    bool changed = false;
    result = setup_android_winusb_pass(WinUsbMode::install, fresh, changed, devices, sleep);
    report = fresh;
    if (all_ready(fresh)) return 0;
    if (fresh.unsupported != 0) return result;
    if (result != 0 && result != err::not_ready && result != err::device_not_connected) return result;
  }
  report.error = result == 0 ? err::not_ready : result;
  return report.error;
}

ElevatedRun relaunch_elevated(const std::string& argument, std::chrono::milliseconds limit) {
  constexpr std::size_t kPathBuffer = 32768;
  const auto executable = platform::executable_path();
  if (!executable || executable->native().size() >= kPathBuffer - 1) {
    return {ElevatedRun::Kind::launch_failed, err::bad_pathname};
  }
  auto process = platform::start_elevated(*executable, argument);
  if (!process) return {ElevatedRun::Kind::launch_failed, process.error()};
  auto ended = (*process)->wait(limit);
  if (!ended) return {ElevatedRun::Kind::wait_failed, ended.error()};
  if (!*ended) {
    // It keeps running elevated; a further setup must not start beside it.
    auto& pending = outstanding();
    std::lock_guard lock(pending.mutex);
    pending.process = std::move(*process);
    return {ElevatedRun::Kind::timed_out, err::timeout};
  }
  return {ElevatedRun::Kind::exited, **ended};
}

ElevatedRun relaunch_elevated_setup_android_usb() { return relaunch_elevated("--setup-android-usb"); }

ElevatedRun relaunch_elevated_setup_windows_components() { return relaunch_elevated("--setup-windows-components"); }

bool elevated_setup_still_running() {
  auto& pending = outstanding();
  std::lock_guard lock(pending.mutex);
  if (!pending.process) return false;
  auto ended = pending.process->wait(std::chrono::milliseconds(0));
  if (ended && !*ended) return true;
  pending.process.reset();
  return false;
}

}  // namespace korvanet::setup
