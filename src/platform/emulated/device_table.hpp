// The emulated device tables behind the device installation interfaces (see device_install.cpp for
// the form of a device). A table lives in memory; `persist` is given the whole table after each
// change and `reload`, when set, gives the current table before each enumeration (none: unchanged).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/device_install.hpp"

namespace korvanet::platform::emulated {

class DeviceTable final : public DeviceInstall {
 public:
  using Persist = std::function<void(const nlohmann::json&)>;
  using Reload = std::function<std::optional<nlohmann::json>()>;

  explicit DeviceTable(nlohmann::json devices, Persist persist = {}, Reload reload = {});

  WinResult<std::unique_ptr<DeviceInfoSet>> present_devices() override;
  WinResult<std::u16string> windows_directory() override;

  // Enumeration ends with `code` in place of "no more items"; with `whole_set` the set itself fails.
  void set_enumeration_error(std::uint32_t code, bool whole_set) {
    enumeration_error_ = code;
    fail_whole_set_ = whole_set;
  }
  void set_windows_directory(std::optional<std::string> dir) { windows_directory_ = std::move(dir); }

  nlohmann::json snapshot() const;

  // For the device sets: a device that has appeared, and one change of a device, journaled as
  // `effect` with the fields `edit` adds; device_not_connected when it is gone.
  void add(nlohmann::json device);
  std::uint32_t change(const std::string& instance, const char* effect,
                       const std::function<std::uint32_t(nlohmann::json&, nlohmann::json&)>& edit);
  template <class Read>
  auto with_device(const std::string& instance, Read read)
      -> std::optional<decltype(read(std::declval<nlohmann::json&>()))> {
    std::lock_guard lock(mutex_);
    nlohmann::json* device = find(instance);
    if (device == nullptr) return std::nullopt;
    return read(*device);
  }

 private:
  nlohmann::json* find(const std::string& instance);

  mutable std::mutex mutex_;
  nlohmann::json devices_;
  Persist persist_;
  Reload reload_;
  std::uint32_t enumeration_error_ = 0;
  bool fail_whole_set_ = false;
  std::optional<std::string> windows_directory_ = std::string("C:\\Windows");
};

}  // namespace korvanet::platform::emulated
