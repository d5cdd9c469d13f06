// Drives the discovery tasks alone, for the socket tests in a private network namespace:
//   discovery_probe discovery <address> [main port]   LAN discovery responder until stdin closes
//   discovery_probe advertise                         mDNS advertisement until stdin closes
//   discovery_probe browse                            one nearby-computer browse, printed as JSON
#include <chrono>
#include <cstdio>
#include <future>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "common/text.hpp"
#include "discovery/lan_discovery.hpp"
#include "discovery/nearby.hpp"
#include "security/desktop_identity.hpp"

namespace {

namespace asio = boost::asio;
using namespace korvanet;

void wait_for_stdin_to_close() {
  std::string line;
  while (std::getline(std::cin, line)) {
  }
}

// Ends the task as the server does when it stops: with a cancel; 1 when it does not end.
int run_discovery(const std::string& address, std::optional<std::uint16_t> main_port) {
  asio::io_context io;
  asio::cancellation_signal stop;
  auto done = asio::co_spawn(io, server::lan_discovery_task(security::load_desktop_id(), address, main_port),
                             asio::bind_cancellation_slot(stop.slot(), asio::use_future));
  std::thread runner([&] { io.run(); });
  std::puts("ready");
  std::fflush(stdout);
  wait_for_stdin_to_close();
  asio::post(io, [&] { stop.emit(asio::cancellation_type::terminal); });
  const bool ended = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  io.stop();
  runner.join();
  return ended ? 0 : 1;
}

int run_advertise() {
  auto handle = server::advertise_mdns(security::load_desktop_id());
  std::puts(handle ? "advertising" : "not advertising");
  std::fflush(stdout);
  wait_for_stdin_to_close();
  return handle ? 0 : 1;
}

int run_browse() {
  auto found = server::browse_nearby_computers({.own_id = security::load_desktop_id()});
  if (!found) {
    std::printf("%s\n", found.error().c_str());
    return 1;
  }
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& s : *found) list.push_back(server::to_json_value(s));
  std::printf("%s\n", list.dump().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "discovery" && argc >= 3) {
    std::optional<std::uint16_t> main_port;
    if (argc >= 4) {
      auto parsed = parse_unsigned_strict(argv[3], 65535);
      if (!parsed) return 2;
      main_port = static_cast<std::uint16_t>(*parsed);
    }
    return run_discovery(argv[2], main_port);
  }
  if (mode == "advertise") return run_advertise();
  if (mode == "browse") return run_browse();
  std::fprintf(stderr, "usage: discovery_probe discovery <address> [main port] | advertise | browse\n");
  return 2;
}
