// The desktop page's camera commands: the camera and camera-audio status, starting and stopping a
// device's camera, its microphone and speaker switches, the camera components' activation, the
// audio setup and the camera privacy page.
#pragma once

#include "bridge/command_bridge.hpp"

namespace korvanet::companion {

void add_camera_commands(bridge::CommandBodies& bodies);

}  // namespace korvanet::companion
