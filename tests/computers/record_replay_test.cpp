// Seed replay of the computer-link record readers, from file text and from message values.
// Deterministic corruptions of valid seeds must end in a record that writes back to the same record
// or in one of the reader's error forms; under the sanitizers any memory fault fails the run.
#include <gtest/gtest.h>

#include <array>

#include "computers/stores/records.hpp"
#include "support/json_mutation.hpp"

namespace korvanet::computers {
namespace {

using nlohmann::json;

// Pieces of the format spliced into the seeds.
constexpr std::string_view kRecordPieces[] = {"{",
                                              "}",
                                              "[",
                                              "]",
                                              ",",
                                              ":",
                                              "\"",
                                              "\\",
                                              "0",
                                              "-1",
                                              "1.0",
                                              "1e400",
                                              "4294967296",
                                              "null",
                                              "true",
                                              "\xff",
                                              "\n",
                                              "\"x\":",
                                              "\"computers\":",
                                              "\"monitors\":",
                                              "\"id\":",
                                              "[[[[[[[[",
                                              "]]]]]]]]",
                                              "{\"a\":{\"a\":"};

struct RecordMutator : korvanet::testing::PieceMutator {
  RecordMutator() : PieceMutator(0x2545F4914F6CDD1Dull) {}
  std::string mutate(std::string text) { return PieceMutator::mutate(std::move(text), kRecordPieces); }
};

bool known_record_error(const std::string& error) {
  static constexpr std::array<std::string_view, 6> kForms = {"missing field `", "duplicate field `",
                                                             "invalid type: ",  "invalid value: ",
                                                             "invalid length ", "trailing characters"};
  for (auto form : kForms) {
    if (error.starts_with(form)) return true;
  }
  return false;
}

// The engine's own refusals of text that is not one JSON value.
bool known_syntax_error(const std::string& error) {
  return error.starts_with("parse error") || error.starts_with("syntax error") || error == "recursion limit exceeded" ||
         error.starts_with("number out of range") || error == "invalid JSON";
}

std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

const std::string kLayoutSeed =
    R"({"computers": [{"id": "a", "name": "Desk", "x": 1, "y": 0, "width": 1.0, "height": 1, "enabled": true},)"
    R"( ["b", "Laptop", -1, 0.5], {"id": "c", "name": "Ünï", "x": 0, "y": -1, "extra": )" +
    nested_arrays(100) + "}]}";
const std::string kLinksSeed =
    R"([{"id": "a", "name": "Desk", "address": "10.0.0.2", "fingerprint": "ff", "token": "tt"},)"
    R"( ["b", "Laptop", "fd00::1", "ee", "uu"]])";
const std::string kTopologySeed =
    R"({"width": 3840, "height": 1080, "supportsMacosGestures": false, "monitors": [)"
    R"({"id": 1, "kind": "external", "primary": true, "x": 0, "y": 0, "width": 1920, "height": 1080,)"
    R"( "pixelWidth": 1920, "pixelHeight": 1080}, [2, "external", false, 1920.5, 0, 1920, 1080, 1920, 1080]]})";

TEST(ComputerRecordReplay, CorruptFileTextsReadBackOrFailInAKnownForm) {
  ASSERT_TRUE(parse_computer_layout_text(kLayoutSeed));
  ASSERT_TRUE(parse_computer_links_text(kLinksSeed));
  ASSERT_TRUE(parse_display_topology_text(kTopologySeed));
  RecordMutator mutator;
  int read = 0;
  for (int i = 0; i < 6000; ++i) {
    const int which = i % 3;
    const std::string text = mutator.mutate(which == 0 ? kLayoutSeed : which == 1 ? kLinksSeed : kTopologySeed);
    Status outcome;
    if (which == 0) {
      auto layout = parse_computer_layout_text(text);
      if (layout) {
        auto again = parse_computer_layout_text(*write_computer_layout_file(layout->computers));
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(*again, *layout);
      } else {
        outcome = fail(layout.error());
      }
    } else if (which == 1) {
      auto links = parse_computer_links_text(text);
      if (links) {
        auto again = parse_computer_links_text(*write_computer_links_file(*links));
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(*again, *links);
      } else {
        outcome = fail(links.error());
      }
    } else {
      auto topology = parse_display_topology_text(text);
      if (!topology) outcome = fail(topology.error());
    }
    if (outcome) {
      ++read;
      continue;
    }
    const std::string& error = outcome.error();
    EXPECT_TRUE(known_record_error(error) || known_syntax_error(error)) << error;
    if (known_record_error(error)) {
      EXPECT_NE(error.find(" at line "), std::string::npos) << error;
    }
  }
  EXPECT_GT(read, 0);
}

TEST(ComputerRecordReplay, CorruptMessageValuesReadBackOrFailInAKnownForm) {
  RecordMutator mutator;
  int read = 0;
  for (int i = 0; i < 6000; ++i) {
    const bool layout_seed = i % 2 == 0;
    const json value = json::parse(mutator.mutate(layout_seed ? kLayoutSeed : kTopologySeed), nullptr, false);
    if (value.is_discarded()) continue;
    if (layout_seed) {
      auto layout = deserialize_computer_layout_value(value);
      if (!layout) {
        EXPECT_TRUE(known_record_error(layout.error())) << layout.error();
        continue;
      }
      ++read;
      EXPECT_EQ(*deserialize_computer_layout_value(computer_layout_to_value(*layout)), *layout);
    } else {
      auto topology = deserialize_display_topology_value(value);
      if (!topology) {
        EXPECT_TRUE(known_record_error(topology.error())) << topology.error();
        continue;
      }
      ++read;
      auto again = deserialize_display_topology_value(display_topology_to_value(*topology));
      ASSERT_TRUE(again) << again.error();
      EXPECT_TRUE(display_topology_eq(*again, *topology));
    }
  }
  EXPECT_GT(read, 0);
}

TEST(ComputerRecordReplay, DeepNesting) {
  // Within the engine's limit an unknown member is skipped whole; beyond it the text is refused.
  for (std::size_t depth : {126u, 127u}) {
    const std::string text = R"({"computers": [], "deep": )" + nested_arrays(depth) + "}";
    EXPECT_TRUE(parse_computer_layout_text(text)) << depth;
  }
  EXPECT_EQ(parse_computer_layout_text(R"({"computers": [], "deep": )" + nested_arrays(128) + "}").error(),
            "recursion limit exceeded");
  EXPECT_EQ(parse_computer_links_text(nested_arrays(100000)).error(), "recursion limit exceeded");

  // A value built deeper than any text may be: read without recursion.
  const auto deep_value = [] {
    json deep = json::array();
    for (int i = 0; i < 5000; ++i) {
      json outer = json::array();
      outer.push_back(std::move(deep));
      deep = std::move(outer);
    }
    return deep;
  };
  json layout = json::object();
  layout["computers"] = json::array();
  layout["deep"] = deep_value();
  EXPECT_TRUE(deserialize_computer_layout_value(layout));
  json in_list = json::object();
  in_list["computers"] = deep_value();
  EXPECT_EQ(deserialize_computer_layout_value(in_list).error(), "invalid type: sequence, expected a string");
}

}  // namespace
}  // namespace korvanet::computers
