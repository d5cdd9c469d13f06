#include "companion/unbuilt_commands.hpp"

#include "commands/setup_modes.hpp"

#include <system_error>

#include "discovery/nearby.hpp"
#include "hub/companion_state.hpp"
#include "platform/launch.hpp"

namespace korvanet::companion {

namespace asio = boost::asio;
using bridge::Answer;
using bridge::CallContext;
using bridge::SyncBody;
using nlohmann::ordered_json;

namespace {

std::string not_built(const std::string& feature) { return feature + " is not available in this build of Korvanet"; }

SyncBody refuse(std::string feature) {
  return [text = not_built(feature)](const CallContext&) -> Answer { return fail(text); };
}

SyncBody answer(ordered_json value) {
  return [value = std::move(value)](const CallContext&) -> Answer { return value; };
}

ordered_json idle_camera_status() {
  return {{"isRunning", false},
          {"sourceActive", false},
          {"sourceSettings", ordered_json::object()},
          {"sourceRotation", 0},
          {"sourceDeviceId", nullptr},
          {"connectedClients", 0},
          {"encodedPacketsReceived", 0},
          {"framesPublished", 0},
          {"decodeFailures", 0},
          {"recoveryRequests", 0},
          {"queueResets", 0},
          {"lastDecodeMs", 0.0},
          {"lastQueueMs", 0.0},
          {"bytesPublished", 0},
          {"lastResolution", nullptr},
          {"lastError", nullptr},
          {"zoomFactor", 1.0},
          {"torchEnabled", false},
          {"torchLevel", 0.0},
          {"focusPoint", nullptr},
          {"audioMuted", false},
          {"systemCamera",
           {{"macosMajorVersion", nullptr},
            {"supported", false},
            {"bundled", false},
            {"available", false},
            {"status", "unavailable"},
            {"message", not_built("The webcam")}}}};
}

ordered_json idle_camera_audio_status() {
  return {{"available", false},     {"sessionId", 0},           {"microphone", false},
          {"speaker", false},       {"microphoneReady", false}, {"speakerReady", false},
          {"microphonePackets", 0}, {"speakerPackets", 0},      {"lastError", nullptr}};
}

Answer discover_nearby(const CallContext&) {
  auto found = server::browse_nearby_computers();
  if (!found) return fail(found.error());
  ordered_json list = ordered_json::array();
  for (const auto& computer : *found) list.push_back(server::to_json_value(computer));
  return list;
}

}  // namespace

void add_unbuilt_commands(bridge::CommandBodies& bodies) {
  // Computer links: their states are registered only once the subsystem lands, so until then the
  // bridge answers the missing state; the nearby browse needs none of them.
  for (const char* name : {"start_computer_capture", "stop_computer_capture", "computer_capture_status",
                           "pair_computer", "save_computer_layout", "computer_links", "computer_display_topologies",
                           "reset_computer_pairings", "computer_layout", "computer_connection_status"}) {
    bodies.set(name, refuse("Linking computers"));
  }
  bodies.set("unlink_computer", bridge::AsyncBody([](CallContext) -> asio::awaitable<Answer> {
               co_return fail(not_built("Linking computers"));
             }));
  bodies.set("discover_nearby_computers", SyncBody(discover_nearby));

  // Camera and audio: the receiver never runs.
  bodies.set("camera_status", answer(idle_camera_status()));
  bodies.set("camera_audio_status", answer(idle_camera_audio_status()));
  bodies.set("open_camera_settings", SyncBody([](const CallContext&) -> Answer {
               const std::vector<std::string> arguments = {"ms-settings:privacy-webcam"};
               if (auto started = platform::start_process("explorer.exe", arguments); !started) {
                 return fail("could not open camera settings: " + started.error());
               }
               return ordered_json(nullptr);
             }));
  bodies.set("install_camera_audio", SyncBody([](const CallContext&) -> Answer {
               return fail("Automatic audio installation is not available on this platform");
             }));
  bodies.set("activate_camera_extension", SyncBody([](const CallContext&) -> Answer {
               auto setup = commands::windows_components_status();
               if (!setup) return fail(setup.error());
               return idle_camera_status();
             }));
  bodies.set("configure_camera_audio", bridge::AsyncBody([](CallContext) -> asio::awaitable<Answer> {
               co_return fail(not_built("Camera audio"));
             }));
  bodies.set("configure_camera", bridge::AsyncBody([](CallContext) -> asio::awaitable<Answer> {
               co_return fail(not_built("Camera mode"));
             }));
}

}  // namespace korvanet::companion
