#include "media/lookups.hpp"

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

void spawn_artwork_lookup(server::AppState state, MediaSessionSnapshot snapshot) {
  spawn_task(lookup_artwork(std::move(state), std::move(snapshot)), "artwork lookup");
}

boost::asio::awaitable<void> lookup_artwork(server::AppState state, MediaSessionSnapshot snapshot) {
  const auto term = artwork_search_term(snapshot);
  const bool wanted = snapshot.is_available && (!snapshot.artwork || snapshot.artwork->size() < kLargeArtworkBytes);
  if (wanted && term) {
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kArtworkRequestLimit);
    auto context = net::verifying_client_context();
    net::HttpsAddress search = media_services(state).settings.artwork_host;
    search.target = "/search?" + artwork_search_query(*term);
    auto get = net::https_get(context, lookup_request(std::move(search), limit, kSearchBodyLimit));
    const net::HttpsAnswer answer = co_await std::move(get);
    std::optional<std::vector<std::string>> urls;
    if (answer.answered && answer.status < 400 && answer.body_read) urls = artwork_urls_from_answer(answer.body);
    std::optional<ArtworkImage> downloaded;
    for (const auto& url : urls.value_or(std::vector<std::string>{})) {
      // Only verified HTTPS: an address from the answer never reaches a plain-text or local scheme.
      auto address = net::parse_https_url(upscale_artwork_url(url));
      if (!address) continue;
      auto fetch = net::https_get(context, lookup_request(std::move(*address), limit, kArtworkBodyLimit));
      net::HttpsAnswer image = co_await std::move(fetch);
      if (!image.answered || (image.status >= 400 && image.status <= 599) || !image.body_read) continue;
      if (image.body.size() < kMinimumArtworkBytes) continue;
      downloaded =
          ArtworkImage{downloaded_content_type(image.content_type),
                       std::make_shared<const std::vector<std::uint8_t>>(image.body.begin(), image.body.end())};
      break;
    }
    if (downloaded && (!snapshot.artwork || snapshot.artwork->size() < downloaded->size()))
      snapshot.artwork = std::move(downloaded);
  }
  if (auto published = publish_media_snapshot(state, snapshot); !published) log_line(published.error());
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
  for (const auto& result : *results) {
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
