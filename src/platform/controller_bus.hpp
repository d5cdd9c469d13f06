// The virtual gamepad bus: a wired Xbox 360 controller that the desktop sees as real hardware.
#pragma once

#include <cstdint>
#include <memory>

#include "common/result.hpp"

namespace korvanet::platform {

// One Xbox 360 input report: the button word, triggers 0..255 and signed 16-bit thumb axes.
struct XusbReport {
  std::uint16_t buttons = 0;
  std::uint8_t left_trigger = 0;
  std::uint8_t right_trigger = 0;
  std::int16_t thumb_lx = 0;
  std::int16_t thumb_ly = 0;
  std::int16_t thumb_rx = 0;
  std::int16_t thumb_ry = 0;
  bool operator==(const XusbReport&) const = default;
};

// A plugged controller. Destroying it unplugs it and closes it.
class VirtualController {
 public:
  virtual ~VirtualController() = default;
  // Blocks until the bus reports the controller ready; the bus error otherwise.
  virtual Status wait_ready() = 0;
  virtual Status update(const XusbReport& report) = 0;
};

// A connection to the bus driver; it outlives the controllers plugged through it.
class ControllerBusConnection {
 public:
  virtual ~ControllerBusConnection() = default;
  // Creates a wired Xbox 360 controller with these ids and plugs it in; the bus error otherwise.
  virtual Result<std::unique_ptr<VirtualController>> plug_x360(std::uint16_t vendor_id, std::uint16_t product_id) = 0;
};

class ControllerBus {
 public:
  virtual ~ControllerBus() = default;
  // Connects to the bus driver; the bus error when it is missing or refuses.
  virtual Result<std::unique_ptr<ControllerBusConnection>> connect() = 0;
};

// The desktop's own bus.
std::shared_ptr<ControllerBus> controller_bus();

}  // namespace korvanet::platform
