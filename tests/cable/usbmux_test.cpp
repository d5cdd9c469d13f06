#include "cable/usbmux.hpp"

#include <plist/plist.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace korvanet::cable {
namespace {

std::string plist_document(const std::string& dict_body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\"><dict>" +
         dict_body + "</dict></plist>\n";
}

// The keys of a request's dictionary in their order, with each value as text.
std::vector<std::pair<std::string, std::string>> keys_of(const std::string& xml) {
  plist_t root = nullptr;
  plist_from_xml(xml.data(), static_cast<std::uint32_t>(xml.size()), &root);
  std::vector<std::pair<std::string, std::string>> out;
  if (!root) return out;
  plist_dict_iter it = nullptr;
  plist_dict_new_iter(root, &it);
  for (;;) {
    char* key = nullptr;
    plist_t value = nullptr;
    plist_dict_next_item(root, it, &key, &value);
    if (!key) break;
    std::string text;
    if (plist_get_node_type(value) == PLIST_STRING) {
      char* s = nullptr;
      plist_get_string_val(value, &s);
      text = s;
      free(s);
    } else if (plist_get_node_type(value) == PLIST_UINT) {
      std::uint64_t n = 0;
      plist_get_uint_val(value, &n);
      text = std::to_string(n);
    }
    out.emplace_back(key, text);
    free(key);
  }
  free(it);
  plist_free(root);
  return out;
}

TEST(Usbmux, RequestHeaderIsLittleEndianWithVersion1Type8Tag0) {
  const auto request = usbmux_request("abc");
  const std::vector<std::uint8_t> header(request.begin(), request.begin() + 16);
  EXPECT_EQ(header, (std::vector<std::uint8_t>{19, 0, 0, 0, 1, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(std::string(request.begin() + 16, request.end()), "abc");
}

TEST(Usbmux, RequestsCarryTheirKeysInOrderAndThePortSwapped) {
  EXPECT_EQ(usbmux_port_number(4179), 21264);
  using Keys = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(keys_of(usbmux_connect_plist(7, 4179)),
            (Keys{{"MessageType", "Connect"}, {"DeviceID", "7"}, {"PortNumber", "21264"}}));
  const auto list = keys_of(usbmux_list_devices_plist());
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], (std::pair<std::string, std::string>{"MessageType", "ListDevices"}));
  EXPECT_EQ(list[1].first, "ClientVersionString");
  EXPECT_EQ(list[2], (std::pair<std::string, std::string>{"kLibUSBMuxVersion", "3"}));
}

TEST(Usbmux, DeviceListKeepsOrderAndConnectionTypes) {
  const auto xml = plist_document(
      "<key>DeviceList</key><array>"
      "<dict><key>DeviceID</key><integer>3</integer><key>MessageType</key><string>Attached</string>"
      "<key>Properties</key><dict><key>ConnectionType</key><string>USB</string><key>SerialNumber</key>"
      "<string>U1</string><key>USBSerialNumber</key><data>AAEC</data></dict></dict>"
      "<dict><key>DeviceID</key><integer>4</integer><key>Properties</key><dict><key>ConnectionType</key>"
      "<string>Network</string><key>NetworkAddress</key><string>10.0.0.9</string><key>SerialNumber</key>"
      "<string>N1</string></dict></dict>"
      "<dict><key>DeviceID</key><integer>5</integer><key>Properties</key><dict><key>ConnectionType</key>"
      "<string>Bluetooth</string><key>SerialNumber</key><string>B&amp;1</string></dict></dict>"
      "<dict><key>DeviceID</key><integer>6</integer><key>Properties</key><dict></dict></dict>"
      "<string>not a device</string>"
      "</array>");
  const auto entries = parse_usbmux_device_list(xml);
  ASSERT_TRUE(entries) << entries.error();
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].udid, "U1");
  EXPECT_EQ((*entries)[0].device_id, 3u);
  EXPECT_EQ((*entries)[0].connection, UsbmuxConnectionKind::usb);
  EXPECT_EQ((*entries)[1].connection, UsbmuxConnectionKind::network);
  EXPECT_EQ((*entries)[1].connection_detail, "10.0.0.9");
  EXPECT_EQ((*entries)[2].connection, UsbmuxConnectionKind::other);
  EXPECT_EQ((*entries)[2].connection_detail, "Bluetooth");
  EXPECT_EQ((*entries)[2].udid, "B&1");

  EXPECT_TRUE(parse_usbmux_device_list(plist_document("<key>DeviceList</key><array/>"))->empty());
  EXPECT_FALSE(parse_usbmux_device_list(plist_document("<key>Number</key><integer>1</integer>")));
  EXPECT_FALSE(parse_usbmux_device_list("not a property list"));
}

TEST(Usbmux, ConnectReplyCodes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<key>Number</key><integer>1</integer>", "bad command"},
      {"<key>Number</key><integer>2</integer>", "bad device"},
      {"<key>Number</key><integer>3</integer>", "device refused connection"},
      {"<key>Number</key><integer>6</integer>", "usb bad version"},
      {"<key>Number</key><integer>4</integer>", "unexpected response from device: unknown usbmuxd connect error code"},
      {"<key>Number</key><integer>-1</integer>", "unexpected response from device: unknown usbmuxd connect error code"},
      {"<key>MessageType</key><string>Result</string>",
       "unexpected response from device: missing Number field in usbmuxd connect response"},
      {"<key>Number</key><string>0</string>",
       "unexpected response from device: missing Number field in usbmuxd connect response"},
  };
  for (const auto& [body, text] : cases) {
    const auto reply = parse_usbmux_connect_reply(plist_document(body));
    ASSERT_FALSE(reply) << body;
    EXPECT_EQ(reply.error(), text) << body;
  }
  EXPECT_TRUE(parse_usbmux_connect_reply(
      plist_document("<key>MessageType</key><string>Result</string><key>Number</key><integer>0</integer>")));
  EXPECT_FALSE(parse_usbmux_connect_reply("garbage"));
}

}  // namespace
}  // namespace korvanet::cable
