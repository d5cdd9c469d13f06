// Puts the camera receiver into the subsystem registry: the receiver record, the camera source,
// the start time-outs, the camera-audio session, the decoder thread "korvanet-camera-decode" and
// the camera bridge on the runtime (each a worker the process's main path stops and joins). For
// the desktop application's setup step; headless mode builds no camera.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "camera/camera_bridge.hpp"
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

}  // namespace korvanet::camera
