#include "input/encrypted_input.hpp"

#include <array>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/own_thread.hpp"
#include "common/diagnostics.hpp"
#include "hub/second_screen_touch.hpp"
#include "hub/trackpad_activity.hpp"
#include "input/gamepad.hpp"
#include "input/input_subsystem.hpp"
#include "input/trackpad_event.hpp"
#include "security/fast_lane.hpp"

namespace korvanet::input {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// After a failed receive, so that an error that repeats does not spin the loop.
constexpr std::chrono::milliseconds kReceiveErrorPause{50};
}  // namespace

Result<std::optional<EncryptedInput>> accept_encrypted_datagram(const server::AppState& state,
                                                                std::span<const std::uint8_t> bytes) {
  auto verified = security::verify_fast_lane_datagram(*state.fast_lanes, bytes);
  if (!verified) return fail(std::move(verified.error()));
  if (!*verified) return std::optional<EncryptedInput>{};
  auto& datagram = **verified;
  bool paired = false;
  {
    auto guard = state.state->lock();
    if (!guard) return fail(guard.error());
    paired = (*guard)->paired_devices.contains(datagram.owner_token);
  }
  if (!paired) {
    if (auto dropped = security::drop_fast_lane_sessions_of_device(*state.fast_lanes, datagram.owner_token); !dropped) {
      return fail(std::move(dropped.error()));
    }
    return std::optional<EncryptedInput>{};
  }
  return std::optional<EncryptedInput>{
      EncryptedInput{std::move(datagram.owner_token), datagram.ack, std::move(datagram.message)}};
}

void route_encrypted_input(const server::AppState& state, const EncryptedInput& input) {
  const auto type = input.message.find("type");
  if (type == input.message.end() || !type->is_string()) return;
  const auto& name = type->get_ref<const std::string&>();
  if (name == "touch.input") {
    server::handle_touch_input(state, input.token, input.message);
  } else if (name == "gamepad.state") {
    if (auto applied = apply_gamepad_state(input_handles(state).gamepad, input.message, input.token); !applied) {
      log_line("[sablecrest] encrypted gamepad state failed: " + applied.error());
    }
  } else if (name == "trackpad.event") {
    Status queued = server::mark_trackpad_activity(state);
    if (queued) queued = queue_trackpad_event(input_handles(state).trackpad, input.message, input.token);
    if (!queued) log_line("[sablecrest] encrypted trackpad event failed: " + queued.error());
  }
}

asio::awaitable<Status> handle_encrypted_input(server::AppState state, asio::ip::address ip, std::uint16_t port) {
  const udp::endpoint endpoint{ip, port};
  udp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  socket.open(endpoint.protocol(), ec);
  if (!ec) socket.bind(endpoint, ec);
  if (!ec) socket.non_blocking(true, ec);
  if (ec) co_return fail(ec.message());

  // One byte more than is served, so that a longer datagram shows by filling it.
  std::array<std::uint8_t, kEncryptedInputBufferSize + 1> buffer{};
  asio::steady_timer pause(socket.get_executor());
  for (;;) {
    udp::endpoint sender;
    auto [receive_error, size] = co_await socket.async_receive_from(asio::buffer(buffer), sender, kTuple);
    if (receive_error == asio::error::operation_aborted) co_return Status{};
    if (receive_error) {
      log_line("[sablecrest] encrypted trackpad UDP receive failed: " + receive_error.message());
      pause.expires_after(kReceiveErrorPause);
      auto [wait_error] = co_await pause.async_wait(kTuple);
      if (wait_error) co_return Status{};
      continue;
    }
    if (size > kEncryptedInputBufferSize) continue;

    auto accepted = accept_encrypted_datagram(state, std::span<const std::uint8_t>(buffer.data(), size));
    if (!accepted) co_return fail(std::move(accepted.error()));
    if (!*accepted) continue;
    // Sent at once from this thread; a full send buffer loses the answer, never the message.
    boost::system::error_code ignored;
    socket.send_to(asio::buffer((*accepted)->reply), sender, 0, ignored);
    route_encrypted_input(state, **accepted);
  }
}

asio::awaitable<void> run_encrypted_trackpad_listener(server::AppState state, asio::ip::address ip,
                                                      std::uint16_t port) {
  // On a thread of its own, like the plain trackpad listener.
  auto serving =
      server::run_on_own_thread("korvanet-fast-lane-udp", handle_encrypted_input(std::move(state), ip, port));
  auto ran = co_await std::move(serving);
  const Status served = ran ? *ran : Status(fail(ran.error()));
  if (!served) log_line("[sablecrest] encrypted trackpad UDP listener failed: " + served.error());
}

}  // namespace korvanet::input
