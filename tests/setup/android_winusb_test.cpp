#include "setup/android_winusb.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "platform/emulated/device_table.hpp"

namespace korvanet::setup {
namespace {

using nlohmann::json;
using platform::emulated::DeviceTable;

constexpr const char* kInterfaceGuid = "{9CA719A3-4C81-4CEE-9180-49FA2859440F}";
constexpr const char* kOtherGuid = "{11111111-2222-3333-4444-555555555555}";
constexpr const char* kUsbClass = "{88BAE032-5A81-49F0-BC3D-A4FF138216D6}";

json accessory(const std::string& id, json fields = json::object()) {
  json device = {{"instanceId", id},
                 {"hardwareIds", {"USB\\VID_18D1&PID_2D01&MI_00", "USB\\VID_18D1&PID_2D01"}},
                 {"compatibleIds", {"USB\\Class_FF&SubClass_FF&Prot_00", "USB\\Class_FF"}}};
  device.update(fields);
  return device;
}

json ready_accessory(const std::string& id) {
  return accessory(id, {{"service", "WinUSB"},
                        {"hardwareKey", {{"DeviceInterfaceGUIDs", {{"type", 7}, {"strings", {kInterfaceGuid}}}}}},
                        {"interfaces", {{{"guid", kInterfaceGuid}, {"active", true}}}}});
}

json composite(const std::string& id, const std::string& service, json reveals = json::array()) {
  return {{"instanceId", id},
          {"hardwareIds", {"USB\\VID_18D1&PID_2D01&REV_0100", "USB\\VID_18D1&PID_2D01"}},
          {"compatibleIds", {"USB\\COMPOSITE"}},
          {"service", service},
          {"revealsOnRebind", reveals}};
}

// What an install may change: the setup class, the driver and the interface GUID list.
json essentials(const json& device) {
  const auto key = device.value("hardwareKey", json::object());
  return {device.value("classGuid", json()), device.value("service", json()),
          key.value("DeviceInterfaceGUIDs", json())};
}

struct Run {
  std::uint32_t result;
  AndroidWinUsbReport report;
  json table;
  std::vector<std::chrono::milliseconds> sleeps;
};

Run run(json devices, WinUsbMode mode) {
  DeviceTable table(std::move(devices));
  Run out{};
  const Sleep sleep = [&](std::chrono::milliseconds d) { out.sleeps.push_back(d); };
  out.result = setup_android_winusb(mode, out.report, table, sleep);
  out.table = table.snapshot();
  return out;
}

TEST(AndroidWinUsb, GuidListsMustFillTheValueExactly) {
  const std::u16string guid = u"{9CA719A3-4C81-4cee-9180-49FA2859440F}";
  const struct {
    std::u16string value;
    bool valid;
  } cases[] = {
      {std::u16string(2, u'\0'), true},
      {std::u16string(1, u'\0'), false},
      {std::u16string(3, u'\0'), false},
      {guid + u'\0' + u'\0', true},
      {guid + u'\0' + guid + u'\0' + u'\0', true},
      {guid + u'\0', false},                                // no final NUL
      {guid + u'\0' + u'\0' + u'\0', false},                // longer than its entries
      {guid.substr(0, 36) + u"}}" + u'\0' + u'\0', false},  // 38 characters, a brace for a digit
      {u"{9CA719A3-4C81-4CEE-9180_49FA2859440F}" + std::u16string(2, u'\0'), false},
      {u"{9CA719A3-4C81-4CEE-9180-49FA2859440G}" + std::u16string(2, u'\0'), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_guid_multi_string(c.value.data(), c.value.size()), c.valid) << c.value.size();
  }
  const std::u16string nul(1, u'\0');
  EXPECT_TRUE(multi_string_contains(u"a" + nul + u"usb\\composite" + nul + nul, u"USB\\COMPOSITE"));
  EXPECT_FALSE(multi_string_contains(u"usb\\composite2" + nul + nul, u"USB\\COMPOSITE"));
}

TEST(AndroidWinUsb, NothingAttachedIsAnEmptyReport) {
  for (auto mode : {WinUsbMode::check, WinUsbMode::install}) {
    auto r = run(json::array(), mode);
    EXPECT_EQ(r.result, 0u);
    EXPECT_EQ(r.report, AndroidWinUsbReport{});
    EXPECT_TRUE(r.sleeps.empty());
  }
}

TEST(AndroidWinUsb, AReadyInterfaceIsLeftAlone) {
  for (auto mode : {WinUsbMode::check, WinUsbMode::install}) {
    const json devices = {ready_accessory("a")};
    auto r = run(devices, mode);
    EXPECT_EQ(r.result, 0u);
    EXPECT_EQ(r.report, (AndroidWinUsbReport{1, 1, 0, 0, 0}));
    EXPECT_EQ(r.table, devices);
  }
}

TEST(AndroidWinUsb, CheckModeCountsWhatNeedsTheDriverAndChangesNothing) {
  const json devices = {accessory("mtp", {{"service", "WUDFWpdMtp"}}), accessory("bare"),
                        accessory("other", {{"service", "VendorUsb"}}),
                        accessory("odd", {{"compatibleIds", {"USB\\Class_08"}}})};
  auto r = run(devices, WinUsbMode::check);
  EXPECT_EQ(r.result, 0u);
  EXPECT_EQ(r.report, (AndroidWinUsbReport{4, 0, 2, 2, 0}));
  EXPECT_EQ(r.table, devices);
}

TEST(AndroidWinUsb, InstallMovesAPortableDeviceInterfaceToWinUsbKeepingOtherGuids) {
  auto device =
      accessory("mtp", {{"service", "WUDFWpdMtp"},
                        {"hardwareKey", {{"DeviceInterfaceGUIDs", {{"type", 7}, {"strings", {kOtherGuid}}}}}}});
  auto r = run({device}, WinUsbMode::install);
  EXPECT_EQ(r.result, 0u);
  EXPECT_EQ(r.report, (AndroidWinUsbReport{1, 1, 0, 0, 0}));
  const auto& after = r.table[0];
  EXPECT_EQ(after["service"], "WinUSB");
  EXPECT_EQ(after["classGuid"], kUsbClass);
  EXPECT_EQ(after["hardwareKey"]["DeviceInterfaceGUIDs"]["strings"], json({kOtherGuid, kInterfaceGuid}));
}

TEST(AndroidWinUsb, AnotherDriverStopsTheInstallAtOnce) {
  const json devices = {accessory("other", {{"service", "VendorUsb"}}), accessory("bare")};
  auto r = run(devices, WinUsbMode::install);
  EXPECT_EQ(r.report.unsupported, 1u);
  // The bare interface beside it is still installed in that pass, but no retry follows.
  EXPECT_EQ(r.table[0], devices[0]);
  EXPECT_TRUE(r.sleeps.empty());
}

TEST(AndroidWinUsb, AFailedInstallIsRolledBack) {
  const struct {
    const char* name;
    json fields;
    std::uint32_t error;
  } cases[] = {
      {"install refused", {{"installError", 87}, {"classGuid", "{36FC9E60-C465-11CF-8056-444553540000}"}}, 87},
      {"install refused, no class", {{"installError", 5}}, 5},
      {"value of the wrong type",
       {{"hardwareKey", {{"DeviceInterfaceGUIDs", {{"type", 1}, {"hex", "41000000"}}}}}},
       13},
      {"odd length", {{"hardwareKey", {{"DeviceInterfaceGUIDs", {{"type", 7}, {"hex", "410000"}}}}}}, 13},
      {"malformed entry", {{"hardwareKey", {{"DeviceInterfaceGUIDs", {{"type", 7}, {"strings", {"{nope}"}}}}}}}, 13},
      {"no Microsoft driver", {{"drivers", {{"winusb.inf", {{{"section", "WINUSB"}, {"provider", "Vendor"}}}}}}}, 1168},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json device = accessory("a", c.fields);
    auto r = run({device}, WinUsbMode::install);
    EXPECT_EQ(r.result, c.error);
    EXPECT_EQ(r.report, (AndroidWinUsbReport{1, 0, 1, 0, c.error}));
    EXPECT_EQ(essentials(r.table[0]), essentials(device));
    EXPECT_TRUE(r.sleeps.empty());
  }
}

TEST(AndroidWinUsb, ARebuiltCompositeParentRevealsItsInterfaceLater) {
  auto r =
      run({composite("parent", "dg_ssudbus", {accessory("child", {{"service", "WUDFWpdMtp"}})})}, WinUsbMode::install);
  EXPECT_EQ(r.result, 0u);
  EXPECT_EQ(r.report, (AndroidWinUsbReport{1, 1, 0, 0, 0}));
  EXPECT_EQ(r.table[0]["service"], "usbccgp");
  EXPECT_EQ(r.table[1]["service"], "WinUSB");
  ASSERT_FALSE(r.sleeps.empty());
  EXPECT_EQ(r.sleeps[0], std::chrono::milliseconds(500));
}

TEST(AndroidWinUsb, ACompositeParentStillOnItsVendorDriverIsPending) {
  auto device = composite("parent", "dg_ssudbus");
  device["installKeepsService"] = true;
  auto r = run({device}, WinUsbMode::install);
  // Each of the 151 passes rebinds and re-checks; the retries give up with "not ready".
  EXPECT_EQ(r.result, 21u);
  EXPECT_EQ(r.report, (AndroidWinUsbReport{1, 0, 1, 0, 21}));
  EXPECT_EQ(r.sleeps.size(), 150u);

  auto check = run({composite("parent", "dg_ssudbus")}, WinUsbMode::check);
  EXPECT_EQ(check.report, (AndroidWinUsbReport{1, 0, 1, 0, 0}));
  auto foreign = run({composite("parent", "vendorbus")}, WinUsbMode::install);
  EXPECT_EQ(foreign.report, (AndroidWinUsbReport{1, 0, 0, 1, 0}));
}

TEST(AndroidWinUsb, AnUnreadableNodeStatusIsAGoneDevice) {
  auto r = run({accessory("a", {{"statusUnreadable", true}})}, WinUsbMode::check);
  EXPECT_EQ(r.result, 1167u);
  EXPECT_EQ(r.report, (AndroidWinUsbReport{1, 0, 0, 0, 1167}));
}

TEST(AndroidWinUsb, EnumerationErrorsAreReported) {
  DeviceTable table(json::array({ready_accessory("a")}));
  table.set_enumeration_error(1784, false);
  AndroidWinUsbReport report;
  EXPECT_EQ(setup_android_winusb(WinUsbMode::check, report, table, [](auto) {}), 1784u);
  EXPECT_EQ(report.error, 1784u);
  table.set_enumeration_error(5, true);
  EXPECT_EQ(setup_android_winusb(WinUsbMode::check, report, table, [](auto) {}), 5u);
  EXPECT_EQ(report, (AndroidWinUsbReport{0, 0, 0, 0, 5}));
}

TEST(AndroidWinUsb, AnInfPathTooLongIsABadPathname) {
  DeviceTable table(json::array({accessory("a")}));
  table.set_windows_directory(std::string(250, 'W'));
  AndroidWinUsbReport report;
  EXPECT_EQ(setup_android_winusb(WinUsbMode::install, report, table, [](auto) {}), 161u);
}

}  // namespace
}  // namespace korvanet::setup
