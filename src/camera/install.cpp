#include "camera/install.hpp"

#include "camera/components.hpp"
#include "camera/start_timeout.hpp"

namespace korvanet::camera {

Status install_camera_receiver(server::Subsystems& subsystems) {
  auto bridge = std::make_shared<CameraBridgeState>(camera_component_status);
  if (auto s = subsystems.provide(bridge); !s) return s;
  if (auto s = subsystems.provide(std::make_shared<CameraSourceState>(bridge)); !s) return s;
  auto timeouts = std::make_shared<CameraStartTimeouts>();
  if (auto s = subsystems.provide(timeouts); !s) return s;
  subsystems.own(timeouts);
  return {};
}

}  // namespace korvanet::camera
