// The USB operations of the Android accessory path, as a small facade over libusb: the device
// list with descriptors, opening a device, control and bulk transfers, claiming an interface and
// hot-plug notification. Results carry libusb's own result codes, so the error texts are the same
// whichever implementation answers; tests drive the path with a scripted implementation.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace korvanet::cable {

// libusb's result codes that the path tells apart, and one of our own for a descriptor that does
// not read.
inline constexpr int kUsbErrorIo = -1;
inline constexpr int kUsbErrorNoDevice = -4;
inline constexpr int kUsbErrorTimeout = -7;
inline constexpr int kUsbErrorPipe = -9;
inline constexpr int kUsbErrorInterrupted = -10;
inline constexpr int kUsbErrorMalformedDescriptor = 1000;

// The display text of a result code.
std::string usb_error_text(int code);

struct UsbEndpointInfo {
  std::uint8_t address = 0;  // bit 7 set: IN
  std::uint8_t attributes = 0;
};

struct UsbAltSetting {
  std::uint8_t interface_number = 0;
  std::uint8_t interface_class = 0;
  std::uint8_t interface_subclass = 0;
  std::uint8_t interface_protocol = 0;
  std::vector<UsbEndpointInfo> endpoints;
};

struct UsbInterfaceInfo {
  std::vector<UsbAltSetting> alt_settings;
};

struct UsbConfigInfo {
  std::vector<UsbInterfaceInfo> interfaces;
};

struct UsbDeviceDescriptor {
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::uint8_t device_class = 0;
  std::uint8_t configurations = 0;
};

// How much a transfer moved, and its result code (0 for success).
struct UsbTransfer {
  int code = 0;
  std::size_t transferred = 0;
};

// An opened device; closed when the last reference goes. The reader and the writer of one
// accessory use it at the same time, each on its own endpoint.
class UsbDeviceHandle {
 public:
  virtual ~UsbDeviceHandle() = default;
  virtual UsbTransfer control_transfer(std::uint8_t request_type, std::uint8_t request, std::uint16_t value,
                                       std::uint16_t index, std::span<std::uint8_t> data, unsigned timeout_ms) = 0;
  // Reads into or writes from `data` by the endpoint's direction.
  virtual UsbTransfer bulk_transfer(std::uint8_t endpoint, std::span<std::uint8_t> data, unsigned timeout_ms) = 0;
  // 1 when a kernel driver holds the interface, 0 when none does, a result code otherwise.
  virtual int kernel_driver_active(int interface_number) = 0;
  virtual int detach_kernel_driver(int interface_number) = 0;
  virtual int claim_interface(int interface_number) = 0;
  virtual int release_interface(int interface_number) = 0;
};

class UsbDevice {
 public:
  virtual ~UsbDevice() = default;
  virtual std::uint8_t bus_number() const = 0;
  virtual std::uint8_t address() const = 0;
  virtual std::expected<UsbDeviceDescriptor, int> device_descriptor() = 0;
  virtual std::expected<UsbConfigInfo, int> config_descriptor(std::uint8_t index) = 0;
  virtual std::expected<std::shared_ptr<UsbDeviceHandle>, int> open() = 0;
};

using UsbDeviceList = std::vector<std::shared_ptr<UsbDevice>>;

// A registered hot-plug callback on a context of its own.
class UsbHotplugRegistration {
 public:
  virtual ~UsbHotplugRegistration() = default;
  // Handles the context's events for up to `limit` (less after an event); a result code.
  virtual int handle_events(std::chrono::milliseconds limit) = 0;
};

class UsbBackend {
 public:
  virtual ~UsbBackend() = default;
  // The devices attached now (the default context's list).
  virtual std::expected<UsbDeviceList, int> list_devices() = 0;
  virtual bool has_hotplug() = 0;
  // A new context with a callback for every arrival and departure (no enumeration of present
  // devices, no filter); `on_event` runs inside handle_events.
  virtual std::expected<std::unique_ptr<UsbHotplugRegistration>, int> register_hotplug(
      std::function<void()> on_event) = 0;
};

// libusb itself; its default context is made on first use. Null when libusb cannot initialise.
std::shared_ptr<UsbBackend> libusb_backend();

}  // namespace korvanet::cable
