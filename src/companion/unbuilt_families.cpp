#include "companion/unbuilt_families.hpp"

#include <chrono>

#include "common/diagnostics.hpp"
#include "common/random.hpp"
#include "hub/dispatcher.hpp"

namespace korvanet::companion {

using namespace server;

namespace {

using boost::asio::awaitable;

bool true_member(const nlohmann::json& message, const char* key) {
  const auto it = message.find(key);
  return it != message.end() && it->is_boolean() && it->get<bool>();
}

awaitable<void> ignore(HandlerContext) { co_return; }

// Camera and audio: no camera receiver, so no device becomes the camera source and no audio
// session can be enabled; clearing the session still draws a new session id.
awaitable<void> camera_status(HandlerContext context) {
  const bool wants = true_member(context.message, "active");
  const auto position = context.message.find("cameraPosition");
  broadcast_message(context.app_state, {{"type", "camera.status"},
                                        {"targetToken", context.token},
                                        {"active", false},
                                        {"cameraPosition", position != context.message.end() ? *position : nullptr},
                                        {"audioVersion", 1},
                                        {"audioSupported", false},
                                        {"audioAvailable", false},
                                        {"allowed", !wants},
                                        {"error", wants ? nlohmann::json("camera_unavailable") : nlohmann::json()}});
  co_return;
}

awaitable<void> camera_audio_request(HandlerContext context) {
  if (true_member(context.message, "microphone") || true_member(context.message, "speaker")) {
    broadcast_message(context.app_state, {{"type", "camera.control"},
                                          {"targetToken", context.token},
                                          {"action", "audioError"},
                                          {"message", "Start this phone's Camera mode before enabling audio"}});
    co_return;
  }
  std::uint32_t session_id = random_uniform(0, UINT32_MAX);
  if (session_id == 0) session_id = 1;
  broadcast_message(context.app_state, {{"type", "camera.control"},
                                        {"targetToken", context.token},
                                        {"action", "audio"},
                                        {"sessionId", session_id},
                                        {"microphone", false},
                                        {"speaker", false}});
  co_return;
}

}  // namespace

void install_unbuilt_families(Dispatcher& dispatcher) {
  dispatcher.install("camera.status", camera_status);
  dispatcher.install("camera.audio.status", ignore);  // only the camera source's answers count
  dispatcher.install("camera.audio.request", camera_audio_request);

  // Computer links: without the link runtime every type of the family has no effect. The answer
  // to a linked computer's hello needs this desktop's display topology, which comes with them.
  for (const char* type :
       {"client.hello", "computer.key", "computer.media", "computer.button", "computer.scroll", "computer.pointer",
        "computer.gesture", "computer.peers", "computer.route", "computer.layout", "computer.displays.get",
        "computer.control.release", "computer.control.takeover"}) {
    dispatcher.install(type, ignore);
  }
}

}  // namespace korvanet::companion
