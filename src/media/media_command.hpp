// Media and volume commands on the desktop: the volume keys and the system media session.
#pragma once

#include <string_view>

namespace korvanet::media {

// "mute", "volume_down", "volume_up": one press and release of the virtual keys 173, 174, 175 in
// one batch, true when both were injected. "play_pause", "next", "previous": the media session's
// request, true when it was accepted. Any other name: false. Blocks.
bool run_media_command(std::string_view command);

}  // namespace korvanet::media
