#include "security/paired_devices.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace korvanet::security {
namespace {

using korvanet::testing::read_text;
using korvanet::testing::TempDir;
using korvanet::testing::write_text;

const std::string kTokenA(64, 'a');
const std::string kTokenB(64, 'b');

constexpr const char* kTwoEntries = R"([
  {
    "token": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
    "device": {
      "id": "5b0c1f7e-8a51-4c8e-9a57-1f6f2a9d7c11",
      "name": "Léa's \"phone\"",
      "platform": "ios",
      "pairedAt": "2025-03-07T09:04:05.017Z",
      "lastSeenAt": "2025-03-08T10:00:00.000Z"
    }
  },
  {
    "token": "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",
    "device": {
      "id": "id-b",
      "name": "Tab",
      "platform": "android",
      "pairedAt": "2025-03-07T09:04:05.017Z"
    }
  }
])";

TEST(PairedDevicesFileTest, WritesTheExactLayout) {
  std::vector<StoredDevice> entries = {
      {kTokenA,
       {"5b0c1f7e-8a51-4c8e-9a57-1f6f2a9d7c11", "Léa's \"phone\"", "ios", "2025-03-07T09:04:05.017Z",
        "2025-03-08T10:00:00.000Z", true, "cable"}},
      {kTokenB, {"id-b", "Tab", "android", "2025-03-07T09:04:05.017Z", std::nullopt, std::nullopt, std::nullopt}},
  };
  EXPECT_EQ(write_paired_devices_text(entries).value(), kTwoEntries);
  EXPECT_EQ(write_paired_devices_text({}).value(), "[]");
}

TEST(PairedDevicesFileTest, ReadsWhatItWrites) {
  auto entries = parse_paired_devices(kTwoEntries);
  ASSERT_TRUE(entries.has_value()) << entries.error();
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].token, kTokenA);
  EXPECT_EQ((*entries)[0].device.name, "Léa's \"phone\"");
  EXPECT_EQ((*entries)[1].device.last_seen_at, std::nullopt);
}

struct ReadCase {
  const char* what;
  std::string text;
  bool ok;
  std::string error_part;
};

std::string entry(const std::string& device_members, const std::string& extra = "") {
  return R"({"token": "t", "device": {)" + device_members + "}" + extra + "}";
}
const std::string kRequired = R"("id": "i", "name": "n", "platform": "ios", "pairedAt": "p")";

TEST(PairedDevicesFileTest, ReadsStrictly) {
  const ReadCase cases[] = {
      {"empty list", " [ ] \r\n\t", true, ""},
      {"optional nulls",
       "[" + entry(kRequired + R"(, "lastSeenAt": null, "isConnected": null, "connectionType": null)") + "]", true, ""},
      {"unknown keys", "[" + entry(kRequired + R"(, "extra": {"x": 1})", R"(, "more": [1])") + "]", true, ""},
      {"not an array", R"({"token": "t"})", false, ""},
      {"text after", "[]x", false, ""},
      {"element not an object", "[1]", false, ""},
      {"missing token", R"([{"device": {)" + kRequired + "}}]", false, "token"},
      {"missing device", R"([{"token": "t"}])", false, "device"},
      {"token twice", R"([{"token": "t", "token": "u", "device": {)" + kRequired + "}}]", false, "token"},
      {"missing pairedAt", "[" + entry(R"("id": "i", "name": "n", "platform": "ios")") + "]", false, "pairedAt"},
      {"id twice", "[" + entry(kRequired + R"(, "id": "j")") + "]", false, "id"},
      {"name a number", "[" + entry(R"("id": "i", "name": 5, "platform": "ios", "pairedAt": "p")") + "]", false,
       "expected a string"},
      {"isConnected a text", "[" + entry(kRequired + R"(, "isConnected": "yes")") + "]", false, "boolean"},
      {"lastSeenAt a number", "[" + entry(kRequired + R"(, "lastSeenAt": 1)") + "]", false, "string"},
      {"second element bad", "[" + entry(kRequired) + "," + entry(R"("id": "i")") + "]", false, "entry 1"},
  };
  for (const auto& c : cases) {
    auto result = parse_paired_devices(c.text);
    EXPECT_EQ(result.has_value(), c.ok) << c.what;
    if (!c.ok && result.has_value() == false) {
      EXPECT_NE(result.error().find(c.error_part), std::string::npos) << c.what << ": " << result.error();
    }
  }
}

TEST(PairedDevicesFileTest, LoadStartsWithTheDesktopEntryAlone) {
  TempDir dir;
  for (const auto& where : {std::optional<std::filesystem::path>(), std::optional(dir.path())}) {
    auto devices = load_paired_devices("ui-token", where);
    ASSERT_EQ(devices.size(), 1u);
    const Device& ui = devices.at("ui-token");
    EXPECT_EQ(ui.id, "desktop-dev");
    EXPECT_EQ(ui.name, "Desktop UI");
    EXPECT_EQ(ui.platform, "desktop");
    EXPECT_EQ(ui.last_seen_at, ui.paired_at);
    EXPECT_EQ(ui.is_connected, true);
    EXPECT_EQ(ui.connection_type, std::nullopt);
  }
}

TEST(PairedDevicesFileTest, LoadResetsConnectionStateDropsEmptyTokensAndKeepsTheLaterDuplicate) {
  TempDir dir;
  write_text(dir / kPairedDevicesFile, R"([
    {"token": "", "device": {"id": "empty", "name": "n", "platform": "ios", "pairedAt": "p"}},
    {"token": "t1", "device": {"id": "first", "name": "n", "platform": "ios", "pairedAt": "p"}},
    {"token": "t1", "device": {"id": "second", "name": "n", "platform": "ios", "pairedAt": "p",
                               "isConnected": true, "connectionType": "cable", "lastSeenAt": "l"}}
  ])");
  auto devices = load_paired_devices("ui", dir.path());
  ASSERT_EQ(devices.size(), 2u);
  const Device& d = devices.at("t1");
  EXPECT_EQ(d.id, "second");
  EXPECT_EQ(d.is_connected, false);
  EXPECT_EQ(d.connection_type, std::nullopt);
  EXPECT_EQ(d.last_seen_at, "l");

  ASSERT_TRUE(save_paired_devices_file(devices, dir.path()).has_value());
  EXPECT_EQ(read_text(dir / kPairedDevicesFile), R"([
  {
    "token": "t1",
    "device": {
      "id": "second",
      "name": "n",
      "platform": "ios",
      "pairedAt": "p",
      "lastSeenAt": "l"
    }
  }
])");
}

TEST(PairedDevicesFileTest, DesktopPlatformEntriesAreNeverSavedAndTheFileIsOwnerOnly) {
  TempDir dir;
  PairedDevices devices = load_paired_devices("ui", std::nullopt);
  devices["stored-desktop"] = Device{"x", "y", "desktop", "p", std::nullopt, false, std::nullopt};
  ASSERT_TRUE(save_paired_devices_file(devices, dir.path()).has_value());
  EXPECT_EQ(read_text(dir / kPairedDevicesFile), "[]");
  struct stat info {};
  ASSERT_EQ(::stat((dir / kPairedDevicesFile).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(PairedDevicesFileTest, SaveErrors) {
  PairedDevices devices;
  EXPECT_EQ(save_paired_devices_file(devices, std::nullopt).error(), "configuration directory unavailable");
  EXPECT_EQ(save_paired_devices_file(devices, std::filesystem::path()).error(), "invalid paired-device path");
  TempDir dir;
  write_text(dir / "blocker", "a file where a directory should be");
  EXPECT_FALSE(save_paired_devices_file(devices, dir / "blocker" / "sub").has_value());
}

TEST(PairedDevicesFileTest, AnUnreadableFileIsSetAsideBeforeAnythingIsWritten) {
  const std::string broken[] = {
      R"([{"token": "t", "device": {"id": "i", "name": "n", "platform": "ios"}}])",  // no pairedAt
      "[] trailing",
  };
  for (const auto& text : broken) {
    TempDir dir;
    write_text(dir / kPairedDevicesFile, text);
    auto devices = load_paired_devices("ui", dir.path());
    EXPECT_EQ(devices.size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(dir / kPairedDevicesFile));

    std::vector<std::filesystem::path> kept;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) kept.push_back(e.path());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(kept[0].filename().string().starts_with("paired-devices.json.corrupt-")) << kept[0];
    EXPECT_EQ(read_text(kept[0]), text);

    ASSERT_TRUE(save_paired_devices_file(devices, dir.path()).has_value());
    EXPECT_EQ(read_text(kept[0]), text);
    EXPECT_EQ(read_text(dir / kPairedDevicesFile), "[]");
  }
}

TEST(PairedDevicesFileTest, SetAsideNeverReplacesAnEarlierCopy) {
  TempDir dir;
  write_text(dir / "f.json", "one");
  auto first = set_aside_unreadable_file(dir / "f.json", "test");
  write_text(dir / "f.json", "two");
  auto second = set_aside_unreadable_file(dir / "f.json", "test");
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(read_text(*first), "one");
  EXPECT_EQ(read_text(*second), "two");
}

TEST(PairedDevicesFileTest, ComputerTokensMatchThePlatformExactly) {
  PairedDevices devices = {
      {"c1", {"1", "a", "computer", "p", std::nullopt, std::nullopt, std::nullopt}},
      {"c2", {"2", "b", "Computer", "p", std::nullopt, std::nullopt, std::nullopt}},
      {"c3", {"3", "c", "ios", "p", std::nullopt, std::nullopt, std::nullopt}},
  };
  EXPECT_EQ(computer_device_tokens(devices), std::vector<std::string>{"c1"});
  devices.erase("c1");
  EXPECT_TRUE(computer_device_tokens(devices).empty());
}

}  // namespace
}  // namespace korvanet::security
