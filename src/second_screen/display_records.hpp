// Where the desktop's monitors are, and which one a display id names: 100 the primary monitor, 101
// and 102 the first and second monitor of the program's virtual display driver (its adapter's
// description holds the product word). Nothing is cached: every call asks the desktop again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/display.hpp"

namespace korvanet::second_screen {

inline constexpr std::uint32_t kPrimaryDisplayId = 100;
inline constexpr std::uint32_t kFirstVirtualDisplayId = 101;
inline constexpr std::uint32_t kSecondVirtualDisplayId = 102;

struct DisplayRecord {
  std::string device_name;
  std::string label;  // the adapter's description, else the attached monitor's, else empty
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool primary = false;
  bool operator==(const DisplayRecord&) const = default;
};

// Every monitor with readable information and a non-empty rectangle, in the desktop's order.
std::vector<DisplayRecord> list_display_records(platform::Displays& displays = platform::displays());

// The monitor `display_id` names, or none.
std::optional<DisplayRecord> enumerate_displays(std::uint32_t display_id,
                                                platform::Displays& displays = platform::displays());

// "<device name> '<label>' <width>x<height> at (<x>, <y>) primary=<true|false>", for diagnostics.
std::string describe_display(const DisplayRecord& record);

}  // namespace korvanet::second_screen
