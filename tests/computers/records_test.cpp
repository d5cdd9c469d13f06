#include "computers/stores/records.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace korvanet::computers {
namespace {

using nlohmann::json;

constexpr const char* kMonitor =
    R"({"id":1,"kind":"external","primary":true,"x":0,"y":0,"width":1920,"height":1080,"pixelWidth":1920,"pixelHeight":1080})";

std::string topology_with_monitor(const std::string& monitor) {
  return R"({"width":1920,"height":1080,"monitors":[)" + monitor + "]}";
}

std::string topology_error(const std::string& text) {
  auto read = deserialize_display_topology_value(json::parse(text));
  return read ? std::string("read") : read.error();
}

std::string layout_error(const std::string& text) {
  auto read = deserialize_computer_layout_value(json::parse(text));
  return read ? std::string("read") : read.error();
}

TEST(ComputerRecordValues, ReadingErrorsHaveTheirExactTexts) {
  const std::string monitor = kMonitor;
  const auto monitor_with = [&](const std::string& key, const std::string& value) {
    json m = json::parse(monitor);
    m[key] = json::parse(value);
    return topology_with_monitor(m.dump());
  };
  json no_pixel_height = json::parse(monitor);
  no_pixel_height.erase("pixelHeight");
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"width":1920,"height":1080,"monitors":[],"supportsMacosGestures":null})",
       "invalid type: null, expected a boolean"},
      {monitor_with("id", "4294967296"), "invalid value: integer `4294967296`, expected u32"},
      {monitor_with("id", "-1"), "invalid value: integer `-1`, expected u32"},
      {monitor_with("id", "1.0"), "invalid type: floating point `1.0`, expected u32"},
      {monitor_with("pixelWidth", "1920.5"), "invalid type: floating point `1920.5`, expected u64"},
      {monitor_with("x", R"("10")"), "invalid type: string \"10\", expected f64"},
      {monitor_with("kind", "7"), "invalid type: integer `7`, expected a string"},
      {topology_with_monitor(no_pixel_height.dump()), "missing field `pixelHeight`"},
      {topology_with_monitor("[1,\"external\",true,0,0,1,1,1]"),
       "invalid length 8, expected struct DisplayMonitor with 9 elements"},
      {topology_with_monitor("\"monitor\""), "invalid type: string \"monitor\", expected struct DisplayMonitor"},
      {R"({"width":1920,"height":1080,"monitors":{}})", "invalid type: map, expected a sequence"},
      {"[1920,1080]", "invalid length 2, expected struct DisplayTopology with 4 elements"},
      {"[1920,1080,[],true,1]", "invalid length 5, expected fewer elements in array"},
      {"true", "invalid type: boolean `true`, expected struct DisplayTopology"},
      {R"({"height":1080,"monitors":[]})", "missing field `width`"},
  };
  for (const auto& c : cases) EXPECT_EQ(topology_error(c.text), c.error) << c.text;

  const struct {
    std::string text;
    std::string error;
  } layouts[] = {
      {R"({"computers":null})", "invalid type: null, expected a sequence"},
      {R"({"computers":[{"id":"a","x":1,"y":0}]})", "missing field `name`"},
      {R"({"computers":[{"x":1,"y":0}]})", "missing field `id`"},
      {R"({"computers":[{"id":"a","name":"B","x":1,"y":0,"enabled":null}]})", "invalid type: null, expected a boolean"},
      {R"({"computers":[["a","B",1]]})", "invalid length 3, expected struct ComputerPlacement with 7 elements"},
      {R"([[],[]])", "invalid length 2, expected fewer elements in array"},
      {R"("layout")", "invalid type: string \"layout\", expected struct ComputerLayout"},
  };
  for (const auto& c : layouts) EXPECT_EQ(layout_error(c.text), c.error) << c.text;
}

TEST(ComputerRecordValues, DefaultsUnknownKeysAndArrayForms) {
  const ComputerPlacement expected{"a", "B", 1.0, 0.0, 1.0, 1.0, false};
  for (const char* text : {R"({"computers":[{"id":"a","name":"B","x":1,"y":0}]})",
                           R"({"computers":[{"id":"a","token":"secret","name":"B","x":1,"y":0,"more":{"x":[1]}}]})",
                           R"({"computers":[["a","B",1,0]]})", R"([[["a","B",1,0,1,1,false]]])"}) {
    auto layout = deserialize_computer_layout_value(json::parse(text));
    ASSERT_TRUE(layout) << text << ": " << layout.error();
    ASSERT_EQ(layout->computers.size(), 1u) << text;
    EXPECT_EQ(layout->computers[0], expected) << text;
  }
  for (const char* empty : {R"({"computers":[]})", "{}", "[]", "[[]]", R"({"other":1})"}) {
    auto layout = deserialize_computer_layout_value(json::parse(empty));
    ASSERT_TRUE(layout) << empty << ": " << layout.error();
    EXPECT_TRUE(layout->computers.empty()) << empty;
  }
  auto topology = deserialize_display_topology_value(json::parse(R"({"width":1920,"height":1080,"monitors":[]})"));
  ASSERT_TRUE(topology);
  EXPECT_FALSE(topology->supports_macos_gestures);
  auto array_topology = deserialize_display_topology_value(json::parse("[1920,1080,[]]"));
  ASSERT_TRUE(array_topology);
  EXPECT_TRUE(display_topology_eq(*topology, *array_topology));

  auto read = deserialize_display_topology_value(json::parse(topology_with_monitor(kMonitor)));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->monitors.at(0), (DisplayMonitor{1, "external", true, 0, 0, 1920, 1080, 1920, 1080}));
  // The largest identifiers and pixel sizes are in range.
  auto big =
      deserialize_display_monitor_value(json::parse(R"([4294967295,"k",false,10,0,1,1,18446744073709551615,0])"));
  ASSERT_TRUE(big) << big.error();
  EXPECT_EQ(big->id, 4294967295u);
  EXPECT_EQ(big->pixel_width, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(big->x, 10.0);
}

TEST(ComputerRecordFiles, ErrorsCarryTheirPosition) {
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"{\n  \"computers\": [\n    {\"id\": \"a\", \"name\": \"B\", \"x\": 1, \"x\": 2, \"y\": 0}\n  ]\n}",
       "duplicate field `x` at line 3 column 40"},
      {"{\"computers\": [], \"computers\": []}", "duplicate field `computers` at line 1 column 29"},
      {"{\"computers\": [{\"id\": \"a\", \"name\": \"B\", \"x\": 1}]}", "missing field `y` at line 1 column 47"},
      {"{\"computers\": [[\"a\", \"B\", 1, 0, 1, 1, true, 9]]}", "trailing characters at line 1 column 45"},
      {"{\"computers\": [{\"id\": \"a\", \"name\": null, \"x\": 1, \"y\": 0}]}",
       "invalid type: null, expected a string at line 1 column 39"},
  };
  for (const auto& c : cases) {
    auto read = parse_computer_layout_text(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error(), c.error) << c.text;
  }
  // Keys no record knows may repeat, and their values are skipped whole.
  auto layout = parse_computer_layout_text(
      R"({"extra": 1, "extra": {"x": [1, {"y": 2}]}, "computers": [{"id": "a", "name": "B", "x": 1, "y": 0, "note": 1, "note": 2}]})");
  ASSERT_TRUE(layout) << layout.error();
  EXPECT_EQ(layout->computers.at(0).id, "a");
  // A syntax fault is the parser's text; anything after the value is refused.
  EXPECT_FALSE(parse_computer_layout_text(""));
  EXPECT_FALSE(parse_computer_layout_text("{} x"));
  EXPECT_TRUE(parse_computer_layout_text(" {} \n"));

  auto links =
      parse_computer_links_text(R"([{"id":"a","name":"B","address":"10.0.0.2","fingerprint":"f","token":"t"}])");
  ASSERT_TRUE(links) << links.error();
  EXPECT_EQ(links->at(0), (StoredComputerLink{"a", "B", "10.0.0.2", "f", "t"}));
  auto short_link = parse_computer_links_text(R"([["a","B","10.0.0.2","f"]])");
  ASSERT_FALSE(short_link);
  EXPECT_EQ(short_link.error(),
            "invalid length 4, expected struct StoredComputerLink with 5 elements at line 1 column 25");
  EXPECT_EQ(parse_computer_links_text("{}").error(), "invalid type: map, expected a sequence at line 1 column 1");
}

TEST(ComputerRecordFiles, WrittenBytes) {
  EXPECT_EQ(*write_computer_layout_file({}), "{\n  \"computers\": []\n}");
  const ComputerPlacement placements[] = {{"a", "Desk \"1\"", 1, 0, 1, 1, true},
                                          {"b", "Ünïcode", -0.5, 2.25, 0.1, std::nan(""), false}};
  EXPECT_EQ(*write_computer_layout_file(placements),
            "{\n  \"computers\": [\n"
            "    {\n      \"id\": \"a\",\n      \"name\": \"Desk \\\"1\\\"\",\n      \"x\": 1.0,\n      \"y\": 0.0,\n"
            "      \"width\": 1.0,\n      \"height\": 1.0,\n      \"enabled\": true\n    },\n"
            "    {\n      \"id\": \"b\",\n      \"name\": \"Ünïcode\",\n      \"x\": -0.5,\n      \"y\": 2.25,\n"
            "      \"width\": 0.1,\n      \"height\": null,\n      \"enabled\": false\n    }\n  ]\n}");
  const StoredComputerLink links[] = {{"a", "B", "10.0.0.2", "ff", "tok"}};
  EXPECT_EQ(*write_computer_links_file(links),
            "[\n  {\n    \"id\": \"a\",\n    \"name\": \"B\",\n    \"address\": \"10.0.0.2\",\n"
            "    \"fingerprint\": \"ff\",\n    \"token\": \"tok\"\n  }\n]");
  EXPECT_EQ(*write_computer_links_file({}), "[]");
  // Text that is not UTF-8 cannot be written.
  const ComputerPlacement bad[] = {{"a", "\xff", 1, 0, 1, 1, true}};
  EXPECT_FALSE(write_computer_layout_file(bad));
}

TEST(ComputerRecordValues, MessagesAreCompactInKeyOrderAnswersInDeclarationOrder) {
  const DisplayTopology topology{1920, 1080, {{1, "external", true, 0, 0, 1920, 1080, 1920, 1080}}, false};
  EXPECT_EQ(display_topology_to_value(topology).dump(),
            R"({"height":1080.0,"monitors":[{"height":1080.0,"id":1,"kind":"external","pixelHeight":1080,)"
            R"("pixelWidth":1920,"primary":true,"width":1920.0,"x":0.0,"y":0.0}],"supportsMacosGestures":false,)"
            R"("width":1920.0})");
  DisplayTopology infinite = topology;
  infinite.width = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(display_topology_to_value(infinite)["width"].is_null());

  auto layout = deserialize_computer_layout_value(json::parse(R"({"computers":[{"id":"a","name":"B","x":1,"y":0}]})"));
  ASSERT_TRUE(layout);
  EXPECT_EQ(*compact_text(write_computer_placement(layout->computers.at(0))),
            R"({"id":"a","name":"B","x":1.0,"y":0.0,"width":1.0,"height":1.0,"enabled":false})");
  EXPECT_EQ(computer_layout_to_value(*layout).dump(),
            R"({"computers":[{"enabled":false,"height":1.0,"id":"a","name":"B","width":1.0,"x":1.0,"y":0.0}]})");
  // What is written reads back the same.
  auto back = deserialize_display_topology_value(display_topology_to_value(topology));
  ASSERT_TRUE(back);
  EXPECT_TRUE(display_topology_eq(*back, topology));
}

TEST(ComputerRecordValues, CommandArgumentTexts) {
  auto missing = computer_layout_from_json(json::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "invalid args `next` for command `save_computer_layout`: command save_computer_layout missing required key "
            "next");
  auto invalid = computer_layout_from_json(json::parse(R"({"next":{"computers":[{"id":"a"}]}})"));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error(), "invalid args `next` for command `save_computer_layout`: missing field `name`");
  auto read = computer_layout_from_json(json::parse(R"({"next":{"computers":[]}})"));
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->computers.empty());
}

TEST(ComputerRecordValues, OptionalReadsDropTheirErrors) {
  EXPECT_FALSE(parse_optional_topology(nullptr));
  const json text = "topology";
  EXPECT_FALSE(parse_optional_topology(&text));
  // Readable but not valid: still read; validity is the caller's.
  const json zero = json::parse(R"({"width":0,"height":0,"monitors":[]})");
  auto topology = parse_optional_topology(&zero);
  ASSERT_TRUE(topology);
  EXPECT_FALSE(is_valid_display_topology(*topology));
  EXPECT_FALSE(parse_optional_layout(nullptr));
  EXPECT_FALSE(parse_optional_layout(&text));
  const json empty = json::object();
  EXPECT_TRUE(parse_optional_layout(&empty));
}

DisplayTopology one_monitor(double width, double height) {
  return DisplayTopology{width, height, {{1, "external", true, 0, 0, width, height, 0, 0}}, false};
}

TEST(ComputerTopology, Validity) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  const auto with = [](auto change) {
    DisplayTopology t = one_monitor(1920, 1080);
    change(t);
    return t;
  };
  const struct {
    const char* what;
    DisplayTopology topology;
    bool valid;
  } cases[] = {
      {"width 32768", one_monitor(32768, 1080), true},
      {"width 32768.5", with([](auto& t) { t.width = 32768.5; }), false},
      {"width 1", one_monitor(1, 1), true},
      {"width 0.5", with([](auto& t) { t.width = 0.5; }), false},
      {"height NaN", with([&](auto& t) { t.height = nan; }), false},
      {"no monitors", with([](auto& t) { t.monitors.clear(); }), false},
      {"16 monitors", with([](auto& t) { t.monitors.resize(16, t.monitors[0]); }), true},
      {"17 monitors", with([](auto& t) { t.monitors.resize(17, t.monitors[0]); }), false},
      {"one unit of slack", with([](auto& t) { t.monitors[0].x = 1; }), true},
      {"beyond the slack", with([](auto& t) { t.monitors[0].x = 1.5; }), false},
      {"below the slack", with([](auto& t) { t.monitors[0].y = 1.5; }), false},
      {"negative x", with([](auto& t) { t.monitors[0].x = -1; }), false},
      {"zero width", with([](auto& t) { t.monitors[0].width = 0; }), false},
      {"infinite monitor", with([&](auto& t) { t.monitors[0].height = inf; }), false},
      {"NaN monitor", with([&](auto& t) { t.monitors[0].x = nan; }), false},
      {"kind of 32 bytes", with([](auto& t) { t.monitors[0].kind = std::string(32, 'k'); }), true},
      {"kind of 33 bytes", with([](auto& t) { t.monitors[0].kind = std::string(33, 'k'); }), false},
      {"overlapping, none primary, same ids", with([](auto& t) {
         t.monitors.push_back(t.monitors[0]);
         for (auto& m : t.monitors) m.primary = false;
       }),
       true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_display_topology(c.topology), c.valid) << c.what;
}

TEST(ComputerTopology, EqualityIsExact) {
  DisplayTopology a{
      3840,
      1080,
      {{1, "external", true, 0, 0, 1920, 1080, 1920, 1080}, {2, "external", false, 1920, 0, 1920, 1080, 1920, 1080}},
      false};
  DisplayTopology swapped = a;
  std::swap(swapped.monitors[0], swapped.monitors[1]);
  EXPECT_TRUE(display_topology_eq(a, DisplayTopology(a)));
  EXPECT_FALSE(display_topology_eq(a, swapped));
  DisplayTopology negative_zero = a;
  negative_zero.monitors[0].x = -0.0;
  EXPECT_TRUE(display_topology_eq(a, negative_zero));
  DisplayTopology with_nan = a;
  with_nan.monitors[1].y = std::nan("");
  EXPECT_FALSE(display_topology_eq(with_nan, DisplayTopology(with_nan)));
  DisplayTopology kind = a;
  kind.monitors[1].kind = "External";
  EXPECT_FALSE(display_topology_eq(a, kind));
  DisplayTopology gestures = a;
  gestures.supports_macos_gestures = true;
  EXPECT_FALSE(display_topology_eq(a, gestures));
}

}  // namespace
}  // namespace korvanet::computers
