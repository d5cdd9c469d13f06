// The media subsystem's shared objects, registered in `AppState::subsystems`: the lookup hosts,
// the artwork entries of the asset store, the artwork lookups' gate, and the linked computers'
// media command worker.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/queue.hpp"
#include "common/result.hpp"
#include "hub/subsystems.hpp"
#include "media/lookups.hpp"
#include "media/music_state.hpp"
#include "net/https/https_client.hpp"
#include "platform/worker_thread.hpp"

namespace korvanet::server {
struct AppState;
}

namespace korvanet::media {

inline constexpr const char* kDefaultLyricsHost = "lrclib.net";
inline constexpr const char* kDefaultArtworkHost = "itunes.apple.com";

// Where the lookups go: KORVANET_LYRICS_HOST and KORVANET_ARTWORK_HOST ("host" or "host:port",
// for tests) over the services' public hosts.
struct MediaSettings {
  net::HttpsAddress lyrics_host;
  net::HttpsAddress artwork_host;
};
MediaSettings media_settings_from_environment();

inline constexpr std::size_t kRemoteMediaQueueCapacity = 64;

// The thread "korvanet-computer-media" and its queue of command texts, started on the first
// command from a linked computer. Commands run one at a time, in arrival order.
class RemoteMediaCommands final : public server::OwnedWorker {
 public:
  explicit RemoteMediaCommands(std::function<bool(const std::string&)> run);
  // Queues an accepted command without waiting: "Unsupported computer media command" for a text
  // outside the six names, "Computer media queue is busy" when 64 are waiting or the worker has
  // ended, "could not start computer media worker: <reason>" when the thread cannot be started.
  Status submit(const std::string& command);
  void stop() override;
  void join() override;

 private:
  std::function<bool(const std::string&)> run_;
  std::mutex mutex_;
  std::optional<QueueSender<std::string>> sender_;
  platform::WorkerThread thread_;
};

// The body of "korvanet-computer-media": returns once the queue is closed and drained.
void remote_media_command_worker(QueueReceiver<std::string> queue, const std::function<bool(const std::string&)>& run);

struct MediaServices {
  MediaSettings settings;
  // Folders the lyrics cache is read from (the configuration and working directories' "lyrics").
  std::function<std::vector<std::filesystem::path>()> lyrics_folders;
  ArtworkAssets artwork;  // only with "state lock" held
  ArtworkLookupGate artwork_lookups;
  std::shared_ptr<RemoteMediaCommands> remote;
};

std::shared_ptr<MediaServices> make_media_services(MediaSettings settings);
// The registered services; installs the defaults when the subsystem was not installed.
MediaServices& media_services(const server::AppState& state);

}  // namespace korvanet::media
