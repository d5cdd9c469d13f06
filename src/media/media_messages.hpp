// The media family of device messages ("media.control", "blackberry.media.get"), the BlackBerry
// now-playing answer, the media snapshot parts and the installer of the subsystem's shared objects.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "hub/dispatcher.hpp"
#include "hub/extensions.hpp"
#include "media/lyrics.hpp"
#include "media/music_state.hpp"

namespace korvanet::media {

void install_media_message_handlers(server::Dispatcher& dispatcher);

// {"type": "blackberry.media.state", "targetToken", ...}: absent values as null, the lyric line
// at the playback position and the one after it.
nlohmann::json blackberry_media_state_message(const MusicState& music, const LyricsState& lyrics,
                                              const std::string& target_token);

// The starting "music" and "lyrics" parts: nothing playing, no lyrics found.
std::shared_ptr<const server::SnapshotContributor> music_snapshot_part();
std::shared_ptr<const server::SnapshotContributor> lyrics_snapshot_part();

// Registers the media services (settings from the environment) and their worker in the state's
// subsystems.
Status install_media(const server::AppState& state);

}  // namespace korvanet::media
