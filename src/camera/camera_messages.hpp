// The camera as the hub meets it: the device messages "camera.status", "camera.audio.request" and
// "camera.audio.status", what device sessions ask of the camera when media arrives, and the
// camera's release when a device's session ends, its last cable ends or it is revoked. A camera
// that waits for its first use (headless mode) is made by the first device session or camera
// message; without a camera a device is never the camera source.
#pragma once

#include <memory>

#include "hub/dispatcher.hpp"
#include "hub/extensions.hpp"
#include "hub/session_services.hpp"
#include "hub/subsystems.hpp"

namespace korvanet::camera {

void install_camera_message_handlers(server::Dispatcher& dispatcher);

// Fills the session services over the camera objects of `subsystems` (looked up at each call).
void add_camera_session_services(server::CameraSessionServices& services, std::weak_ptr<server::Subsystems> subsystems);

std::shared_ptr<const server::DeviceObserver> camera_device_release();

// Makes a camera that waits for its first use when a device session starts; sends nothing.
std::shared_ptr<const server::SessionHook> camera_session_start();

}  // namespace korvanet::camera
