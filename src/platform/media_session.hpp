// The system media session: the player that the desktop's media keys and overlay control.
#pragma once

namespace korvanet::platform {

enum class MediaSessionRequest { play_pause, next, previous };

// Asks the current media session to carry out the request and waits for its answer; false when
// there is no session or it refused.
bool request_media_session(MediaSessionRequest request);

}  // namespace korvanet::platform
