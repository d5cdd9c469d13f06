#include "hub/device_session.hpp"

#include <span>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "async/blocking.hpp"
#include "common/diagnostics.hpp"
#include "common/random.hpp"
#include "hub/connection_guard.hpp"
#include "hub/delivery.hpp"
#include "hub/device_media.hpp"
#include "hub/dispatcher.hpp"
#include "hub/extensions.hpp"
#include "protocol/media_packet.hpp"
#include "protocol/pointer_route.hpp"
#include "security/fast_lane.hpp"
#include "security/paired_devices.hpp"

namespace korvanet::server {

namespace asio = boost::asio;

namespace {

using FrameKind = IncomingFrame::Kind;

constexpr const char* kInboundRejectedPrefix = "[korvanet] incoming computer link rejected: ";

void drop_connection_fast_lanes(const AppState& state, const std::string& connection_id) {
  if (auto s = security::drop_fast_lane_sessions_of_connection(*state.fast_lanes, connection_id); !s) {
    log_line(s.error());
  }
}

// A linked computer's hello on the TLS listener is admitted to the inbound links under "state
// lock"; what it leaves to do (placement and save, which write a file) is answered for the blocking
// pool. Every other text, and a hello that does not read, passes on untouched. Only a poisoned
// lock is an error.
Result<std::function<std::optional<std::string>()>> accept_inbound_computer(const AppState& state,
                                                                            const std::string& token,
                                                                            const std::string& connection_id,
                                                                            const std::string& peer_address,
                                                                            const std::string& text) {
  std::function<std::optional<std::string>()> none;
  if (text.find("client.hello") == std::string::npos) return none;
  const auto hello = strict_json::parse_device_message(text);
  if (!hello.is_object()) return none;
  const auto type = hello.find("type");
  if (type == hello.end() || !type->is_string() || type->get_ref<const std::string&>() != "client.hello") return none;

  InboundAdmission admission;
  {
    auto guard = state.state->lock();  // held until the admission is done
    if (!guard) return fail(guard.error());
    const auto device = (*guard)->paired_devices.find(token);
    if (device == (*guard)->paired_devices.end() || device->second.platform != security::kComputerPlatform) {
      return none;
    }
    const auto id = hello.find("computerId");
    const auto name = hello.find("computerName");
    if (id == hello.end() || !id->is_string() || name == hello.end() || !name->is_string()) return none;

    std::shared_ptr<ComputerLinkRuntime> runtime;
    if (auto copied = state.computer_control->with([&](std::shared_ptr<ComputerLinkRuntime>& slot) { runtime = slot; });
        !copied) {
      return fail(copied.error());
    }
    if (!runtime) return none;
    const auto& services = state.extensions->computer_links;
    if (!services.register_inbound_computer) return none;
    admission = services.register_inbound_computer(*runtime, hello, token, connection_id, peer_address);
  }
  if (admission.refusal) log_line(kInboundRejectedPrefix + *admission.refusal);
  return std::move(admission.place);
}

// The outbound task, and the close of the connection when the task ends by itself: a device
// must never stay connected but deaf.
asio::awaitable<void> run_outbound(AppState state, std::shared_ptr<DeviceSocket> socket, std::string token,
                                   std::string connection_id, DeviceReceiver device_rx,
                                   BroadcastReceiver<SharedBytes> binary_rx,
                                   BroadcastReceiver<std::string> revocation_rx, bool secure,
                                   std::shared_ptr<OutboundControl> control, std::shared_ptr<TaskWake> finished,
                                   OutboundOptions options) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto task =
      device_outbound_task(std::move(state), socket, std::move(token), std::move(connection_id), std::move(device_rx),
                           std::move(binary_rx), std::move(revocation_rx), secure, control, std::move(options));
  const OutboundEnd end = co_await std::move(task);
  if (end != OutboundEnd::aborted && !control->abort) {
    auto closing = socket->close_connection();
    co_await std::move(closing);
  }
  control->end = end;
  finished->notify();
}

}  // namespace

std::optional<IncomingFrame> coalesce_incoming_pointers(IncomingFrame& current, DeviceSocket& socket) {
  if (current.kind != FrameKind::text) return std::nullopt;
  const auto key = parse_computer_pointer_route(current.data);
  if (!key) return std::nullopt;
  for (int replaced = 0; replaced < kPointerCoalescingLimit; ++replaced) {
    auto next = socket.try_read();
    if (!next || next->kind == FrameKind::end) return std::nullopt;
    if (next->kind == FrameKind::text && parse_computer_pointer_route(next->data) == key) {
      current = std::move(*next);
      continue;
    }
    return next;
  }
  return std::nullopt;
}

asio::awaitable<void> device_session(std::shared_ptr<DeviceSocket> socket, AppState state, std::string token,
                                     bool secure, OutboundOptions outbound_options, std::string peer_address) {
  // A cancelled session still runs its whole end sequence.
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto executor = co_await asio::this_coro::executor;

  // Connect sequence. The guard is released last, whatever way the session ends.
  DeviceConnectionGuard guard = broadcast_devices_patch(state, token, ConnectionKind::network);
  // Subscribed before the snapshot is built: what is broadcast meanwhile reaches the device after it.
  auto device_rx = state.device_broadcast.subscribe_device(token);
  auto revocation_rx = state.revocation_broadcast.subscribe();
  // The reader's own view of the revocations, so that no message or packet looks up the registry.
  auto revocation = RevocationWatch::start(state, token);
  if (!revocation) {
    log_line(revocation.error());
    co_return;
  }
  const std::string connection_id = new_uuid_v4();

  auto snapshot = state_snapshot_message(state);
  if (!snapshot) {
    log_line(snapshot.error());
    co_return;
  }
  auto sending_snapshot = send_text(*socket, std::move(*snapshot));
  if (!co_await std::move(sending_snapshot)) {
    log_line("[sablecrest] websocket closed before snapshot");
    co_return;
  }
  if (secure) {
    auto ready = secure_transport_ready_message(state, token, connection_id);
    if (!ready) {
      log_line(ready.error());
      co_return;
    }
    auto sending_offer = send_text(*socket, std::move(*ready));
    if (!co_await std::move(sending_offer)) {
      drop_connection_fast_lanes(state, connection_id);
      co_return;
    }
  }
  for (const auto& hook : state.extensions->session_hooks) {
    auto greeting = hook->after_snapshot(state, token);
    if (!greeting) {
      log_line(greeting.error());
      drop_connection_fast_lanes(state, connection_id);
      co_return;
    }
    if (!*greeting) continue;
    auto sending_greeting = send_text(*socket, std::move(**greeting));
    if (!co_await std::move(sending_greeting)) {
      drop_connection_fast_lanes(state, connection_id);
      co_return;
    }
  }
  auto binary_rx = subscribe_binary_route(state, token);
  if (!binary_rx) {
    log_line(binary_rx.error());
    drop_connection_fast_lanes(state, connection_id);
    co_return;
  }

  auto control = std::make_shared<OutboundControl>();
  control->wake = TaskWake::make(executor);
  auto outbound_finished = TaskWake::make(executor);
  asio::co_spawn(
      executor,
      run_outbound(state, socket, token, connection_id, std::move(device_rx), std::move(*binary_rx),
                   std::move(revocation_rx), secure, control, outbound_finished, std::move(outbound_options)),
      asio::detached);

  // Reader loop: each message is handled to its end before the next one is taken.
  std::optional<IncomingFrame> held;
  for (bool reading = true; reading;) {
    IncomingFrame frame;
    if (held) {
      frame = std::move(*held);
      held.reset();
    } else {
      auto next = socket->read();
      frame = co_await std::move(next);
    }
    held = coalesce_incoming_pointers(frame, *socket);
    switch (frame.kind) {
      case FrameKind::text: {
        if (secure) {
          auto placement = accept_inbound_computer(state, token, connection_id, peer_address, frame.data);
          if (!placement) {
            log_line(placement.error());
            reading = false;
            break;
          }
          if (*placement) {
            // No lock is held here: the placement takes what it needs on the blocking pool.
            auto placing = run_blocking(std::move(*placement));
            if (auto refused = co_await std::move(placing)) log_line(kInboundRejectedPrefix + *refused);
          }
        }
        try {
          auto handling =
              handle_device_message(DeviceMessageContext{state, token, std::move(frame.data), false, &*revocation});
          co_await std::move(handling);
        } catch (const std::exception& e) {
          log_line(std::string("[sablecrest] device message handler failed: ") + e.what());
        }
        break;
      }
      case FrameKind::binary:
        if (auto s = handle_device_media_packet(
                state, token, *revocation,
                std::span(reinterpret_cast<const std::uint8_t*>(frame.data.data()), frame.data.size()), false);
            !s) {
          log_line(s.error());
          reading = false;
        }
        break;
      case FrameKind::close:
        log_line("[sablecrest] websocket close from client: " + frame.data);
        reading = false;
        break;
      case FrameKind::error:
        log_line("[sablecrest] websocket error: " + frame.data);
        reading = false;
        break;
      case FrameKind::end:
        reading = false;
        break;
    }
  }
  held.reset();

  // End sequence. The outbound task goes first; what it still had to send is dropped.
  control->abort = true;
  control->wake->notify();
  socket->abort_transport();
  while (!control->end) {
    auto waiting = outbound_finished->wait_until();
    co_await std::move(waiting);
  }
  drop_connection_fast_lanes(state, connection_id);
  notify_session_ended(state, token, connection_id);
  log_line("[sablecrest] websocket disconnected");
  guard.drop();
}

}  // namespace korvanet::server
