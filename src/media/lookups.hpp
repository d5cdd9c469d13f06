// The background lookups of lyrics and artwork at their outside services.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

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
// Bounds on what the services can make the process hold. A lyrics answer is a few KiB of LRC text;
// the parser bounds what its lines may hold.
inline constexpr std::size_t kLyricsBodyLimit = 512 * 1024;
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

// The results of a search that are tried: as many as the query asks for.
inline constexpr std::size_t kArtworkSearchResults = 5;
// After a lookup that leaves its track without a large cover, the next one for that track waits
// this long, doubled after each further such lookup up to the longest wait.
inline constexpr std::chrono::seconds kArtworkRetryFirst{15};
inline constexpr std::chrono::seconds kArtworkRetryLongest{5 * 60};

// One artwork lookup per track at a time, and a growing pause before a track is searched again
// after a lookup that found it no large cover. A track is named by its search term.
class ArtworkLookupGate {
 public:
  using Time = std::chrono::steady_clock::time_point;
  // Whether a lookup for `track` may start at `now`; one that may counts as running until `finish`.
  bool try_start(const std::string& track, Time now);
  // The lookup for `track` ended at `now`; `back_off` when its track is still playing without a
  // large cover.
  void finish(const std::string& track, bool back_off, Time now);

 private:
  struct Retry {
    std::string track;
    unsigned failures = 0;
    Time not_before;
  };
  std::mutex mutex_;
  std::set<std::string> running_;
  std::optional<Retry> retry_;  // only the latest track that failed
};

// Starts `lookup_artwork` on the runtime and returns at once; nothing when the gate refuses.
void spawn_artwork_lookup(server::AppState state, MediaSessionSnapshot snapshot);
// The search, the download of the first large enough cover among the first results, and its
// publish. Stops when the track changes. Answers whether to back off: the track still plays
// without a cover of kLargeArtworkBytes or more.
boost::asio::awaitable<bool> lookup_artwork(server::AppState state, MediaSessionSnapshot snapshot);
// Stores the downloaded cover for the snapshot's track when that is still the stored track and
// the cover is larger than the stored one, and sends the "music" patch then; nothing else of the
// older snapshot is applied. Answers whether the track is still the stored one; a poisoned lock is
// the error.
Result<bool> publish_artwork_result(const server::AppState& state, const MediaSessionSnapshot& snapshot,
                                    const std::optional<ArtworkImage>& downloaded);

// Every "100x100bb", then "60x60bb", then "30x30bb" becomes "1200x1200bb".
std::string upscale_artwork_url(std::string url);
// The query of the search: term, entity=song, media=music, limit=5.
std::string artwork_search_query(const std::string& term);
// The "artworkUrl100" texts of the first kArtworkSearchResults results of a search answer, in
// order; none when it does not decode.
std::optional<std::vector<std::string>> artwork_urls_from_answer(std::string_view body);
// The content type of a downloaded cover: the header when visible ASCII starting "image/", else
// "image/jpeg".
std::string downloaded_content_type(const std::string& header);

}  // namespace korvanet::media
