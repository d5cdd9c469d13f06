// What the one-shot setup modes ask of attached devices before they install drivers.
#pragma once

namespace korvanet::platform {

class Setup {
 public:
  virtual ~Setup() = default;
  // Asks attached Android phones to switch to accessory mode and waits for one to show up.
  virtual void request_accessory_mode_on_connected_devices() = 0;
};

// The process-wide implementation.
Setup& setup();

}  // namespace korvanet::platform
