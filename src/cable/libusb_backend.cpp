// The facade over libusb-1.0.
#include <libusb-1.0/libusb.h>

#include <array>
#include <mutex>

#include "cable/usb_device.hpp"

namespace korvanet::cable {

namespace {

class LibusbHandle final : public UsbDeviceHandle {
 public:
  explicit LibusbHandle(libusb_device_handle* handle) : handle_(handle) {}
  ~LibusbHandle() override { libusb_close(handle_); }

  UsbTransfer control_transfer(std::uint8_t request_type, std::uint8_t request, std::uint16_t value,
                               std::uint16_t index, std::span<std::uint8_t> data, unsigned timeout_ms) override {
    const int n = libusb_control_transfer(handle_, request_type, request, value, index, data.data(),
                                          static_cast<std::uint16_t>(data.size()), timeout_ms);
    if (n < 0) return {n, 0};
    return {0, static_cast<std::size_t>(n)};
  }

  UsbTransfer bulk_transfer(std::uint8_t endpoint, std::span<std::uint8_t> data, unsigned timeout_ms) override {
    int moved = 0;
    const int code =
        libusb_bulk_transfer(handle_, endpoint, data.data(), static_cast<int>(data.size()), &moved, timeout_ms);
    return {code, static_cast<std::size_t>(moved < 0 ? 0 : moved)};
  }

  int kernel_driver_active(int interface_number) override {
    return libusb_kernel_driver_active(handle_, interface_number);
  }
  int detach_kernel_driver(int interface_number) override {
    return libusb_detach_kernel_driver(handle_, interface_number);
  }
  int claim_interface(int interface_number) override { return libusb_claim_interface(handle_, interface_number); }
  int release_interface(int interface_number) override { return libusb_release_interface(handle_, interface_number); }

 private:
  libusb_device_handle* handle_;
};

class LibusbDevice final : public UsbDevice {
 public:
  explicit LibusbDevice(libusb_device* device) : device_(libusb_ref_device(device)) {}
  ~LibusbDevice() override { libusb_unref_device(device_); }

  std::uint8_t bus_number() const override { return libusb_get_bus_number(device_); }
  std::uint8_t address() const override { return libusb_get_device_address(device_); }

  std::expected<UsbDeviceDescriptor, int> device_descriptor() override {
    libusb_device_descriptor d{};
    if (const int code = libusb_get_device_descriptor(device_, &d); code < 0) return std::unexpected(code);
    return UsbDeviceDescriptor{d.idVendor, d.idProduct, d.bDeviceClass, d.bNumConfigurations};
  }

  std::expected<UsbConfigInfo, int> config_descriptor(std::uint8_t index) override {
    libusb_config_descriptor* config = nullptr;
    if (const int code = libusb_get_config_descriptor(device_, index, &config); code < 0) return std::unexpected(code);
    if (!config) return std::unexpected(kUsbErrorMalformedDescriptor);
    UsbConfigInfo info;
    for (int i = 0; i < config->bNumInterfaces; ++i) {
      const libusb_interface& interface = config->interface[i];
      UsbInterfaceInfo entry;
      for (int a = 0; a < interface.num_altsetting; ++a) {
        const libusb_interface_descriptor& alt = interface.altsetting[a];
        UsbAltSetting setting{
            alt.bInterfaceNumber, alt.bInterfaceClass, alt.bInterfaceSubClass, alt.bInterfaceProtocol, {}};
        for (int e = 0; e < alt.bNumEndpoints; ++e) {
          setting.endpoints.push_back({alt.endpoint[e].bEndpointAddress, alt.endpoint[e].bmAttributes});
        }
        entry.alt_settings.push_back(std::move(setting));
      }
      info.interfaces.push_back(std::move(entry));
    }
    libusb_free_config_descriptor(config);
    return info;
  }

  std::expected<std::shared_ptr<UsbDeviceHandle>, int> open() override {
    libusb_device_handle* handle = nullptr;
    if (const int code = libusb_open(device_, &handle); code < 0) return std::unexpected(code);
    return std::make_shared<LibusbHandle>(handle);
  }

 private:
  libusb_device* device_;
};

class LibusbHotplug final : public UsbHotplugRegistration {
 public:
  LibusbHotplug(libusb_context* context, std::function<void()> on_event)
      : context_(context), on_event_(std::move(on_event)) {}
  ~LibusbHotplug() override {
    if (registered_) libusb_hotplug_deregister_callback(context_, handle_);
    libusb_exit(context_);
  }

  int register_callback() {
    const int code = libusb_hotplug_register_callback(
        context_,
        static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
        static_cast<libusb_hotplug_flag>(0), LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
        LIBUSB_HOTPLUG_MATCH_ANY, &LibusbHotplug::callback, this, &handle_);
    registered_ = code == LIBUSB_SUCCESS;
    return code;
  }

  int handle_events(std::chrono::milliseconds limit) override {
    timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
    return libusb_handle_events_timeout_completed(context_, &tv, nullptr);
  }

 private:
  // libusb keeps its own reference to the device for the callback's duration.
  static int LIBUSB_CALL callback(libusb_context*, libusb_device*, libusb_hotplug_event, void* self) {
    static_cast<LibusbHotplug*>(self)->on_event_();
    return 0;  // stay registered
  }

  libusb_context* context_;
  std::function<void()> on_event_;
  libusb_hotplug_callback_handle handle_ = 0;
  bool registered_ = false;
};

class Libusb final : public UsbBackend {
 public:
  explicit Libusb(libusb_context* context) : context_(context) {}

  std::expected<UsbDeviceList, int> list_devices() override {
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context_, &list);
    if (count < 0) return std::unexpected(static_cast<int>(count));
    UsbDeviceList devices;
    for (ssize_t i = 0; i < count; ++i) devices.push_back(std::make_shared<LibusbDevice>(list[i]));
    libusb_free_device_list(list, 1);
    return devices;
  }

  bool has_hotplug() override { return libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) != 0; }

  std::expected<std::unique_ptr<UsbHotplugRegistration>, int> register_hotplug(
      std::function<void()> on_event) override {
    libusb_context* context = nullptr;
    if (const int code = libusb_init(&context); code < 0) return std::unexpected(code);
    auto registration = std::make_unique<LibusbHotplug>(context, std::move(on_event));
    if (const int code = registration->register_callback(); code < 0) return std::unexpected(code);
    return registration;
  }

 private:
  libusb_context* context_;  // the process's default context, kept for its whole life
};

}  // namespace

std::shared_ptr<UsbBackend> libusb_backend() {
  static std::once_flag once;
  static std::shared_ptr<UsbBackend> backend;
  std::call_once(once, [] {
    libusb_context* context = nullptr;
    if (libusb_init(&context) == LIBUSB_SUCCESS) backend = std::make_shared<Libusb>(context);
  });
  return backend;
}

std::string usb_error_text(int code) {
  static constexpr std::array<const char*, 12> kTexts = {
      "Input/Output Error",
      "Invalid parameter",
      "Access denied (insufficient permissions)",
      "No such device (it may have been disconnected)",
      "Entity not found",
      "Resource busy",
      "Operation timed out",
      "Overflow",
      "Pipe error",
      "System call interrupted (perhaps due to signal)",
      "Insufficient memory",
      "Operation not supported or unimplemented on this platform",
  };
  if (code == kUsbErrorMalformedDescriptor) return "Malformed descriptor";
  if (code <= -1 && code >= -12) return kTexts[static_cast<std::size_t>(-code - 1)];
  return "Other error";
}

}  // namespace korvanet::cable
