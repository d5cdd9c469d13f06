#include "input/trackpad_udp_listener.hpp"

#include <array>
#include <functional>
#include <string_view>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/own_thread.hpp"
#include "common/diagnostics.hpp"
#include "hub/trackpad_activity.hpp"
#include "input/input_subsystem.hpp"
#include "input/trackpad_event.hpp"
#include "input/trackpad_mode.hpp"
#include "net/udp/socket_address.hpp"

namespace korvanet::input {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Tokens kept past this many are forgotten together; only paired devices' tokens are kept.
constexpr std::size_t kKeptOwners = 64;

struct TokenHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// The listener's shared copy of each paired sender's token, so that queuing an event copies no text.
class OwnerTokens {
 public:
  const TrackpadOwner* find(std::string_view token) const {
    const auto it = owners_.find(token);
    return it == owners_.end() ? nullptr : &it->second;
  }
  const TrackpadOwner& add(std::string token) {
    if (owners_.size() >= kKeptOwners) owners_.clear();
    TrackpadOwner owner(token);
    return owners_.insert_or_assign(std::move(token), std::move(owner)).first->second;
  }

 private:
  std::unordered_map<std::string, TrackpadOwner, TokenHash, std::equal_to<>> owners_;
};

// The binary form's path: a paired sender's record, its acknowledgement and its event, with no
// allocation once the sender's token is kept. The error only for a poisoned "state lock".
Result<bool> serve_sbt2_datagram(const server::AppState& state, const TrackpadSender& trackpad, OwnerTokens& owners,
                                 udp::socket& socket, const udp::endpoint& sender,
                                 std::span<const std::uint8_t> bytes) {
  const auto record = decode_sbt2_record(bytes);
  if (!record) return true;
  const TrackpadOwner* owner = owners.find(record->token);
  std::optional<std::string> unseen;
  if (!owner) unseen.emplace(record->token);
  const std::string& token = owner ? owner->str() : *unseen;
  auto paired = state.state->with([&](server::ServerState& s) { return s.paired_devices.contains(token); });
  if (!paired) return fail(paired.error());
  if (!*paired) return true;
  if (!owner) owner = &owners.add(std::move(*unseen));

  // Sent at once from this thread; a full send buffer loses the acknowledgement, never the message.
  boost::system::error_code ignored;
  socket.send_to(asio::buffer(kTrackpadDatagramAck), sender, 0, ignored);
  if (record->mode) {
    (void)set_trackpad_mode(state, owner->str(), *record->mode);  // its outcome is not examined
    return true;
  }
  Status queued = server::mark_trackpad_activity(state);
  if (queued) queued = queue_trackpad_record(trackpad, record->event, *owner);
  if (!queued) log_line("[sablecrest] trackpad UDP event failed: " + queued.error());
  return true;
}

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

void apply_trackpad_datagram(const server::AppState& state, const TrackpadSender& trackpad,
                             const DecodedTrackpadDatagram& datagram) {
  const auto& message = datagram.message;
  const auto type = message.find("type");
  if (type != message.end() && *type == "trackpad.mode") {
    const auto active = message.find("active");
    const bool on = active != message.end() && active->is_boolean() && active->get<bool>();
    (void)set_trackpad_mode(state, datagram.token, on);  // its outcome is not examined
    return;
  }
  Status queued = server::mark_trackpad_activity(state);
  if (queued) queued = queue_trackpad_event(trackpad, message, datagram.token);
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

  // Acknowledgements are sent without waiting (see serve_sbt2_datagram).
  socket.non_blocking(true, ec);
  if (ec) co_return fail(ec.message());

  // One spare byte: a datagram that fills it was longer than the served size (the socket layer
  // truncates silently) and is dropped.
  std::array<std::uint8_t, kTrackpadDatagramBuffer + 1> buffer{};
  OwnerTokens owners;
  const TrackpadSender trackpad = input_handles(state).trackpad;  // looked up once, not per datagram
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

    const std::span<const std::uint8_t> bytes(buffer.data(), size);
    if (is_sbt2_datagram(bytes)) {
      if (auto served = serve_sbt2_datagram(state, trackpad, owners, socket, sender, bytes); !served) {
        co_return fail(served.error());
      }
      continue;
    }
    auto accepted = accept_trackpad_datagram(state, std::span<const std::uint8_t>(buffer.data(), size));
    if (!accepted) co_return fail(accepted.error());
    if (!*accepted) continue;

    boost::system::error_code ignored;  // a lost acknowledgement is not retried; the message still applies
    socket.send_to(asio::buffer(kTrackpadDatagramAck), sender, 0, ignored);
    apply_trackpad_datagram(state, trackpad, **accepted);
  }
}

asio::awaitable<void> run_trackpad_udp_listener(server::AppState state, std::string address) {
  // On a thread of its own: each datagram is received, answered and queued without a hand-off.
  auto serving = server::run_on_own_thread("korvanet-trackpad-udp",
                                           handle_trackpad_datagram(std::move(state), std::move(address)));
  auto ran = co_await std::move(serving);
  const Status served = ran ? *ran : Status(fail(ran.error()));
  if (!served) log_line("[sablecrest] trackpad UDP listener failed: " + served.error());
}

}  // namespace korvanet::input
