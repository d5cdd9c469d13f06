// The computer-link records and their JSON forms: one computer's monitors and desktop, the
// arrangement of the linked computers around this one, and one saved link.
//
// Reading: a record comes from a JSON object (keys by name, unknown keys skipped whole) or from a
// JSON array (fields by position, in declaration order). An absent optional key takes its default;
// null never does. Errors follow one wording:
//   missing field `pixelHeight`
//   invalid type: null, expected a boolean
//   invalid value: integer `4294967296`, expected u32
//   invalid length 3, expected struct ComputerPlacement with 7 elements
//   invalid length 5, expected fewer elements in array   (from a value; "trailing characters" from text)
// A read from file text refuses a known key given twice ("duplicate field `x`") and ends every
// error with " at line L column C"; a value already parsed from a message keeps the last occurrence
// and gives no position.
//
// Writing: as a JSON value (keys in ascending byte order, the form of messages) or in declaration
// order (the files and the command answers). Whole numbers keep ".0"; a non-finite number is null.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace korvanet::computers {

struct DisplayMonitor {
  std::uint32_t id = 0;
  std::string kind;  // at most kMaxMonitorKindBytes in a valid topology
  bool primary = false;
  double x = 0, y = 0;  // from the desktop's top-left corner, in desktop units
  double width = 0, height = 0;
  std::uint64_t pixel_width = 0, pixel_height = 0;
  bool operator==(const DisplayMonitor&) const = default;  // exact: NaN equals nothing, 0 equals -0
};

struct DisplayTopology {
  double width = 0, height = 0;  // the bounding box of the monitors
  std::vector<DisplayMonitor> monitors;
  bool supports_macos_gestures = false;
  bool operator==(const DisplayTopology&) const = default;
};

// One linked computer around this one, in layout units: this computer is (0, 0, 1, 1), id "local".
struct ComputerPlacement {
  std::string id;
  std::string name;
  double x = 0, y = 0;
  double width = 1.0, height = 1.0;
  bool enabled = false;
  bool operator==(const ComputerPlacement&) const = default;
};

struct ComputerLayout {
  std::vector<ComputerPlacement> computers;
  bool operator==(const ComputerLayout&) const = default;
};

// One saved link. The token is a credential: it is never logged or shown, and it goes only to the
// computer that issued it.
struct StoredComputerLink {
  std::string id;
  std::string name;
  std::string address;      // a literal IPv4 or IPv6 address, no port, brackets or zone
  std::string fingerprint;  // SHA-256 of its certificate, 64 hexadecimal characters
  std::string token;
  bool operator==(const StoredComputerLink&) const = default;
};

inline constexpr std::size_t kMaxTopologyMonitors = 16;
inline constexpr double kMaxTopologyExtent = 32768;
inline constexpr std::size_t kMaxMonitorKindBytes = 32;

// Reads from a JSON value (a message member or a command argument).
Result<DisplayMonitor> deserialize_display_monitor_value(const nlohmann::json& value);
Result<DisplayTopology> deserialize_display_topology_value(const nlohmann::json& value);
Result<ComputerPlacement> deserialize_computer_placement_value(const nlohmann::json& value);
Result<ComputerLayout> deserialize_computer_layout_value(const nlohmann::json& value);
Result<StoredComputerLink> deserialize_stored_computer_link_value(const nlohmann::json& value);

// Reads from JSON text: one value nested at most 128 deep with only white space after it.
Result<DisplayTopology> parse_display_topology_text(std::string_view text);
// The text of "computer-layout.json" (an object whose "computers" holds the placements).
Result<ComputerLayout> parse_computer_layout_text(std::string_view text);
// The text of "computer-links.json" (a bare array of links).
Result<std::vector<StoredComputerLink>> parse_computer_links_text(std::string_view text);

// Tolerant reads of optional message members: none when absent (null pointer) or unreadable; the
// error is dropped. Validity is the caller's to check.
std::optional<DisplayTopology> parse_optional_topology(const nlohmann::json* field);
std::optional<ComputerLayout> parse_optional_layout(const nlohmann::json* field);

// As JSON values: objects with every key, in ascending key order.
nlohmann::json display_monitor_to_value(const DisplayMonitor& monitor);
nlohmann::json display_topology_to_value(const DisplayTopology& topology);
nlohmann::json computer_placement_to_value(const ComputerPlacement& placement);
nlohmann::json computer_layout_to_value(const ComputerLayout& layout);
inline nlohmann::json serialize_display_topology(const DisplayTopology& topology) {
  return display_topology_to_value(topology);
}

// In declaration order: the members of the files, and the command answers written compact.
nlohmann::ordered_json write_computer_placement(const ComputerPlacement& placement);
nlohmann::ordered_json write_computer_placements(std::span<const ComputerPlacement> placements);
nlohmann::ordered_json write_stored_computer_link(const StoredComputerLink& link);
// Two-space pretty print with no line feed after the last bracket; the error is the writer's
// (a text that is not UTF-8).
Result<std::string> write_computer_layout_file(std::span<const ComputerPlacement> placements);
Result<std::string> write_computer_links_file(std::span<const StoredComputerLink> links);
// Compact JSON text of an answer in declaration order ("1.0" stays "1.0").
Result<std::string> compact_text(const nlohmann::ordered_json& value);

// 1 to 16 monitors; width and height finite within 1..32768; every monitor finite, at x, y >= 0,
// of positive size, within the desktop plus one unit, its kind at most 32 bytes.
bool is_valid_display_topology(const DisplayTopology& topology);
// One primary "external" monitor covering the whole desktop, at its origin.
DisplayTopology single_monitor_topology(double width, double height);
// Exact equality of every field, monitors in order.
bool display_topology_eq(const DisplayTopology& a, const DisplayTopology& b);
ComputerPlacement clone_computer_placement(const ComputerPlacement& placement);

// The argument "next" of the command `save_computer_layout`, with the command bridge's texts:
// "invalid args `next` for command `save_computer_layout`: <reading error>", or its missing-key text.
Result<ComputerLayout> computer_layout_from_json(const nlohmann::json& args);

}  // namespace korvanet::computers
