#include "platform/media_session.hpp"

#include "platform/emulated/desktop_model.hpp"
#include "platform/emulated/journal.hpp"

namespace korvanet::platform {

bool request_media_session(MediaSessionRequest request) {
  const auto& session = emulated::desktop_description().value("mediaSession", nlohmann::json());
  const bool accepted = session.is_boolean() && session.get<bool>();
  const char* name = request == MediaSessionRequest::play_pause ? "play_pause"
                     : request == MediaSessionRequest::next     ? "next"
                                                                : "previous";
  emulated::journal("media_session_request", {{"request", name}, {"accepted", accepted}});
  return accepted;
}

}  // namespace korvanet::platform
