#include "media/media_services.hpp"

#include "common/diagnostics.hpp"
#include "hub/companion_state.hpp"
#include "media/media_command.hpp"
#include "platform/environment.hpp"

namespace korvanet::media {

namespace {

net::HttpsAddress host_setting(const char* variable, const char* fallback) {
  if (auto value = platform::env_var(variable)) {
    if (auto address = net::parse_host_setting(*value)) return *address;
    log_line(std::string("[sablecrest] ignoring ") + variable + ": not a host or host:port");
  }
  return *net::parse_host_setting(fallback);
}

bool is_media_command(const std::string& command) {
  return command == "mute" || command == "next" || command == "previous" || command == "volume_up" ||
         command == "play_pause" || command == "volume_down";
}

}  // namespace

MediaSettings media_settings_from_environment() {
  return {host_setting("KORVANET_LYRICS_HOST", kDefaultLyricsHost),
          host_setting("KORVANET_ARTWORK_HOST", kDefaultArtworkHost)};
}

RemoteMediaCommands::RemoteMediaCommands(std::function<bool(const std::string&)> run) : run_(std::move(run)) {}

Status RemoteMediaCommands::submit(const std::string& command) {
  if (!is_media_command(command)) return fail("Unsupported computer media command");
  std::lock_guard lock(mutex_);
  if (!sender_) {
    auto [sender, receiver] = make_queue<std::string>(kRemoteMediaQueueCapacity);
    auto started = thread_.start(
        "korvanet-computer-media",
        [receiver = std::move(receiver), run = run_]() mutable {
          remote_media_command_worker(std::move(receiver), run);
        },
        [sender] { sender.close(); });
    if (!started) return fail("could not start computer media worker: " + started.error());
    sender_ = std::move(sender);
  }
  // A full queue, or one whose worker has ended, refuses at once.
  if (sender_->try_send(command) == SendOutcome::sent) return {};
  return fail("Computer media queue is busy");
}

void RemoteMediaCommands::stop() { thread_.stop(); }
void RemoteMediaCommands::join() { thread_.join(); }

void remote_media_command_worker(QueueReceiver<std::string> queue, const std::function<bool(const std::string&)>& run) {
  while (auto command = queue.recv()) {
    if (!run(*command)) log_line("[korvanet] remote media command failed: " + *command);
  }
}

std::shared_ptr<MediaServices> make_media_services(MediaSettings settings) {
  auto services = std::make_shared<MediaServices>();
  services->settings = std::move(settings);
  services->remote = std::make_shared<RemoteMediaCommands>(
      [](const std::string& command) { return media::run_media_command(command); });
  return services;
}

MediaServices& media_services(const server::AppState& state) {
  if (auto found = state.subsystems->find<MediaServices>()) return *found;
  // Not installed (a state built without the composition root): the defaults, registered once;
  // a concurrent first use that loses the race takes the winner's.
  (void)state.subsystems->provide(make_media_services(media_settings_from_environment()));
  return *state.subsystems->find<MediaServices>();
}

}  // namespace korvanet::media
