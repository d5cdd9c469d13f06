#include "hub/device_media.hpp"

#include "common/json/device_message.hpp"

#include "hub/device_session.hpp"
#include "hub/extensions.hpp"
#include "hub/second_screen_touch.hpp"
#include "protocol/media_packet.hpp"

namespace korvanet::server {

Status handle_device_media_packet(const AppState& state, const std::string& token, RevocationWatch& revocation,
                                  std::span<const std::uint8_t> data, bool from_cable) {
  if (data.size() > kMaxDeviceBinaryMessage) return {};
  auto paired = revocation.paired(state);
  if (!paired) return fail(paired.error());
  if (!*paired) return {};
  auto packet = decode_media_packet(data);
  if (!packet) return {};

  const auto& camera = state.extensions->camera;
  const auto is_source = [&] { return camera.is_camera_source_device && camera.is_camera_source_device(token); };
  switch (static_cast<StreamKind>(packet->kind)) {
    case StreamKind::camera_video:
      if (camera.receive_camera_packet) (void)camera.receive_camera_packet(token, packet->payload);
      if (is_source() && camera.take_camera_recovery_request && camera.take_camera_recovery_request()) {
        broadcast_message(state, {{"action", "keyframe"}, {"targetToken", token}, {"type", "camera.control"}});
      }
      break;
    case StreamKind::microphone_audio:
      if (is_source()) {
        if (camera.queue_microphone_audio) camera.queue_microphone_audio(token, packet->payload, packet->sequence);
      } else if (camera.end_audio_session_for_device) {
        camera.end_audio_session_for_device(token);
      }
      break;
    case StreamKind::second_screen_touch: {
      // Second-screen touches come over the cable only.
      if (!from_cable) break;
      const auto touch = strict_json::parse_device_message(packet->payload);
      if (!touch.is_discarded()) handle_touch_input(state, token, touch);
      break;
    }
    default:  // other kinds are not the device's to send
      break;
  }
  return {};
}

}  // namespace korvanet::server
