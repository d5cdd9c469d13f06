// Puts the camera receiver's shared objects into the subsystem registry: the receiver record, the
// camera source and the start time-outs (a worker the process's main path stops and joins). For
// the desktop application's setup step; headless mode builds no camera.
#pragma once

#include "common/result.hpp"
#include "hub/subsystems.hpp"

namespace korvanet::camera {

Status install_camera_receiver(server::Subsystems& subsystems);

}  // namespace korvanet::camera
