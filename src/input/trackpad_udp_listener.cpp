#include "input/trackpad_udp_listener.hpp"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/diagnostics.hpp"
#include "input/core/trackpad_event.hpp"
#include "net/udp/socket_address.hpp"
#include "hub/trackpad_activity.hpp"

namespace korvanet::input {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
}  // namespace

Result<std::optional<DecodedTrackpadDatagram>> accept_trackpad_datagram(const server::AppState& state,
                                                                        std::span<const std::uint8_t> bytes) {
  auto decoded = decode_trackpad_datagram(bytes);
  if (!decoded) return std::optional<DecodedTrackpadDatagram>{};
  auto paired = state.state->with([&](server::ServerState& s) { return s.paired_devices.contains(decoded->token); });
  if (!paired) return fail(paired.error());
  if (!*paired) return std::optional<DecodedTrackpadDatagram>{};
  return decoded;
}

void apply_trackpad_datagram(const server::AppState& state, const DecodedTrackpadDatagram& datagram) {
  const auto& message = datagram.message;
  const auto type = message.find("type");
  if (type != message.end() && *type == "trackpad.mode") {
    const auto active = message.find("active");
    const bool on = active != message.end() && active->is_boolean() && active->get<bool>();
    (void)server::set_trackpad_mode(state, datagram.token, on);  // its outcome is not examined
    return;
  }
  Status queued = server::mark_trackpad_activity(state);
  if (queued) queued = queue_trackpad_event(state.trackpad, message, datagram.token);
  if (!queued) log_line("[sablecrest] trackpad UDP event failed: " + queued.error());
}

asio::awaitable<Status> handle_trackpad_datagram(server::AppState state, std::string address) {
  const auto local = server::parse_socket_address(address);
  if (!local) co_return fail("invalid socket address syntax");
  udp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  const udp::endpoint endpoint(local->ip, local->port);
  socket.open(endpoint.protocol(), ec);
  if (!ec) socket.bind(endpoint, ec);
  if (ec) co_return fail(ec.message());

  // One spare byte: a datagram that fills it was longer than the served size (the socket layer
  // truncates silently) and is dropped.
  std::array<std::uint8_t, kTrackpadDatagramBuffer + 1> buffer{};
  udp::endpoint sender;
  int failures = 0;
  for (;;) {
    auto [receive_error, size] = co_await socket.async_receive_from(asio::buffer(buffer), sender, kTuple);
    if (receive_error == asio::error::operation_aborted) co_return Status{};
    if (receive_error == asio::error::message_size) continue;  // oversize, where the platform says so
    if (receive_error) {
      // One failed receive (a peer's ICMP error reported on the socket, say) does not end serving.
      if (++failures >= kTrackpadMaxConsecutiveReceiveFailures) co_return fail(receive_error.message());
      log_line("[sablecrest] trackpad UDP receive failed: " + receive_error.message());
      continue;
    }
    failures = 0;
    if (size > kTrackpadDatagramBuffer) continue;

    auto accepted = accept_trackpad_datagram(state, std::span<const std::uint8_t>(buffer.data(), size));
    if (!accepted) co_return fail(accepted.error());
    if (!*accepted) continue;

    auto [send_error, sent] = co_await socket.async_send_to(asio::buffer(kTrackpadDatagramAck), sender, kTuple);
    if (send_error == asio::error::operation_aborted) co_return Status{};
    (void)sent;  // a lost acknowledgement is not retried; the message still applies
    apply_trackpad_datagram(state, **accepted);
  }
}

asio::awaitable<void> run_trackpad_udp_listener(server::AppState state, std::string address) {
  auto serving = handle_trackpad_datagram(std::move(state), std::move(address));
  auto served = co_await std::move(serving);
  if (!served) log_line("[sablecrest] trackpad UDP listener failed: " + served.error());
}

}  // namespace korvanet::input
