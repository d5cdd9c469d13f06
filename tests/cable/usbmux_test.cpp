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

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out.append(piece);
  return out;
}

// One cable device whose properties carry `extra` as the value of an extra key.
std::string device_entry(std::uint32_t id, const std::string& serial, const std::string& extra = "<true/>") {
  return "<dict><key>DeviceID</key><integer>" + std::to_string(id) +
         "</integer><key>Properties</key><dict><key>ConnectionType</key><string>USB</string>"
         "<key>SerialNumber</key><string>" +
         serial + "</string><key>Extra</key>" + extra + "</dict></dict>";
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

// A device list nests six levels (plist, dict, array, device, properties, value); the parser builds
// and frees its trees recursively, so deeper replies are refused from their markup before parsing.
TEST(Usbmux, RepliesNestedPastTheLimitAreRefusedBeforeParsing) {
  const std::string too_deep = "usbmuxd reply is nested too deeply";
  const std::string unclear = "usbmuxd device list is not a property list";
  // Levels added under a device's extra key, on top of the five above it.
  const auto nested = [](std::size_t levels) {
    return repeated("<array>", levels - 1) + "<string>x</string>" + repeated("</array>", levels - 1);
  };
  const auto list_of = [](const std::string& devices) {
    return plist_document("<key>DeviceList</key><array>" + devices + "</array>");
  };
  const std::size_t flood = 200000;
  struct Case {
    const char* name;
    std::string xml;
    std::string error;  // empty: the one device is taken
  };
  const std::vector<Case> cases = {
      {"at the limit", list_of(device_entry(1, "U1", nested(kUsbmuxNestingLimit - 5))), ""},
      {"comments, instructions and sections are no levels",
       list_of("<!-- a comment -->" + device_entry(1, "U1", "<string><![CDATA[x]]></string>") + "<?pi x?>"), ""},
      {"one past the limit", list_of(device_entry(1, "U1", nested(kUsbmuxNestingLimit - 4))), too_deep},
      {"200,000 arrays", list_of(repeated("<array>", flood) + repeated("</array>", flood)), too_deep},
      {"200,000 dictionaries", list_of(repeated("<dict><key/>", flood) + "<true/>" + repeated("</dict>", flood)),
       too_deep},
      {"closing tags inside comments", list_of(repeated("<array><!--</a>-->", flood)), unclear},
      {"a quoted '>' ends a tag early", list_of(repeated("<array a=\"/>\">", flood)), unclear},
      {"an attribute ending in a slash", list_of(repeated("<array a=b/>", flood)), unclear},
      {"a tag inside an instruction", list_of(repeated("<?x ><array>?>", flood)), unclear},
      {"a tag inside a tag", list_of(repeated("<array <array>>", flood)), unclear},
      {"an internal document type subset", "<!DOCTYPE plist [ ]>" + list_of(device_entry(1, "U1")), unclear},
      {"a close with nothing open", "</plist>" + list_of(device_entry(1, "U1")), unclear},
  };
  for (const auto& c : cases) {
    ASSERT_LT(c.xml.size(), kUsbmuxReplyLimit) << c.name;
    const auto entries = parse_usbmux_device_list(c.xml);
    const auto outcome = entries ? std::to_string(entries->size()) + " device(s)" : entries.error();
    EXPECT_EQ(outcome, c.error.empty() ? "1 device(s)" : c.error) << c.name;
  }
  // A Connect reply that says 0 is refused all the same when nested too deeply.
  const auto deep_result = plist_document("<key>Number</key><integer>0</integer><key>x</key>" +
                                          repeated("<array>", flood) + repeated("</array>", flood));
  const auto connected = parse_usbmux_connect_reply(deep_result);
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error(), too_deep);
}

TEST(Usbmux, OneListYieldsAtMostTheLimitOfEntries) {
  std::string devices;
  for (std::uint32_t id = 1; id <= 10000; ++id) devices += device_entry(id, "U" + std::to_string(id));
  const auto xml = plist_document("<key>DeviceList</key><array>" + devices + "</array>");
  ASSERT_LT(xml.size(), kUsbmuxReplyLimit);
  const auto entries = parse_usbmux_device_list(xml);
  ASSERT_TRUE(entries) << entries.error();
  ASSERT_EQ(entries->size(), kUsbmuxDeviceListLimit);
  EXPECT_EQ(entries->front().udid, "U1");
  EXPECT_EQ(entries->back().udid, "U" + std::to_string(kUsbmuxDeviceListLimit));
}

}  // namespace
}  // namespace korvanet::cable
