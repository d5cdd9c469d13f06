// A companion state with the media services installed, lookups pointed at a closed local port
// (nothing leaves the machine) and the lyrics cache read from the test's own folder.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "async/runtime.hpp"
#include "hub/dispatcher.hpp"
#include "media/media_messages.hpp"
#include "media/media_services.hpp"
#include "support/server_fixture.hpp"

namespace korvanet::media::testing {

class MediaFixture : public server::testing::ServerFixture {
 protected:
  void SetUp() override {
    auto services =
        make_media_services({*net::parse_host_setting(lookup_host()), *net::parse_host_setting(lookup_host())});
    services->lyrics_folders = [this] { return std::vector<std::filesystem::path>{dir.path() / "lyrics"}; };
    this->services = services.get();
    ASSERT_TRUE(app.subsystems->provide(std::move(services)));
    auto dispatcher = std::make_shared<server::Dispatcher>();
    install_media_message_handlers(*dispatcher);
    app.dispatcher = dispatcher;
    locked().paired_devices["phone"] = security::Device{"p", "Phone", "android", "t", {}, {}, {}};
    locked().snapshot.music = music_state_to_value(MusicState{});
    locked().snapshot.lyrics = lyrics_state_to_value(LyricsState::not_found());
  }

  // Where the lyrics and artwork lookups go: a closed port, so each fails at once.
  virtual std::string lookup_host() { return "127.0.0.1:9"; }

  std::vector<nlohmann::json> dispatch(const nlohmann::json& message, const std::string& token = "phone") {
    boost::asio::co_spawn(runtime.io(), server::handle_device_message({app, token, message.dump(), false}),
                          boost::asio::use_future)
        .get();
    return drain(rx);
  }

  template <class F>
  auto on_runtime(F fn) {
    return boost::asio::co_spawn(
               runtime.io(), [fn]() -> boost::asio::awaitable<decltype(fn())> { co_return fn(); },
               boost::asio::use_future)
        .get();
  }

  MusicState stored_music() { return music_state_from_value(locked().snapshot.music); }
  LyricsState stored_lyrics() { return lyrics_state_from_value(locked().snapshot.lyrics); }

  server::Runtime runtime;
  MediaServices* services = nullptr;
  BroadcastReceiver<std::string> rx = app.device_broadcast.subscribe();
};

}  // namespace korvanet::media::testing
