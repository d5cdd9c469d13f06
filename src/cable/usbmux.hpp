// A client of Apple's USB multiplexing service over TCP: every request and reply is a 16-byte
// little-endian header (total length, version 1, type 8 for a property list, tag 0) and one XML
// property list. One connection lists the attached devices; another, given a device and a port,
// becomes the byte stream to that port on the device.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/result.hpp"

namespace korvanet::cable {

inline constexpr std::uint16_t kUsbmuxServicePort = 27015;
inline constexpr std::uint16_t kIosDevicePort = 4179;
inline constexpr std::size_t kUsbmuxHeaderSize = 16;
// The longest reply taken from the service; a device list is a few kilobytes.
inline constexpr std::uint32_t kUsbmuxReplyLimit = 4 * 1024 * 1024;
// The longest Connect reply: a "Result" dictionary is a few hundred bytes.
inline constexpr std::uint32_t kUsbmuxConnectReplyLimit = 4096;
// The deepest element nesting of a reply handed to the property-list parser, which builds and
// frees its trees recursively; a device list is six levels deep.
inline constexpr std::size_t kUsbmuxNestingLimit = 16;
// The most entries taken from one device list.
inline constexpr std::size_t kUsbmuxDeviceListLimit = 64;

enum class UsbmuxConnectionKind { usb, network, other };

struct UsbmuxDeviceEntry {
  std::string udid;  // "SerialNumber"
  std::uint32_t device_id = 0;
  UsbmuxConnectionKind connection = UsbmuxConnectionKind::other;
  std::string connection_detail;  // the network address, or the service's own connection type text
};

// The port as the service wants it: its two bytes swapped (4179 is 21264).
constexpr std::uint16_t usbmux_port_number(std::uint16_t port) {
  return static_cast<std::uint16_t>((port >> 8) | (port << 8));
}

// Header and body of one request.
std::vector<std::uint8_t> usbmux_request(std::string_view plist_xml);
// The XML bodies of the two requests, keys in the service's order.
std::string usbmux_list_devices_plist();
std::string usbmux_connect_plist(std::uint32_t device_id, std::uint16_t port);

// The entries of a device list reply, in its order, at most kUsbmuxDeviceListLimit of them; entries
// without "DeviceID" or "SerialNumber" are left out. Replies nested deeper than kUsbmuxNestingLimit
// (or with markup whose nesting is unclear) are refused before they are parsed, here and below.
Result<std::vector<UsbmuxDeviceEntry>> parse_usbmux_device_list(std::string_view plist_xml);
// Success for "Number" 0; otherwise the display text of the refusal.
Status parse_usbmux_connect_reply(std::string_view plist_xml);

using UsbmuxSocket = boost::asio::ip::tcp::socket;

// A new connection to the service; "device socket io failed" when it cannot be made.
boost::asio::awaitable<Result<UsbmuxSocket>> open_usbmux_connection(boost::asio::ip::tcp::endpoint service);
// The service's device list, on an open connection.
boost::asio::awaitable<Result<std::vector<UsbmuxDeviceEntry>>> list_usbmux_devices(UsbmuxSocket& connection);
// Asks the service to connect `port` on the device; on success the same connection carries the
// device's stream byte for byte.
boost::asio::awaitable<Result<UsbmuxSocket>> connect_usbmux_port(UsbmuxSocket connection, std::uint32_t device_id,
                                                                 std::uint16_t port);

}  // namespace korvanet::cable
