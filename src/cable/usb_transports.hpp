// The start of both cable paths: the iOS thread and the Android watcher, once per process, from
// the companion server's start. Both threads belong to the state's subsystems, which stop and join
// them with the process's main path.
#pragma once

#include "cable/android_transport.hpp"
#include "cable/ios_transport.hpp"
#include "hub/companion_state.hpp"

namespace korvanet::cable {

struct UsbTransportOptions {
  IosTransportOptions ios;
  AndroidTransportOptions android;
};

// Starts "Korvanet-iOS-USB" and "Korvanet-Android-USB" with clones of the state; Android cable
// sessions run on the runtime this is called from. A thread that cannot be created is left out
// with a diagnostic line. Call it from within the runtime.
void start_usb_transports(const server::AppState& state, UsbTransportOptions options = {});

}  // namespace korvanet::cable
