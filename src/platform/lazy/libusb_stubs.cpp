// libusb (and the udev library it brings), opened when the Android cable watcher first asks for USB.
#include <libusb-1.0/libusb.h>

#include "platform/lazy/lazy_library.hpp"

namespace {
korvanet::platform::lazy::LazyLibrary usb(KORVANET_LIBUSB_SONAME);
}  // namespace

// Without the library no context opens (libusb_init fails), so no device or handle ever exists.
extern "C" {

int libusb_init(libusb_context** context) {
  KORVANET_LAZY_CALL(usb, libusb_init, LIBUSB_ERROR_NOT_SUPPORTED, (context));
}
void libusb_exit(libusb_context* context) { KORVANET_LAZY_CALL(usb, libusb_exit, void(), (context)); }
int libusb_has_capability(uint32_t capability) { KORVANET_LAZY_CALL(usb, libusb_has_capability, 0, (capability)); }
ssize_t libusb_get_device_list(libusb_context* context, libusb_device*** list) {
  KORVANET_LAZY_CALL(usb, libusb_get_device_list, LIBUSB_ERROR_NOT_SUPPORTED, (context, list));
}
void libusb_free_device_list(libusb_device** list, int unref_devices) {
  KORVANET_LAZY_CALL(usb, libusb_free_device_list, void(), (list, unref_devices));
}
libusb_device* libusb_ref_device(libusb_device* device) {
  KORVANET_LAZY_CALL(usb, libusb_ref_device, nullptr, (device));
}
void libusb_unref_device(libusb_device* device) { KORVANET_LAZY_CALL(usb, libusb_unref_device, void(), (device)); }
uint8_t libusb_get_bus_number(libusb_device* device) { KORVANET_LAZY_CALL(usb, libusb_get_bus_number, 0, (device)); }
uint8_t libusb_get_device_address(libusb_device* device) {
  KORVANET_LAZY_CALL(usb, libusb_get_device_address, 0, (device));
}
int libusb_get_device_descriptor(libusb_device* device, struct libusb_device_descriptor* descriptor) {
  KORVANET_LAZY_CALL(usb, libusb_get_device_descriptor, LIBUSB_ERROR_NOT_SUPPORTED, (device, descriptor));
}
int libusb_get_config_descriptor(libusb_device* device, uint8_t index, struct libusb_config_descriptor** config) {
  KORVANET_LAZY_CALL(usb, libusb_get_config_descriptor, LIBUSB_ERROR_NOT_SUPPORTED, (device, index, config));
}
void libusb_free_config_descriptor(struct libusb_config_descriptor* config) {
  KORVANET_LAZY_CALL(usb, libusb_free_config_descriptor, void(), (config));
}
int libusb_open(libusb_device* device, libusb_device_handle** handle) {
  KORVANET_LAZY_CALL(usb, libusb_open, LIBUSB_ERROR_NOT_SUPPORTED, (device, handle));
}
void libusb_close(libusb_device_handle* handle) { KORVANET_LAZY_CALL(usb, libusb_close, void(), (handle)); }
int libusb_control_transfer(libusb_device_handle* handle, uint8_t request_type, uint8_t request, uint16_t value,
                            uint16_t index, unsigned char* data, uint16_t length, unsigned int timeout) {
  KORVANET_LAZY_CALL(usb, libusb_control_transfer, LIBUSB_ERROR_NOT_SUPPORTED,
                     (handle, request_type, request, value, index, data, length, timeout));
}
int libusb_bulk_transfer(libusb_device_handle* handle, unsigned char endpoint, unsigned char* data, int length,
                         int* moved, unsigned int timeout) {
  KORVANET_LAZY_CALL(usb, libusb_bulk_transfer, LIBUSB_ERROR_NOT_SUPPORTED,
                     (handle, endpoint, data, length, moved, timeout));
}
int libusb_kernel_driver_active(libusb_device_handle* handle, int interface_number) {
  KORVANET_LAZY_CALL(usb, libusb_kernel_driver_active, LIBUSB_ERROR_NOT_SUPPORTED, (handle, interface_number));
}
int libusb_detach_kernel_driver(libusb_device_handle* handle, int interface_number) {
  KORVANET_LAZY_CALL(usb, libusb_detach_kernel_driver, LIBUSB_ERROR_NOT_SUPPORTED, (handle, interface_number));
}
int libusb_claim_interface(libusb_device_handle* handle, int interface_number) {
  KORVANET_LAZY_CALL(usb, libusb_claim_interface, LIBUSB_ERROR_NOT_SUPPORTED, (handle, interface_number));
}
int libusb_release_interface(libusb_device_handle* handle, int interface_number) {
  KORVANET_LAZY_CALL(usb, libusb_release_interface, LIBUSB_ERROR_NOT_SUPPORTED, (handle, interface_number));
}
int libusb_handle_events_timeout_completed(libusb_context* context, struct timeval* limit, int* completed) {
  KORVANET_LAZY_CALL(usb, libusb_handle_events_timeout_completed, LIBUSB_ERROR_NOT_SUPPORTED,
                     (context, limit, completed));
}
int libusb_hotplug_register_callback(libusb_context* context, int events, int flags, int vendor_id, int product_id,
                                     int device_class, libusb_hotplug_callback_fn callback, void* user_data,
                                     libusb_hotplug_callback_handle* handle) {
  KORVANET_LAZY_CALL(usb, libusb_hotplug_register_callback, LIBUSB_ERROR_NOT_SUPPORTED,
                     (context, events, flags, vendor_id, product_id, device_class, callback, user_data, handle));
}
void libusb_hotplug_deregister_callback(libusb_context* context, libusb_hotplug_callback_handle handle) {
  KORVANET_LAZY_CALL(usb, libusb_hotplug_deregister_callback, void(), (context, handle));
}

}  // extern "C"
