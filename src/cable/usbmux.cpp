#include "cable/usbmux.hpp"

#include <array>
#include <memory>
#include <optional>

#include <plist/plist.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace korvanet::cable {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::uint32_t kUsbmuxVersion = 1;
constexpr std::uint32_t kUsbmuxPlistMessage = 8;
constexpr std::string_view kClientVersion = "Korvanet";

struct PlistFree {
  void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

void put_le32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

std::uint32_t le32(const std::uint8_t* bytes) {
  return std::uint32_t{bytes[0]} | (std::uint32_t{bytes[1]} << 8) | (std::uint32_t{bytes[2]} << 16) |
         (std::uint32_t{bytes[3]} << 24);
}

std::string to_xml(plist_t dict) {
  char* xml = nullptr;
  std::uint32_t length = 0;
  plist_to_xml(dict, &xml, &length);
  std::string out = xml ? std::string(xml, length) : std::string();
  if (xml) plist_to_xml_free(xml);
  return out;
}

enum class Markup { within_limit, too_deep, unclear };

// Whether a quote opened inside a tag is still open at its end (the tag would go on past its '>').
bool quote_left_open(std::string_view tag) {
  char quote = 0;
  for (const char c : tag) {
    if (quote == 0 && (c == '"' || c == '\'')) {
      quote = c;
    } else if (c == quote) {
      quote = 0;
    }
  }
  return quote != 0;
}

// An empty element without attributes ("<array/>", "<true />").
bool plain_empty_element(std::string_view tag) {
  tag.remove_suffix(1);
  while (!tag.empty() && tag.back() == ' ') tag.remove_suffix(1);
  if (tag.empty()) return false;
  for (const char c : tag) {
    const bool name_char = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                           c == '-' || c == '.' || c == ':';
    if (!name_char) return false;
  }
  return true;
}

// The element nesting of an XML document, from its tags alone and before any parser builds it. Every
// '<' starts a tag that ends at the next '>'; where a parser could end it elsewhere (a '<' inside it,
// a quote left open, a comment, instruction or section not closed there) the markup is unclear and
// refused, so the count is never below the depth a parser would build.
Markup scan_nesting(std::string_view xml) {
  std::size_t depth = 0;
  std::size_t pos = 0;
  while ((pos = xml.find('<', pos)) != std::string_view::npos) {
    const std::size_t end = xml.find('>', pos + 1);
    if (end == std::string_view::npos) return Markup::unclear;
    const std::string_view tag = xml.substr(pos + 1, end - pos - 1);
    pos = end + 1;
    if (tag.find('<') != std::string_view::npos) return Markup::unclear;
    if (tag.starts_with("!--")) {
      if (tag.size() < 5 || !tag.ends_with("--")) return Markup::unclear;
    } else if (tag.starts_with("![CDATA[")) {
      if (tag.size() < 10 || !tag.ends_with("]]")) return Markup::unclear;
    } else if (tag.starts_with('?')) {
      if (tag.size() < 2 || !tag.ends_with('?')) return Markup::unclear;
    } else if (tag.starts_with('!')) {
      if (quote_left_open(tag) || tag.find('[') != std::string_view::npos) return Markup::unclear;
    } else if (quote_left_open(tag)) {
      return Markup::unclear;
    } else if (tag.starts_with('/')) {
      if (depth == 0) return Markup::unclear;
      --depth;
    } else if (tag.ends_with('/')) {
      if (!plain_empty_element(tag)) return Markup::unclear;
    } else if (++depth > kUsbmuxNestingLimit) {
      return Markup::too_deep;
    }
  }
  return Markup::within_limit;
}

// The reply's top-level dictionary, or none when the body is no XML property list; `too_deep` tells
// a reply refused for its nesting.
struct ParsedDict {
  PlistPtr root;
  bool too_deep = false;
};

ParsedDict parse_dict(std::string_view xml) {
  if (xml.empty() || xml.size() >= kUsbmuxReplyLimit) return {};
  switch (scan_nesting(xml)) {
    case Markup::too_deep:
      return {nullptr, true};
    case Markup::unclear:
      return {};
    case Markup::within_limit:
      break;
  }
  plist_t root = nullptr;
  plist_from_xml(xml.data(), static_cast<std::uint32_t>(xml.size()), &root);
  PlistPtr owned(root);
  if (!owned || plist_get_node_type(root) != PLIST_DICT) return {};
  return {std::move(owned), false};
}

constexpr std::string_view kTooDeep = "usbmuxd reply is nested too deeply";

std::optional<std::string> string_item(plist_t dict, const char* key) {
  plist_t item = plist_dict_get_item(dict, key);
  if (!item || plist_get_node_type(item) != PLIST_STRING) return std::nullopt;
  std::uint64_t length = 0;
  const char* text = plist_get_string_ptr(item, &length);
  if (!text) return std::nullopt;
  return std::string(text, static_cast<std::size_t>(length));
}

std::optional<std::uint64_t> uint_item(plist_t dict, const char* key) {
  plist_t item = plist_dict_get_item(dict, key);
  if (!item || plist_get_node_type(item) != PLIST_UINT) return std::nullopt;
  std::uint64_t value = 0;
  plist_get_uint_val(item, &value);
  return value;
}

std::string socket_failure(const boost::system::error_code& ec) { return "usbmuxd connection failed: " + ec.message(); }

// The text is taken by value: a coroutine must not hold a view of its caller's temporary.
asio::awaitable<Status> send_request(tcp::socket& connection, std::string plist_xml) {
  const auto request = usbmux_request(plist_xml);
  auto [ec, n] = co_await asio::async_write(connection, asio::buffer(request), kTuple);
  if (ec) co_return fail(socket_failure(ec));
  co_return Status{};
}

// The body of the next reply, of at most `limit` bytes with its header.
asio::awaitable<Result<std::string>> read_reply(tcp::socket& connection, std::uint32_t limit) {
  std::array<std::uint8_t, kUsbmuxHeaderSize> header{};
  auto [ec, n] = co_await asio::async_read(connection, asio::buffer(header), kTuple);
  if (ec) co_return fail(socket_failure(ec));
  const std::uint32_t length = le32(header.data());
  if (length < kUsbmuxHeaderSize || length > limit) co_return fail("usbmuxd reply has an invalid length");
  if (le32(header.data() + 4) != kUsbmuxVersion || le32(header.data() + 8) != kUsbmuxPlistMessage) {
    co_return fail("usbmuxd reply is not a property list message");
  }
  std::string body(length - kUsbmuxHeaderSize, '\0');
  auto [body_ec, got] = co_await asio::async_read(connection, asio::buffer(body), kTuple);
  if (body_ec) co_return fail(socket_failure(body_ec));
  co_return body;
}

}  // namespace

std::vector<std::uint8_t> usbmux_request(std::string_view plist_xml) {
  std::vector<std::uint8_t> out;
  out.reserve(kUsbmuxHeaderSize + plist_xml.size());
  put_le32(out, static_cast<std::uint32_t>(kUsbmuxHeaderSize + plist_xml.size()));
  put_le32(out, kUsbmuxVersion);
  put_le32(out, kUsbmuxPlistMessage);
  put_le32(out, 0);  // tag
  out.insert(out.end(), plist_xml.begin(), plist_xml.end());
  return out;
}

std::string usbmux_list_devices_plist() {
  PlistPtr dict(plist_new_dict());
  plist_dict_set_item(dict.get(), "MessageType", plist_new_string("ListDevices"));
  plist_dict_set_item(dict.get(), "ClientVersionString", plist_new_string(std::string(kClientVersion).c_str()));
  plist_dict_set_item(dict.get(), "kLibUSBMuxVersion", plist_new_uint(3));
  return to_xml(dict.get());
}

std::string usbmux_connect_plist(std::uint32_t device_id, std::uint16_t port) {
  PlistPtr dict(plist_new_dict());
  plist_dict_set_item(dict.get(), "MessageType", plist_new_string("Connect"));
  plist_dict_set_item(dict.get(), "DeviceID", plist_new_uint(device_id));
  plist_dict_set_item(dict.get(), "PortNumber", plist_new_uint(usbmux_port_number(port)));
  return to_xml(dict.get());
}

Result<std::vector<UsbmuxDeviceEntry>> parse_usbmux_device_list(std::string_view plist_xml) {
  const auto parsed = parse_dict(plist_xml);
  if (parsed.too_deep) return fail(std::string(kTooDeep));
  if (!parsed.root) return fail("usbmuxd device list is not a property list");
  plist_t list = plist_dict_get_item(parsed.root.get(), "DeviceList");
  if (!list || plist_get_node_type(list) != PLIST_ARRAY) return fail("usbmuxd reply has no device list");
  std::vector<UsbmuxDeviceEntry> entries;
  const std::uint32_t count = plist_array_get_size(list);
  for (std::uint32_t i = 0; i < count && entries.size() < kUsbmuxDeviceListLimit; ++i) {
    plist_t device = plist_array_get_item(list, i);
    if (!device || plist_get_node_type(device) != PLIST_DICT) continue;
    const auto id = uint_item(device, "DeviceID");
    plist_t properties = plist_dict_get_item(device, "Properties");
    if (!id || *id > UINT32_MAX || !properties || plist_get_node_type(properties) != PLIST_DICT) continue;
    auto udid = string_item(properties, "SerialNumber");
    if (!udid) continue;
    UsbmuxDeviceEntry entry{std::move(*udid), static_cast<std::uint32_t>(*id), UsbmuxConnectionKind::other, {}};
    const auto type = string_item(properties, "ConnectionType").value_or("");
    if (type == "USB") {
      entry.connection = UsbmuxConnectionKind::usb;
    } else if (type == "Network") {
      entry.connection = UsbmuxConnectionKind::network;
      entry.connection_detail = string_item(properties, "NetworkAddress").value_or("");
    } else {
      entry.connection_detail = type;
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

Status parse_usbmux_connect_reply(std::string_view plist_xml) {
  const auto parsed = parse_dict(plist_xml);
  if (parsed.too_deep) return fail(std::string(kTooDeep));
  const auto number = parsed.root ? uint_item(parsed.root.get(), "Number") : std::nullopt;
  if (!number) return fail("unexpected response from device: missing Number field in usbmuxd connect response");
  switch (*number) {
    case 0:
      return {};
    case 1:
      return fail("bad command");
    case 2:
      return fail("bad device");
    case 3:
      return fail("device refused connection");
    case 6:
      return fail("usb bad version");
    default:
      return fail("unexpected response from device: unknown usbmuxd connect error code");
  }
}

asio::awaitable<Result<tcp::socket>> open_usbmux_connection(tcp::endpoint service) {
  tcp::socket connection(co_await asio::this_coro::executor);
  auto [ec] = co_await connection.async_connect(service, kTuple);
  if (ec) co_return fail("device socket io failed");
  co_return std::move(connection);
}

asio::awaitable<Result<std::vector<UsbmuxDeviceEntry>>> list_usbmux_devices(tcp::socket& connection) {
  auto sending = send_request(connection, usbmux_list_devices_plist());
  if (auto sent = co_await std::move(sending); !sent) co_return fail(sent.error());
  auto reading = read_reply(connection, kUsbmuxReplyLimit);
  auto reply = co_await std::move(reading);
  if (!reply) co_return fail(reply.error());
  co_return parse_usbmux_device_list(*reply);
}

asio::awaitable<Result<tcp::socket>> connect_usbmux_port(tcp::socket connection, std::uint32_t device_id,
                                                         std::uint16_t port) {
  auto sending = send_request(connection, usbmux_connect_plist(device_id, port));
  if (auto sent = co_await std::move(sending); !sent) co_return fail(sent.error());
  auto reading = read_reply(connection, kUsbmuxConnectReplyLimit);
  auto reply = co_await std::move(reading);
  if (!reply) co_return fail(reply.error());
  if (auto accepted = parse_usbmux_connect_reply(*reply); !accepted) co_return fail(accepted.error());
  co_return std::move(connection);
}

}  // namespace korvanet::cable
