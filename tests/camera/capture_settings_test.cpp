#include "camera/capture_settings.hpp"

#include <gtest/gtest.h>

namespace korvanet::camera {
namespace {

using nlohmann::json;

json mode(std::string position = "back", unsigned width = 1920, unsigned height = 1080, json rates = {30, 60}) {
  return {{"position", position}, {"width", width}, {"height", height}, {"frameRates", rates}};
}

json with(json value, const char* key, json member) {
  value[key] = std::move(member);
  return value;
}

json capture(json changes = json::object()) {
  json out = {{"position", "back"}, {"width", 1920}, {"height", 1080}, {"fps", 30}, {"modes", {mode()}}};
  for (auto& [key, value] : changes.items()) out[key] = value;
  return out;
}

TEST(CaptureSettingsReaderTest, ReadsMembersByTheirKinds) {
  struct Case {
    const char* what;
    json value;
    std::string error;  // empty: reads
  };
  const Case cases[] = {
      {"integer fps", capture({{"fps", 30}}), ""},
      {"fraction fps", capture({{"fps", 30.0}}), "invalid type: floating point `30.0`, expected u32"},
      {"exponent fps", capture({{"fps", json::parse("3e1")}}), "invalid type: floating point `30.0`, expected u32"},
      {"negative width", capture({{"width", -2}}), "invalid value: integer `-2`, expected u32"},
      {"width above u32", capture({{"width", 4294967296ull}}), "invalid value: integer `4294967296`, expected u32"},
      {"width as text", capture({{"width", "1920"}}), "invalid type: string \"1920\", expected u32"},
      {"null screen saver", capture({{"screenSaver", nullptr}}), "invalid type: null, expected a boolean"},
      {"null lens", capture({{"lensId", nullptr}}), ""},
      {"unknown member", capture({{"zoom", 2.5}}), ""},
      {"missing fps",
       [] {
         auto c = capture();
         c.erase("fps");
         return c;
       }(),
       "missing field `fps`"},
      {"missing modes",
       [] {
         auto c = capture();
         c.erase("modes");
         return c;
       }(),
       "missing field `modes`"},
      {"mode rate as fraction", capture({{"modes", {mode("back", 1920, 1080, {29.97})}}}),
       "invalid type: floating point `29.97`, expected u32"},
      {"mode without rates", capture({{"modes", {{{"position", "back"}, {"width", 2}, {"height", 2}}}}}),
       "missing field `frameRates`"},
      {"a number", json(5), "invalid type: integer `5`, expected struct CameraCaptureSettings"},
      {"null", json(nullptr), "invalid type: null, expected struct CameraCaptureSettings"},
      {"seven elements", json::array({"back", 1920, 1080, 30, false, 0, {mode()}}), ""},
      {"nine elements", json::array({"back", 1920, 1080, 30, false, 0, {mode()}, "wide", "maximum"}), ""},
      {"six elements", json::array({"back", 1920, 1080, 30, false, 0}),
       "invalid length 6, expected struct CameraCaptureSettings with 9 elements"},
      {"ten elements", json::array({"back", 1920, 1080, 30, false, 0, {mode()}, nullptr, nullptr, 1}),
       "invalid length 10, expected struct CameraCaptureSettings with 9 elements"},
      {"mode of four elements", capture({{"modes", {json::array({"back", 1920, 1080, {30}})}}}), ""},
      {"mode of three elements", capture({{"modes", {json::array({"back", 1920, 1080})}}}),
       "invalid length 3, expected struct CameraCaptureMode with 6 elements"},
      {"mode of seven elements", capture({{"modes", {json::array({"back", 1920, 1080, {30}, "a", "b", "c"})}}}),
       "invalid length 7, expected struct CameraCaptureMode with 6 elements"},
  };
  for (const auto& c : cases) {
    const auto read = read_camera_capture_settings(c.value);
    EXPECT_EQ(read ? std::string() : read.error(), c.error) << c.what;
  }
}

TEST(CaptureSettingsReaderTest, DefaultsAndArrayFormFillTheSameRecord) {
  const auto object = read_camera_capture_settings(capture());
  ASSERT_TRUE(object);
  EXPECT_FALSE(object->screenSaver);
  EXPECT_EQ(object->rotation, 0u);
  EXPECT_FALSE(object->lensId);
  EXPECT_FALSE(object->stabilizationPolicy);
  const auto array = read_camera_capture_settings(json::array({"back", 1920, 1080, 30, false, 0, {mode()}}));
  ASSERT_TRUE(array);
  EXPECT_EQ(*array, *object);
}

TEST(CaptureSettingsRulesTest, FirstBrokenRuleDropsTheRecord) {
  const std::string lens256(256, 'l');
  const std::string label128(128, 'n');
  json many_modes = json::array();
  for (int i = 0; i < 257; ++i) many_modes.push_back(mode());
  json rates33 = json::array();
  for (int i = 1; i <= 33; ++i) rates33.push_back(i);
  json lens_mode = mode();
  lens_mode["lensId"] = "wide";
  json labelled = mode();
  labelled["lensLabel"] = label128;

  struct Case {
    const char* what;
    json value;
    std::optional<char> rule;
  };
  const Case cases[] = {
      {"valid", capture(), std::nullopt},
      {"capital position", capture({{"position", "Front"}}), 'a'},
      {"4096 by 2", capture({{"width", 4096}, {"height", 2}, {"modes", {mode("back", 4096, 2)}}}), std::nullopt},
      {"width 4098", capture({{"width", 4098}}), 'b'},
      {"odd width", capture({{"width", 1279}}), 'b'},
      {"height 1", capture({{"height", 1}}), 'b'},
      {"fps 0", capture({{"fps", 0}}), 'c'},
      {"fps 241", capture({{"fps", 241}}), 'c'},
      {"rotation 45", capture({{"rotation", 45}}), 'd'},
      {"rotation 270", capture({{"rotation", 270}}), std::nullopt},
      {"empty lens", capture({{"lensId", ""}}), 'e'},
      {"lens of 257 bytes", capture({{"lensId", std::string(257, 'l')}}), 'e'},
      {"unknown stabilization", capture({{"stabilizationPolicy", "auto"}}), 'f'},
      {"maximum stabilization", capture({{"stabilizationPolicy", "maximum"}}), std::nullopt},
      {"no modes", capture({{"modes", json::array()}}), 'g'},
      {"257 modes", capture({{"modes", many_modes}}), 'g'},
      {"33 rates", capture({{"modes", {mode(), mode("back", 1920, 1080, rates33)}}}), 'h'},
      {"rate 0", capture({{"modes", {mode(), mode("back", 1920, 1080, {0})}}}), 'h'},
      {"rate 241", capture({{"modes", {mode(), mode("back", 1920, 1080, {241})}}}), 'h'},
      {"odd mode height", capture({{"modes", {mode(), mode("back", 640, 481)}}}), 'h'},
      {"mode position", capture({{"modes", {mode(), mode("side")}}}), 'h'},
      {"label of 128 bytes", capture({{"modes", {labelled}}}), std::nullopt},
      {"label of 129 bytes", capture({{"modes", {mode(), with(mode(), "lensLabel", label128 + "n")}}}), 'h'},
      {"empty mode lens", capture({{"modes", {mode(), with(mode(), "lensId", "")}}}), 'h'},
      {"lens of 256 bytes", capture({{"lensId", lens256}, {"modes", {with(mode(), "lensId", lens256)}}}), std::nullopt},
      {"no mode of that rate", capture({{"fps", 24}}), 'i'},
      {"no mode of that size", capture({{"width", 1280}, {"height", 720}}), 'i'},
      {"only mode names a lens", capture({{"modes", {lens_mode}}}), 'i'},
      {"settings name that lens", capture({{"modes", {lens_mode}}, {"lensId", "wide"}}), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto read = read_camera_capture_settings(c.value);
    ASSERT_TRUE(read) << c.what << ": " << read.error();
    EXPECT_EQ(failed_capture_rule(*read), c.rule) << c.what;
    EXPECT_EQ(parse_camera_capture_settings(c.value).has_value(), !c.rule) << c.what;
  }
  EXPECT_FALSE(parse_camera_capture_settings(capture({{"fps", 30.0}})));
}

TEST(CaptureRequestTest, ModesAreTriedForPositionLensSizeAndRate) {
  json front_wide = mode("front", 1280, 720, {30});
  front_wide["lensId"] = "front-wide";
  json back_tele = mode("back", 1920, 1080, {24, 30});
  back_tele["lensId"] = "tele";
  const auto settings = parse_camera_capture_settings(capture({{"position", "front"},
                                                               {"width", 1280},
                                                               {"height", 720},
                                                               {"lensId", "front-wide"},
                                                               {"modes", {front_wide, back_tele}}}));
  ASSERT_TRUE(settings);
  struct Case {
    std::string position;
    unsigned width, height, fps;
    std::optional<std::string> lens;
    bool supported;
  };
  const Case cases[] = {
      {"back", 1920, 1080, 30, std::nullopt, true},  // a request without a lens takes a mode with one
      {"back", 1920, 1080, 30, "tele", true},        {"back", 1920, 1080, 30, "wide", false},
      {"back", 1920, 1080, 60, std::nullopt, false}, {"back", 1280, 720, 30, std::nullopt, false},
      {"front", 1280, 720, 30, "front-wide", true},  {"Front", 1280, 720, 30, std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(supports_capture_request(*settings, c.position, c.width, c.height, c.fps, c.lens), c.supported)
        << c.position << " " << c.width << "x" << c.height << "@" << c.fps << " " << c.lens.value_or("-");
  }
}

TEST(CaptureSettingsWriterTest, WritesDeclarationOrderAndLeavesAbsentTextsOut) {
  auto m = mode("back", 1920, 1080, {30});
  m["lensLabel"] = "Wide";
  const auto settings = parse_camera_capture_settings(capture({{"modes", {m}}, {"stabilizationPolicy", "responsive"}}));
  ASSERT_TRUE(settings);
  EXPECT_EQ(capture_settings_ordered(*settings).dump(),
            R"({"position":"back","width":1920,"height":1080,"fps":30,"screenSaver":false,"rotation":0,)"
            R"("modes":[{"position":"back","width":1920,"height":1080,"frameRates":[30],"lensLabel":"Wide"}],)"
            R"("stabilizationPolicy":"responsive"})");
  EXPECT_EQ(capture_settings_value(*settings).dump(),
            R"({"fps":30,"height":1080,"modes":[{"frameRates":[30],"height":1080,"lensLabel":"Wide",)"
            R"("position":"back","width":1920}],"position":"back","rotation":0,"screenSaver":false,)"
            R"("stabilizationPolicy":"responsive","width":1920})");
}

}  // namespace
}  // namespace korvanet::camera
