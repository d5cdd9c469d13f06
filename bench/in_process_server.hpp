// The companion server of this process on loopback (plain WebSocket), for the load drivers: a
// fresh configuration directory, the deck installed, and `seed` run on the state before the start.
// Run a driver that uses it inside a private network namespace (tests/e2e/isolated.sh).
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "async/runtime.hpp"
#include "companion/companion.hpp"
#include "deck/deck_state.hpp"
#include "hub/companion_state.hpp"
#include "server/server_start.hpp"

namespace korvanet::bench {

struct InProcessServer {
  std::filesystem::path dir;
  server::Runtime runtime;
  boost::asio::strand<boost::asio::io_context::executor_type> strand = boost::asio::make_strand(runtime.io());
  std::shared_ptr<boost::asio::cancellation_signal> signal = std::make_shared<boost::asio::cancellation_signal>();
  std::optional<server::AppState> app;
  std::future<Status> done;

  // `name` prefixes the temporary directory; the process aborts when the server cannot start.
  InProcessServer(const std::string& name, std::uint16_t port, const std::function<void(server::ServerState&)>& seed) {
    std::string pattern = (std::filesystem::temp_directory_path() / (name + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    ::setenv("KORVANET_CONFIG_DIR", pattern.c_str(), 1);
    auto built = server::build_companion_state({dir});
    if (!built || !deck::install_deck(built->app, dir)) std::abort();
    app = built->app;
    seed(*app->state->lock_or_fatal());
    auto ready = std::make_shared<std::atomic<bool>>(false);
    done = boost::asio::co_spawn(strand,
                                 server::serve_companion(std::move(*built), "127.0.0.1:" + std::to_string(port), ready,
                                                         companion::server_services()),
                                 boost::asio::bind_cancellation_slot(signal->slot(), boost::asio::use_future));
    for (int i = 0; i < 1000 && !ready->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!ready->load()) std::abort();
  }
  ~InProcessServer() {
    boost::asio::post(strand, [s = signal] { s->emit(boost::asio::cancellation_type::terminal); });
    (void)done.get();
    std::filesystem::remove_all(dir);
  }
};

}  // namespace korvanet::bench
