#include "media/lookups.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/beast/http/status.hpp>

#include "async/runtime.hpp"
#include "common/diagnostics.hpp"
#include "common/json/dom.hpp"
#include "common/text.hpp"
#include "hub/companion_state.hpp"
#include "media/media_services.hpp"
#include "media/now_playing.hpp"
#include "net/https/https_client.hpp"
#include "platform/config_dir.hpp"

namespace korvanet::media {

namespace {

void spawn_task(boost::asio::awaitable<void> task, const char* what) {
  boost::asio::co_spawn(server::Runtime::current().io(), std::move(task), [what](std::exception_ptr error) {
    if (error) log_line(std::string("[sablecrest] ") + what + " ended: " + exception_text(error));
  });
}

net::HttpsRequest lookup_request(net::HttpsAddress address, std::chrono::milliseconds limit, std::size_t body_limit) {
  return {std::move(address), {{"user-agent", std::string(kLookupUserAgent)}}, limit, body_limit};
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
}

}  // namespace

void spawn_lyrics_lookup(server::AppState state, LyricsLookupRequest request) {
  spawn_task(lookup_lyrics(std::move(state), std::move(request)), "lyrics lookup");
}

boost::asio::awaitable<void> lookup_lyrics(server::AppState state, LyricsLookupRequest request) {
  net::HttpsAddress address = media_services(state).settings.lyrics_host;
  address.target = "/api/get?" + lyrics_query(request);
  auto get = net::https_get(net::verifying_client_context(),
                            lookup_request(std::move(address), kLyricsRequestLimit, kLyricsBodyLimit));
  const net::HttpsAnswer answer = co_await std::move(get);
  LyricsState result = LyricsState::not_found();
  if (answer.answered && answer.status >= 200 && answer.status <= 299) {
    std::string lrc;
    if (answer.body_read) result = lyrics_from_answer(answer.body, &lrc);
    if (result.is_available()) cache_lyrics_file(platform::config_dir(), request, lrc);
  } else if (answer.answered && answer.status != 404) {
    log_line("[sablecrest] LRCLIB lookup failed for " + request.title + ": HTTP " + net::status_text(answer.status));
  }
  if (auto published = publish_lyrics_result(state, request, result); !published) log_line(published.error());
}

Status publish_lyrics_result(const server::AppState& app, const LyricsLookupRequest& request,
                             const LyricsState& result) {
  nlohmann::json patch;
  {
    auto guard = app.state->lock();
    if (!guard) return fail(guard.error());
    server::ServerState& s = **guard;
    const MusicState stored = music_state_from_value(s.snapshot.music);
    if (!stored.title) return {};
    const auto key = lyrics_lookup_key(*stored.title, trimmed_or_none(stored.artist), trimmed_or_none(stored.album),
                                       stored.duration_ms);
    if (!key || *key != request.key) return {};  // the track changed while the lookup ran
    if (result == lyrics_state_from_value(s.snapshot.lyrics)) return {};
    s.snapshot.lyrics = lyrics_state_to_value(result);
    patch = {{"type", "state.patch"}, {"state", {{"lyrics", s.snapshot.lyrics}}}};
  }
  server::broadcast_message(app, patch);
  return {};
}

bool ArtworkLookupGate::try_start(const std::string& track, Time now) {
  std::lock_guard lock(mutex_);
  if (running_.contains(track)) return false;
  if (retry_ && retry_->track == track && now < retry_->not_before) return false;
  running_.insert(track);
  return true;
}

void ArtworkLookupGate::finish(const std::string& track, bool back_off, Time now) {
  std::lock_guard lock(mutex_);
  running_.erase(track);
  if (!back_off) {
    if (retry_ && retry_->track == track) retry_.reset();
    return;
  }
  if (!retry_ || retry_->track != track) retry_ = Retry{track, 0, now};
  const unsigned doublings = std::min(retry_->failures, 16u);
  ++retry_->failures;
  retry_->not_before =
      now + std::min<std::chrono::seconds>(kArtworkRetryFirst * (1u << doublings), kArtworkRetryLongest);
}

namespace {

// The snapshot's track is the stored one; a poisoned lock counts as a change.
bool still_current(const server::AppState& app, const MediaSessionSnapshot& snapshot) {
  auto same = app.state->with(
      [&](server::ServerState& s) { return same_track(music_state_from_value(s.snapshot.music), snapshot); });
  return same && *same;
}

// Runs one gated lookup and frees its track in the gate however the lookup ends.
boost::asio::awaitable<void> gated_artwork_lookup(server::AppState state, MediaSessionSnapshot snapshot,
                                                  std::string track) {
  struct Release {
    ArtworkLookupGate& gate;
    std::string track;
    bool back_off = false;
    ~Release() { gate.finish(track, back_off, std::chrono::steady_clock::now()); }
  } release{media_services(state).artwork_lookups, std::move(track)};
  auto lookup = lookup_artwork(state, std::move(snapshot));
  release.back_off = co_await std::move(lookup);
}

}  // namespace

void spawn_artwork_lookup(server::AppState state, MediaSessionSnapshot snapshot) {
  const auto term = artwork_search_term(snapshot);
  if (!snapshot.is_available || !term) return;
  if (!media_services(state).artwork_lookups.try_start(*term, std::chrono::steady_clock::now())) return;
  spawn_task(gated_artwork_lookup(std::move(state), std::move(snapshot), *term), "artwork lookup");
}

boost::asio::awaitable<bool> lookup_artwork(server::AppState state, MediaSessionSnapshot snapshot) {
  const auto term = artwork_search_term(snapshot);
  const bool wanted = snapshot.is_available && (!snapshot.artwork || snapshot.artwork->size() < kLargeArtworkBytes);
  if (!wanted || !term) co_return false;
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kArtworkRequestLimit);
  auto context = net::verifying_client_context();
  net::HttpsAddress search = media_services(state).settings.artwork_host;
  search.target = "/search?" + artwork_search_query(*term);
  auto get = net::https_get(context, lookup_request(std::move(search), limit, kSearchBodyLimit));
  net::HttpsAnswer answer = co_await std::move(get);
  std::optional<std::vector<std::string>> urls;
  if (answer.answered && answer.status < 400 && answer.body_read) urls = artwork_urls_from_answer(answer.body);
  answer = {};
  std::optional<ArtworkImage> downloaded;
  for (const auto& url : urls.value_or(std::vector<std::string>{})) {
    // A lookup for a track that no longer plays is of no use: it stops before the next download.
    if (!still_current(state, snapshot)) co_return false;
    // Only verified HTTPS: an address from the answer never reaches a plain-text or local scheme.
    auto address = net::parse_https_url(upscale_artwork_url(url));
    if (!address) continue;
    auto fetch = net::https_get(context, lookup_request(std::move(*address), limit, kArtworkBodyLimit));
    net::HttpsAnswer image = co_await std::move(fetch);
    if (!image.answered || (image.status >= 400 && image.status <= 599) || !image.body_read) continue;
    if (image.body.size() < kMinimumArtworkBytes) continue;
    downloaded = ArtworkImage{downloaded_content_type(image.content_type),
                              std::make_shared<const std::vector<std::uint8_t>>(image.body.begin(), image.body.end())};
    break;
  }
  const Result<bool> current = publish_artwork_result(state, snapshot, downloaded);
  if (!current) {
    log_line(current.error());
    co_return false;
  }
  co_return *current && !(downloaded && downloaded->size() >= kLargeArtworkBytes);
}

Result<bool> publish_artwork_result(const server::AppState& app, const MediaSessionSnapshot& snapshot,
                                    const std::optional<ArtworkImage>& downloaded) {
  MediaServices& services = media_services(app);
  nlohmann::json patch;
  {
    auto guard = app.state->lock();
    if (!guard) return fail(guard.error());
    server::ServerState& s = **guard;
    MusicState stored = music_state_from_value(s.snapshot.music);
    if (!stored.is_available || !same_track(stored, snapshot)) return false;  // the track changed meanwhile
    if (!downloaded) return true;
    MediaSessionSnapshot cover;
    cover.title = stored.title;
    cover.artist = stored.artist;
    cover.album = stored.album;
    cover.artwork = downloaded;
    auto id = choose_artwork_asset_id(stored, s, services.artwork, cover);
    if (id == stored.artwork_asset_id) return true;  // the stored cover is as large or larger
    stored.artwork_asset_id = std::move(id);
    s.snapshot.music = music_state_to_value(stored);
    patch = {{"type", "state.patch"}, {"state", {{"music", s.snapshot.music}}}};
  }
  server::broadcast_message(app, patch);
  return true;
}

std::string upscale_artwork_url(std::string url) {
  replace_all(url, "100x100bb", "1200x1200bb");
  replace_all(url, "60x60bb", "1200x1200bb");
  replace_all(url, "30x30bb", "1200x1200bb");
  return url;
}

std::string artwork_search_query(const std::string& term) {
  return "term=" + form_encode(term) + "&entity=song&media=music&limit=5";
}

std::optional<std::vector<std::string>> artwork_urls_from_answer(std::string_view body) {
  const auto value = strict_json::parse_value(body);
  if (!value || !value->is_object()) return std::nullopt;
  const auto results = value->find("results");
  if (results == value->end() || !results->is_array()) return std::nullopt;
  std::vector<std::string> urls;
  std::size_t taken = 0;
  for (const auto& result : *results) {
    if (taken++ == kArtworkSearchResults) break;
    if (!result.is_object()) return std::nullopt;
    const auto url = strict_json::StrictObject(result).optional_string("artworkUrl100");
    if (!url) return std::nullopt;
    if (*url) urls.push_back(**url);
  }
  return urls;
}

std::string downloaded_content_type(const std::string& header) {
  if (header.starts_with("image/") && is_visible_ascii_or_tab(header)) return header;
  return "image/jpeg";
}

}  // namespace korvanet::media
