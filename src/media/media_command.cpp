#include "media/media_command.hpp"

#include <array>

#include "platform/keyboard.hpp"
#include "platform/media_session.hpp"

namespace korvanet::media {

namespace {

bool press_volume_key(std::uint16_t virtual_key) {
  const std::array<platform::KeyInputRecord, 2> records = {{{virtual_key, false, false}, {virtual_key, false, true}}};
  return platform::inject_key_events(records) == records.size();
}

}  // namespace

bool run_media_command(std::string_view command) {
  if (command == "mute") return press_volume_key(173);
  if (command == "volume_down") return press_volume_key(174);
  if (command == "volume_up") return press_volume_key(175);
  if (command == "play_pause") return platform::request_media_session(platform::MediaSessionRequest::play_pause);
  if (command == "next") return platform::request_media_session(platform::MediaSessionRequest::next);
  if (command == "previous") return platform::request_media_session(platform::MediaSessionRequest::previous);
  return false;
}

}  // namespace korvanet::media
