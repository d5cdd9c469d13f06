// The system's device installation interfaces, at the level the accessory driver setup needs: the
// set of present devices, their registry properties, node status, driver lists and the class
// installer, each device's hardware registry key and its device interfaces. Every call answers a
// Windows error code (0 for success) or the value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvanet::platform {

template <class T>
using WinResult = std::expected<T, std::uint32_t>;

namespace win_error {
inline constexpr std::uint32_t file_not_found = 2;
inline constexpr std::uint32_t invalid_data = 13;
inline constexpr std::uint32_t not_ready = 21;
inline constexpr std::uint32_t gen_failure = 31;
inline constexpr std::uint32_t insufficient_buffer = 122;
inline constexpr std::uint32_t bad_pathname = 161;
inline constexpr std::uint32_t more_data = 234;
inline constexpr std::uint32_t no_more_items = 259;
inline constexpr std::uint32_t device_not_connected = 1167;
inline constexpr std::uint32_t not_found = 1168;
inline constexpr std::uint32_t cancelled = 1223;
inline constexpr std::uint32_t timeout = 1460;
}  // namespace win_error

inline constexpr std::uint32_t kRegMultiSz = 7;

enum class DeviceProperty { hardware_ids, compatible_ids, service, class_guid };

struct NodeStatus {
  std::uint32_t status = 0;
  std::uint32_t problem = 0;
};

struct DriverDetails {
  std::u16string section;
  std::u16string provider;
};

struct RegistryData {
  std::uint32_t type = 0;
  std::vector<std::uint8_t> bytes;
};

// One device's hardware key, open until destroyed.
class DeviceKey {
 public:
  virtual ~DeviceKey() = default;
  // The value's type and bytes; file_not_found when absent, more_data when longer than `max_bytes`.
  virtual WinResult<RegistryData> read(const std::u16string& name, std::size_t max_bytes) = 0;
  virtual std::uint32_t write(const std::u16string& name, const RegistryData& data) = 0;
  virtual std::uint32_t remove(const std::u16string& name) = 0;
};

// A snapshot of the present devices of all classes; devices are addressed by their index in it.
class DeviceInfoSet {
 public:
  virtual ~DeviceInfoSet() = default;
  // 0 while `index` names a device, no_more_items after the last, or the enumeration's error.
  virtual std::uint32_t enumerate(std::size_t index) = 0;
  // The property as UTF-16 units (a list ends in two NULs); insufficient_buffer when it does not fit
  // in `max_bytes`, invalid_data when the device has none.
  virtual WinResult<std::u16string> property(std::size_t device, DeviceProperty which, std::size_t max_bytes) = 0;
  // Sets the setup class GUID property, or clears it with none.
  virtual std::uint32_t set_class_guid(std::size_t device, const std::optional<std::u16string>& guid) = 0;
  virtual WinResult<NodeStatus> node_status(std::size_t device) = 0;
  // Stores the install parameters (flags added to the device's own) and builds the class driver
  // list from the driver path.
  virtual std::uint32_t build_driver_list(std::size_t device, std::uint32_t flags, std::uint32_t flags_ex,
                                          const std::u16string& driver_path) = 0;
  // The driver at `index` of the built list; no_more_items after the last.
  virtual WinResult<DriverDetails> driver(std::size_t device, std::size_t index) = 0;
  virtual std::uint32_t select_driver(std::size_t device, std::size_t index) = 0;
  virtual void destroy_driver_list(std::size_t device) = 0;
  // The class installer's install-device action with the selected driver.
  virtual std::uint32_t install_device(std::size_t device) = 0;
  virtual WinResult<std::unique_ptr<DeviceKey>> hardware_key(std::size_t device, bool create) = 0;
  virtual WinResult<std::u16string> instance_id(std::size_t device, std::size_t max_chars) = 0;
  // Whether each present interface of `guid` on the device with that instance id is active.
  virtual WinResult<std::vector<bool>> interfaces(const std::u16string& guid, const std::u16string& instance_id) = 0;
};

class DeviceInstall {
 public:
  virtual ~DeviceInstall() = default;
  virtual WinResult<std::unique_ptr<DeviceInfoSet>> present_devices() = 0;
  virtual WinResult<std::u16string> windows_directory() = 0;
};

inline constexpr std::uint32_t kDiEnumSingleInf = 0x00010000;
inline constexpr std::uint32_t kDiQuietInstall = 0x00800000;
inline constexpr std::uint32_t kDiFlagsExAllowExcludedDrivers = 0x00000800;

// The desktop's device installation interfaces.
DeviceInstall& device_install();

}  // namespace korvanet::platform
