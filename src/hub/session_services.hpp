// What device connections ask of the camera, second-screen and computer-link services when media
// arrives, when a linked computer says hello and when a device goes away. Each of those services
// fills its part of the hub's extensions (hub/extensions.hpp) before the server runs; until then
// (and for good in builds without them, such as headless mode) a device holds nothing there and
// every call finds nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace korvanet::server {

struct AppState;
struct ComputerLinkRuntime;
class DeviceObserver;

struct CameraSessionServices {
  // A camera video access unit from the device; an error is the receiver's refusal.
  std::function<Status(const std::string& token, std::span<const std::uint8_t> payload)> receive_camera_packet;
  std::function<bool(const std::string& token)> is_camera_source_device;
  // True (and consumed) when the decoder wants a key frame and the throttle allows one now.
  std::function<bool()> take_camera_recovery_request;
  std::function<void(const std::string& token, std::span<const std::uint8_t> payload, std::uint32_t sequence)>
      queue_microphone_audio;
  std::function<void(const std::string& token)> end_audio_session_for_device;
  // Ends the device's camera audio and, for the camera source, releases the camera.
  std::function<void(const AppState& state, const std::string& token)> release_device_camera;
};

struct SecondScreenSessionServices {
  // Stops the device's second-screen session; true when it had one.
  std::function<bool(const std::string& token)> stop_second_screen_session;
  std::function<void(const AppState& state)> broadcast_display_status;
  // Applies a touch or scroll event of the device's session; nothing when it has none.
  std::function<void(const std::string& token, const nlohmann::json& message)> handle_touch_input;
};

// What a linked computer's hello leaves to do once "state lock" is released: its refusal, and the
// blocking rest of its registration (placement and save) for the blocking pool, which answers its
// own refusal text.
struct InboundAdmission {
  std::optional<std::string> refusal;
  std::function<std::optional<std::string>()> place;  // empty when nothing follows
};

struct ComputerLinkSessionServices {
  // Admits the inbound link of a linked computer's "client.hello" on connection `connection_id`
  // from `peer_address` (the remote IP address text). Called with "state lock" held and the
  // runtime copied out of its slot. Nothing to do when the hello does not read (no identity, name
  // or displays).
  std::function<InboundAdmission(ComputerLinkRuntime& runtime, const nlohmann::json& hello, const std::string& token,
                                 const std::string& connection_id, const std::string& peer_address)>
      register_inbound_computer;
};

// The releases of each service as device observers, reading the services of the state's extensions:
// the camera at a session's end and at the last cable's end; the second-screen session at the last
// cable's end (with the targeted and the general display status when one stopped). A service that
// lands with its own observer takes the place of its line here.
std::shared_ptr<const DeviceObserver> camera_session_release();
std::shared_ptr<const DeviceObserver> second_screen_session_release();

}  // namespace korvanet::server
