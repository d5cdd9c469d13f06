#include "obs/obs_config.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace korvanet::obs {
namespace {

using korvanet::testing::read_text;
using korvanet::testing::TempDir;
using korvanet::testing::write_text;

const ObsConfig kDefaults{"127.0.0.1", 4455, std::nullopt};

TEST(ObsConfigFile, AnyDefectGivesTheWholeDefaults) {
  const std::vector<std::pair<std::optional<std::string>, ObsConfig>> cases = {
      {std::nullopt, kDefaults},  // missing
      {"", kDefaults},
      {"{", kDefaults},
      {"not json", kDefaults},
      {"[]", kDefaults},
      {R"({"host":"a","host":"b","password":"pw"})", kDefaults},
      {R"({"port":4455,"password":"pw","extra":{"k":1,"k":2}})", kDefaults},
      {R"({"port":0,"password":"pw"})", kDefaults},
      {R"({"port":70000,"password":"pw"})", kDefaults},
      {R"({"port":-1})", kDefaults},
      {R"({"port":4455.0})", kDefaults},
      {R"({"port":"4455"})", kDefaults},
      {R"({"host":null})", kDefaults},
      {R"({"host":5})", kDefaults},
      {R"({"password":true})", kDefaults},
      {"\xEF\xBB\xBF{}", kDefaults},
      {R"({} {})", kDefaults},
      // usable files
      {R"({})", kDefaults},
      {R"({"password":"pw"})", {"127.0.0.1", 4455, "pw"}},
      {R"({"password":null,"port":65535})", {"127.0.0.1", 65535, std::nullopt}},
      {R"({"host":"obs.local","port":1,"password":"","other":[1,2]})", {"obs.local", 1, ""}},
  };
  for (const auto& [text, expected] : cases) {
    TempDir dir;
    if (text) write_text(dir / "obs.json", *text);
    EXPECT_EQ(load_obs_config(dir.path()), expected) << text.value_or("(missing)");
  }
  EXPECT_EQ(load_obs_config(std::nullopt), kDefaults);
}

TEST(ObsConfigFile, IsWrittenPrettyForTheOwnerOnlyAndReadsBack) {
  TempDir dir;
  const auto nested = dir.path() / "a" / "b";
  ASSERT_TRUE(save_obs_config_file({"10.0.0.2", 4456, "s\"ecret"}, nested));
  EXPECT_EQ(read_text(nested / "obs.json"),
            "{\n  \"host\": \"10.0.0.2\",\n  \"port\": 4456,\n  \"password\": \"s\\\"ecret\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat((nested / "obs.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(load_obs_config(nested), (ObsConfig{"10.0.0.2", 4456, "s\"ecret"}));

  ASSERT_TRUE(save_obs_config_file(kDefaults, nested));
  EXPECT_EQ(read_text(nested / "obs.json"), "{\n  \"host\": \"127.0.0.1\",\n  \"port\": 4455\n}");
}

TEST(ObsConfigFile, SaveFailuresNameTheirStep) {
  EXPECT_EQ(save_obs_config_file(kDefaults, std::nullopt).error(), "Failed to determine config directory");
  TempDir dir;
  const auto serialize = save_obs_config_file({"h", 1, std::string("\xff")}, dir.path());
  ASSERT_FALSE(serialize);
  EXPECT_TRUE(serialize.error().starts_with("Failed to serialize OBS config: ")) << serialize.error();
  write_text(dir / "file", "x");
  const auto write = save_obs_config_file(kDefaults, dir.path() / "file");
  ASSERT_FALSE(write);
  EXPECT_TRUE(write.error().starts_with("Failed to write OBS config: ")) << write.error();
}

TEST(ObsConfigView, CarriesHasPasswordAndNeverThePassword) {
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {std::nullopt, false}, {"", false}, {" ", true}, {"pw", true}};
  for (const auto& [password, has] : cases) {
    TempDir dir;
    ASSERT_TRUE(save_obs_config_file({"obs.local", 4460, password}, dir.path()));
    const ObsConfigView view = get_obs_config(dir.path());
    EXPECT_EQ(view, (ObsConfigView{"obs.local", 4460, has}));
    const auto value = obs_config_view_to_value(view);
    EXPECT_EQ(value.dump(),
              std::string(R"({"host":"obs.local","port":4460,"hasPassword":)") + (has ? "true" : "false") + "}");
  }
}

TEST(SaveObsConfig, StoresAndQueuesTheSettingsForARunningClient) {
  TempDir dir;
  const ObsConfig config{"host", 4470, "pw"};
  ObsCommandSlot never_started;
  ASSERT_TRUE(save_obs_config(never_started, config, dir.path()));
  EXPECT_EQ(load_obs_config(dir.path()), config);

  ObsCommandSlot slot;
  auto [sender, receiver] = make_obs_command_channel();
  slot.install(std::move(sender));
  ASSERT_TRUE(save_obs_config(slot, {"other", 4471, std::nullopt}, dir.path()));
  EXPECT_EQ(receiver.try_recv(), ObsCommand(ConfigUpdate{{"other", 4471, std::nullopt}}));
  EXPECT_EQ(receiver.try_recv(), std::nullopt);

  // A failed write sends nothing.
  EXPECT_FALSE(save_obs_config(slot, config, std::nullopt));
  EXPECT_EQ(receiver.try_recv(), std::nullopt);
}

TEST(SaveObsConfig, SucceedsWhenTheClientHasEnded) {
  TempDir dir;
  ObsCommandSlot slot;
  {
    auto [sender, receiver] = make_obs_command_channel();
    slot.install(std::move(sender));
  }
  EXPECT_TRUE(save_obs_config(slot, {"h", 1, std::nullopt}, dir.path()));
}

}  // namespace
}  // namespace korvanet::obs
