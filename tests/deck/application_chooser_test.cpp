#include "deck/application_chooser.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.hpp"

namespace korvanet::deck {
namespace {

platform::ChildOutcome printed(std::string output, int exit_code = 0, std::string error = "") {
  platform::ChildOutcome outcome;
  outcome.exit_code = exit_code;
  outcome.standard_output = std::move(output);
  outcome.standard_error = std::move(error);
  return outcome;
}

TEST(ApplicationChooser, CancelFailureAndInvalidAnswers) {
  EXPECT_EQ(*read_chooser_outcome(printed(" \r\n\t")), std::nullopt);
  EXPECT_EQ(read_chooser_outcome(printed("", 1, "  boom\xff \n")).error(),
            "application chooser failed: boom\xEF\xBF\xBD");
  EXPECT_EQ(read_chooser_outcome(printed("{}", 2)).error(), "application chooser failed: ");
  const std::pair<const char*, const char*> invalid[] = {
      {R"({"displayName":"a"})", "missing field `path`"},
      {R"({"path":"a","displayName":"a","displayName":"b"})", "duplicate field `displayName`"},
      {R"({"path":"a","displayName":"a","iconPath":5})", "invalid type: integer `5`, expected a string"},
      {"not json", ""},
  };
  for (const auto& [text, reason] : invalid) {
    const auto read = read_chooser_outcome(printed(text));
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error().rfind(std::string("application chooser returned invalid data: ") + reason, 0), 0u)
        << read.error();
  }
}

TEST(ApplicationChooser, TheIconFileIsReadThenDeletedAndAMissingOneIsNoIcon) {
  testing::TempDir dir;
  const auto icon = dir.path() / "korvanet-icon-0123.png";
  testing::write_text(icon, "PNGBYTES");
  const std::string text = nlohmann::json{
      {"path", "C:\\x.lnk"},
      {"displayName", "x"},
      {"iconPath", icon.string()},
      {"unknown", {1, 2}}}.dump();
  auto read = read_chooser_outcome(printed(text + "\n"));
  ASSERT_TRUE(read && *read) << (read ? "cancelled" : read.error());
  EXPECT_EQ((*read)->path, "C:\\x.lnk");
  ASSERT_TRUE((*read)->icon);
  EXPECT_EQ(std::string((*read)->icon->begin(), (*read)->icon->end()), "PNGBYTES");
  EXPECT_FALSE(std::filesystem::exists(icon));
  EXPECT_EQ(to_json(**read, std::nullopt).dump(), R"({"path":"C:\\x.lnk","displayName":"x","iconAssetId":null})");

  auto again = read_chooser_outcome(printed(text));  // the file is gone now
  ASSERT_TRUE(again && *again);
  EXPECT_FALSE((*again)->icon);
  EXPECT_EQ(to_json(**again, "app-icon-1.png").at("iconAssetId"), "app-icon-1.png");
}

}  // namespace
}  // namespace korvanet::deck
