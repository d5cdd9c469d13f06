#include "media/media_messages.hpp"

#include "async/blocking.hpp"
#include "common/diagnostics.hpp"
#include "hub/companion_state.hpp"
#include "media/lookups.hpp"
#include "media/media_command.hpp"
#include "media/media_services.hpp"
#include "media/now_playing.hpp"

namespace korvanet::media {

using namespace server;

namespace {

using boost::asio::awaitable;

template <class T>
nlohmann::json or_null(const std::optional<T>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json();
}

awaitable<void> media_control(HandlerContext context) {
  const auto it = context.message.find("command");
  const std::string command = it != context.message.end() && it->is_string() ? it->get<std::string>() : "";
  const AppState app = context.app_state;
  bool sent = false;
  try {
    auto run = run_blocking([command] { return media::run_media_command(command); });
    sent = co_await std::move(run);
  } catch (const std::exception&) {
    sent = false;
  }
  log_line("[sablecrest] media.control command=" + command + " sent=" + (sent ? "true" : "false"));
  if (sent) {
    auto refresh = refresh_media_session();
    MediaSessionSnapshot snapshot = co_await std::move(refresh);
    const Result<bool> lookup_due = publish_media_snapshot(app, snapshot);
    if (!lookup_due) {
      log_line(lookup_due.error());
      co_return;
    }
    if (*lookup_due) spawn_artwork_lookup(clone_app_state(app), std::move(snapshot));
    co_return;
  }
  // A command that was not sent changed nothing on the desktop: the devices get the stored state
  // back as it is, so a control that moved ahead of the answer returns to the truth.
  auto music = app.state->with([](ServerState& s) { return s.snapshot.music; });
  if (!music) {
    log_line(music.error());
    co_return;
  }
  broadcast_message(app, {{"type", "state.patch"}, {"state", {{"music", *music}}}});
}

awaitable<void> blackberry_media_get(HandlerContext context) {
  auto parts = context.app_state.state->with([](ServerState& s) {
    return std::pair{music_state_from_value(s.snapshot.music), lyrics_state_from_value(s.snapshot.lyrics)};
  });
  if (!parts) {
    log_line(parts.error());
    co_return;
  }
  broadcast_message(context.app_state, blackberry_media_state_message(parts->first, parts->second, context.token));
}

class MusicPart final : public SnapshotContributor {
 public:
  void write_initial(StateSnapshot& snapshot) const override { snapshot.music = music_state_to_value(MusicState{}); }
};

class LyricsPart final : public SnapshotContributor {
 public:
  void write_initial(StateSnapshot& snapshot) const override {
    snapshot.lyrics = lyrics_state_to_value(LyricsState::not_found());
  }
};

}  // namespace

void install_media_message_handlers(Dispatcher& dispatcher) {
  dispatcher.install("media.control", media_control);
  dispatcher.install("blackberry.media.get", blackberry_media_get);
}

nlohmann::json blackberry_media_state_message(const MusicState& music, const LyricsState& lyrics,
                                              const std::string& target_token) {
  const std::uint64_t position = music.position_ms.value_or(0);
  std::optional<std::size_t> current;
  for (std::size_t i = 0; i < lyrics.lines.size(); ++i) {
    if (lyrics.lines[i].start_ms <= position) current = i;
  }
  nlohmann::json line, next;
  if (current) {
    line = lyrics.lines[*current].text;
    if (*current + 1 < lyrics.lines.size()) next = lyrics.lines[*current + 1].text;
  } else if (!lyrics.lines.empty()) {
    next = lyrics.lines.front().text;
  }
  return {{"type", "blackberry.media.state"},
          {"targetToken", target_token},
          {"isPlaying", music.is_playing},
          {"title", or_null(music.title)},
          {"artist", or_null(music.artist)},
          {"album", or_null(music.album)},
          {"artworkAssetId", or_null(music.artwork_asset_id)},
          {"volumePercent", or_null(music.volume_percent)},
          {"lyrics", line},
          {"nextLyric", next}};
}

std::shared_ptr<const SnapshotContributor> music_snapshot_part() { return std::make_shared<MusicPart>(); }
std::shared_ptr<const SnapshotContributor> lyrics_snapshot_part() { return std::make_shared<LyricsPart>(); }

Status install_media(const AppState& state) {
  auto services = make_media_services(media_settings_from_environment());
  state.subsystems->own(services->remote);
  return state.subsystems->provide(std::move(services));
}

}  // namespace korvanet::media
