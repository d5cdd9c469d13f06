#include "discovery/lan_discovery.hpp"

#include <array>
#include <chrono>
#include <span>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/await_on.hpp"
#include "common/diagnostics.hpp"
#include "hub/endpoints.hpp"
#include "protocol/discovery_datagram.hpp"

namespace korvanet::server {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kBroadcastInterval = 750ms;
constexpr auto kRestartDelay = 1s;
constexpr std::size_t kReceiveBuffer = 128;
// A receive that keeps failing ends the run (and the task restarts it) instead of spinning.
constexpr int kMaxConsecutiveReceiveFailures = 64;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

struct HostPort {
  std::string host;
  std::string port;
};

Result<HostPort> split_host_port(const std::string& text) {
  if (text.starts_with('[')) {
    const auto close = text.find("]:");
    if (close == std::string::npos) return fail("invalid socket address syntax");
    return HostPort{text.substr(1, close - 1), text.substr(close + 2)};
  }
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || text.find(':') != colon) return fail("invalid socket address syntax");
  return HostPort{text.substr(0, colon), text.substr(colon + 1)};
}

asio::awaitable<Status> receive_loop(udp::socket& socket, const std::string& answer) {
  std::array<std::uint8_t, kReceiveBuffer> buffer{};
  udp::endpoint sender;
  int failures = 0;
  for (;;) {
    auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buffer), sender, use_tuple);
    if (ec == asio::error::operation_aborted) co_return fail(ec.message());
    if (ec == asio::error::message_size) continue;  // oversize datagram: dropped
    if (ec) {
      if (++failures >= kMaxConsecutiveReceiveFailures) co_return fail(ec.message());
      log_line("[sablecrest] LAN discovery receive failed: " + ec.message());
      continue;
    }
    failures = 0;
    if (!is_discovery_request(std::span(buffer.data(), n))) continue;
    // A failed reply ends the run like a failed receive: the task reports it and binds anew.
    auto [send_ec, sent] = co_await socket.async_send_to(asio::buffer(answer), sender, use_tuple);
    (void)sent;
    if (send_ec) co_return fail(send_ec.message());
  }
}

// Runs until the run is cancelled. A broadcast that cannot leave (no route on an isolated LAN or
// an offline desktop) is logged once and retried on the next tick; the socket keeps answering the
// requests meanwhile, and the first broadcast that leaves again is logged too.
asio::awaitable<void> broadcast_loop(udp::socket& socket, const std::string& answer, udp::endpoint target) {
  asio::steady_timer timer(socket.get_executor());
  auto next = std::chrono::steady_clock::now();  // first tick at once
  bool failing = false;
  for (;;) {
    timer.expires_at(next);
    auto [ec] = co_await timer.async_wait(use_tuple);
    if (ec) co_return;
    auto [send_ec, sent] = co_await socket.async_send_to(asio::buffer(answer), target, use_tuple);
    (void)sent;
    if (send_ec == asio::error::operation_aborted) co_return;
    if (send_ec && !failing) log_line("[sablecrest] LAN discovery broadcast failed: " + send_ec.message());
    if (!send_ec && failing) log_line("[sablecrest] LAN discovery broadcast sent again");
    failing = static_cast<bool>(send_ec);
    next += kBroadcastInterval;
  }
}

asio::awaitable<Status> run_responder(std::string desktop_id, std::string address,
                                      std::optional<std::uint16_t> main_port) {
  auto executor = co_await asio::this_coro::executor;
  auto parts = split_host_port(address);
  if (!parts) co_return fail(parts.error());
  udp::resolver resolver(executor);
  auto [resolve_ec, results] =
      co_await resolver.async_resolve(parts->host, parts->port, udp::resolver::passive, use_tuple);
  if (resolve_ec) co_return fail(resolve_ec.message());
  if (results.empty()) co_return fail("could not resolve to any address");
  const udp::endpoint local = results.begin()->endpoint();

  udp::socket socket(executor);
  boost::system::error_code ec;
  socket.open(local.protocol(), ec);
  if (!ec) socket.bind(local, ec);
  if (ec) co_return fail(ec.message());
  socket.set_option(asio::socket_base::broadcast(true), ec);
  if (ec) co_return fail(ec.message());

  const std::string answer =
      discovery_answer_text(desktop_id, desktop_name(), main_port.value_or(discovery_port_to_main(address)));
  if (!literal_socket_address_port(address)) co_return fail("invalid socket address syntax");
  // The port this socket listens on: the same as the address's, unless that asked for any port.
  const std::uint16_t bound_port = socket.local_endpoint(ec).port();
  if (ec) co_return fail(ec.message());
  const udp::endpoint target(asio::ip::address_v4::broadcast(), bound_port);

  auto ended = co_await (receive_loop(socket, answer) || broadcast_loop(socket, answer, target));
  if (ended.index() == 0) co_return std::get<0>(ended);
  co_return fail("LAN discovery broadcast stopped");
}

}  // namespace

asio::awaitable<Status> lan_discovery_responder(std::string desktop_id, std::string address,
                                                std::optional<std::uint16_t> main_port) {
  // The receive and broadcast loops share one socket, so they run on one strand.
  auto executor = co_await asio::this_coro::executor;
  auto responding =
      await_on(asio::make_strand(executor), run_responder(std::move(desktop_id), std::move(address), main_port));
  co_return co_await std::move(responding);
}

asio::awaitable<void> lan_discovery_task(std::string desktop_id, std::string address,
                                         std::optional<std::uint16_t> main_port) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer pause(executor);
  for (;;) {
    const Status ended = co_await lan_discovery_responder(desktop_id, address, main_port);
    // A responder cancelled because the server stops has not failed.
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
    log_line("[sablecrest] LAN discovery listener failed: " + (ended ? std::string("ended") : ended.error()) +
             "; retrying in 1 second");
    pause.expires_after(kRestartDelay);
    auto [ec] = co_await pause.async_wait(use_tuple);
    if (ec) co_return;
  }
}

}  // namespace korvanet::server
