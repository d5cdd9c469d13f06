// The background lookups of lyrics and artwork at their outside services.
#pragma once

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"
#include "media/lyrics.hpp"
#include "media/music_state.hpp"

namespace korvanet::server {
struct AppState;
}

namespace korvanet::media {

inline constexpr const char* kLookupUserAgent = "Sablecrest/0.1";
inline constexpr std::chrono::seconds kLyricsRequestLimit{8};
inline constexpr std::chrono::seconds kArtworkRequestLimit{4};
// Bounds on what the services can make the process hold.
inline constexpr std::size_t kLyricsBodyLimit = 8 * 1024 * 1024;
inline constexpr std::size_t kSearchBodyLimit = 2 * 1024 * 1024;
inline constexpr std::size_t kArtworkBodyLimit = 20 * 1024 * 1024;
inline constexpr std::size_t kMinimumArtworkBytes = 8'000;

// Starts `lookup_lyrics` on the runtime and returns at once.
void spawn_lyrics_lookup(server::AppState state, LyricsLookupRequest request);
// GET "/api/get" at the lyrics host, the cache write, and the publish while the key still matches.
boost::asio::awaitable<void> lookup_lyrics(server::AppState state, LyricsLookupRequest request);
// Stores `result` when the stored track still has the request's key; the lyrics patch when it
// changed anything. A poisoned lock is the error.
Status publish_lyrics_result(const server::AppState& state, const LyricsLookupRequest& request,
                             const LyricsState& result);

// Starts `lookup_artwork` on the runtime and returns at once.
void spawn_artwork_lookup(server::AppState state, MediaSessionSnapshot snapshot);
// The search, the download of the first large enough cover, and the publish of the snapshot.
boost::asio::awaitable<void> lookup_artwork(server::AppState state, MediaSessionSnapshot snapshot);

// Every "100x100bb", then "60x60bb", then "30x30bb" becomes "1200x1200bb".
std::string upscale_artwork_url(std::string url);
// The query of the search: term, entity=song, media=music, limit=5.
std::string artwork_search_query(const std::string& term);
// The "artworkUrl100" texts of a search answer, in order; none when it does not decode.
std::optional<std::vector<std::string>> artwork_urls_from_answer(std::string_view body);
// The content type of a downloaded cover: the header when visible ASCII starting "image/", else
// "image/jpeg".
std::string downloaded_content_type(const std::string& header);

}  // namespace korvanet::media
