// What the emulated desktop knows of its virtual controllers, for tests and diagnostics.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/controller_bus.hpp"

namespace korvanet::platform::emulated {

struct PluggedController {
  std::uint64_t serial = 0;
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::optional<XusbReport> last_report;  // none until the first update
};

// The controllers plugged right now, in plugging order.
std::vector<PluggedController> plugged_controllers();

}  // namespace korvanet::platform::emulated
