#include <gtest/gtest.h>

#include <filesystem>

#include "platform/files.hpp"
#include "second_screen/second_screen_subsystem.hpp"
#include "second_screen/start_mode.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace korvanet::second_screen {
namespace {

using korvanet::testing::ScopedEnv;
using korvanet::testing::TempDir;
using korvanet::testing::write_text;

class StartMode : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path config = dir.path() / "config";
  ScopedEnv config_env{"KORVANET_CONFIG_DIR", config.string()};
  std::filesystem::path file = config / "second-screen-mode.json";

  std::string stored() {
    auto bytes = platform::read_whole_file(file);
    return bytes ? std::string(bytes->begin(), bytes->end()) : "<none>";
  }
  bridge::Answer call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    bridge::CommandBodies bodies;
    add_second_screen_commands(bodies);
    std::map<std::string, nlohmann::json, std::less<>> arguments;
    for (auto& [key, value] : args.items()) arguments[key] = value;
    const auto& body = std::get<bridge::SyncBody>(*bodies.find(name));
    return body(bridge::CallContext(name, std::move(arguments), nullptr, nullptr));
  }
};

TEST_F(StartMode, ReadsOnlyTheExactJsonStringMirror) {
  struct Case {
    std::optional<std::string> content;  // none: no file
    const char* mode;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "extended"},
      {"\"mirror\"", "mirror"},
      {"\"mirror\"\n", "mirror"},
      {" \t\r\n\"mirror\" \r\n", "mirror"},
      {"\"extended\"", "extended"},
      {"mirror", "extended"},
      {"\"Mirror\"", "extended"},
      {"\"primary\"", "extended"},
      {"\"mirror\" x", "extended"},
      {"\"mirror\"\"mirror\"", "extended"},
      {"", "extended"},
      {"[\"mirror\"]", "extended"},
      {"\"mir\\u0072or\"", "mirror"},
      {"\xff\xfe", "extended"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(config);
    if (c.content) {
      std::filesystem::create_directories(config);
      write_text(file, *c.content);
    }
    EXPECT_EQ(load_second_screen_start_mode(), c.mode) << c.content.value_or("<no file>");
    EXPECT_EQ(call("second_screen_start_mode").value(), c.mode);
  }
}

TEST_F(StartMode, StoresOnlyTheTwoModes) {
  EXPECT_EQ(call("set_second_screen_start_mode", {{"mode", "mirror"}}).value(), nullptr);
  EXPECT_EQ(stored(), "\"mirror\"");  // eight bytes, nothing around it
  EXPECT_EQ(load_second_screen_start_mode(), "mirror");
  for (const char* refused : {"primary", "Mirror", "", " mirror"}) {
    EXPECT_EQ(call("set_second_screen_start_mode", {{"mode", refused}}).error(), "Choose Extended or Mirror.");
    EXPECT_EQ(stored(), "\"mirror\"") << refused;
  }
  EXPECT_TRUE(call("set_second_screen_start_mode", {{"mode", "extended"}}));
  EXPECT_EQ(stored(), "\"extended\"");
  // Nothing but the file is left in the directory: the write replaced it whole.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(config), std::filesystem::directory_iterator()), 1);
}

TEST_F(StartMode, NoSettingsDirectory) {
  ScopedEnv empty{"KORVANET_CONFIG_DIR", std::string()};
  EXPECT_EQ(save_second_screen_start_mode("mirror").error(), "Settings directory unavailable");
  EXPECT_EQ(load_second_screen_start_mode(), "extended");
}

TEST_F(StartMode, UnwritableDirectoryKeepsTheEarlierMode) {
  ASSERT_TRUE(save_second_screen_start_mode("mirror"));
  // A file where the directory should be: it cannot be created.
  ScopedEnv blocked{"KORVANET_CONFIG_DIR", (file / "inside").string()};
  const auto saved = save_second_screen_start_mode("extended");
  ASSERT_FALSE(saved);
  EXPECT_FALSE(saved.error().empty());
  EXPECT_EQ(stored(), "\"mirror\"");
}

}  // namespace
}  // namespace korvanet::second_screen
