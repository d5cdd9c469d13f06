// Emulated accessory-mode request: nothing is attached to this machine; the request is journaled.
#include "platform/setup.hpp"

#include "platform/emulated/journal.hpp"

namespace korvanet::platform {

namespace {

class EmulatedSetup final : public Setup {
 public:
  void request_accessory_mode_on_connected_devices() override { emulated::journal("accessory_mode_request"); }
};

}  // namespace

Setup& setup() {
  static EmulatedSetup instance;
  return instance;
}

}  // namespace korvanet::platform
