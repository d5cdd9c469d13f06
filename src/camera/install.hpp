// Puts the camera receiver into the subsystem registry: the receiver record, the camera source,
// the start time-outs, the camera-audio session, the decoder thread "korvanet-camera-decode" and
// the camera bridge on the runtime (each a worker the process's main path stops and joins). The
// desktop application's setup step makes it at start; headless mode makes it on first use.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "camera/camera_bridge.hpp"
#include "camera/camera_control.hpp"
#include "camera/camera_pipeline.hpp"
#include "common/result.hpp"
#include "hub/subsystems.hpp"

namespace korvanet::camera {

struct CameraInstallOptions {
  CameraDecoderSeams decoder = default_decoder_seams();
  boost::asio::ip::tcp::endpoint bridge_address{boost::asio::ip::make_address_v4("127.0.0.1"), kCameraBridgePort};
  std::function<CameraExtensionDiagnostics()> component_status;  // camera_component_status when empty
};

Status install_camera_receiver(server::Subsystems& subsystems, boost::asio::io_context& io,
                               CameraInstallOptions options = {});

// Nothing of the camera runs yet: the first device session or camera message that asks
// `camera_services_on_use` makes the receiver as `install_camera_receiver` does. Once the registry
// is stopped nothing is made; `io` must outlive that.
Status install_camera_receiver_on_first_use(server::Subsystems& subsystems, boost::asio::io_context& io,
                                            CameraInstallOptions options = {});

// The installed camera, made now when it waits for its first use; none without a camera, after
// the registry stopped, or when making it failed (that is logged once).
std::optional<CameraServices> camera_services_on_use(server::Subsystems& subsystems);

}  // namespace korvanet::camera
