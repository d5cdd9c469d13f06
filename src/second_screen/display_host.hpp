// What the second screen's display handling works on: the desktop's displays, the programs it
// runs, the mouse (to focus the pointer), the waits, and the stored start mode. Tests give their
// own; the defaults are the process's desktop.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "platform/display.hpp"
#include "platform/display_tools.hpp"
#include "platform/launch.hpp"
#include "platform/mouse.hpp"
#include "second_screen/start_mode.hpp"
#include "second_screen/touch_input.hpp"

namespace korvanet::second_screen {

struct DisplayHost {
  platform::Displays* displays = &platform::displays();
  platform::DisplayTools* tools = &platform::display_tools();
  platform::Mouse* mouse = &platform::mouse();
  std::function<void(std::chrono::milliseconds)> sleep;  // empty: the calling thread sleeps
  std::function<std::string()> start_mode;               // empty: the stored start mode
  std::function<bool()> packaged;                        // empty: the process's package identity

  void wait(std::chrono::milliseconds duration) const {
    if (sleep) {
      sleep(duration);
    } else {
      std::this_thread::sleep_for(duration);
    }
  }
  std::string stored_start_mode() const { return start_mode ? start_mode() : load_second_screen_start_mode(); }
  bool packaged_application() const { return packaged ? packaged() : platform::has_package_identity(); }
  TouchDesktop touch_desktop() const { return TouchDesktop{mouse, displays, {}}; }
};

}  // namespace korvanet::second_screen
