#include "hub/outbound.hpp"

#include <random>

#include <boost/asio/this_coro.hpp>

#include "common/diagnostics.hpp"
#include "common/random.hpp"
#include "hub/delivery.hpp"
#include "protocol/media_packet.hpp"
#include "protocol/pointer_route.hpp"
#include "security/fast_lane.hpp"

namespace korvanet::server {

namespace asio = boost::asio;

namespace {

using Kind = Received<std::string>::Kind;
using EnvelopeKind = Received<EnvelopePtr>::Kind;

constexpr std::string_view kRevokedText = R"({"type":"device.revoked"})";
// Bounds how long the first of a run of queued texts waits for the others to be written.
constexpr int kHeldTexts = 16;

std::string dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool is_fresh_desktop_audio(const std::vector<std::uint8_t>& packet, std::uint64_t now_us) {
  if (packet.size() < 5 || packet[4] != static_cast<std::uint8_t>(StreamKind::desktop_audio)) return false;
  return !is_stale_media_packet(packet, now_us);
}

// The envelope's text, sharing the envelope instead of copying the text.
std::shared_ptr<const std::string> envelope_text(EnvelopePtr envelope) {
  const std::string* text = &envelope->text;
  return {std::move(envelope), text};
}

}  // namespace

// The awaited operations are bound to a name first: g++ 12 mishandles temporaries of an awaited
// call when the frame is destroyed while suspended.
asio::awaitable<bool> send_text(DeviceSocket& socket, std::string text) {
  auto sending = socket.write_text(std::move(text));
  co_return co_await std::move(sending);
}

Result<CoalescedText> coalesce_pointer_messages(EnvelopePtr message, DeviceReceiver& device_rx,
                                                const AppState& app_state, const DeliveryTarget& device) {
  CoalescedText out{std::move(message), nullptr};
  if (!out.message->pointer_route) return out;
  for (;;) {
    auto next = device_rx.try_recv();
    if (next.kind == EnvelopeKind::empty || next.kind == EnvelopeKind::closed) return out;
    if (next.kind == EnvelopeKind::lagged) continue;
    auto deliver = should_deliver(app_state, device, *next.value);
    if (!deliver) return fail(deliver.error());
    if (!*deliver) continue;
    if (next.value->pointer_route != out.message->pointer_route) {
      out.held_back = std::move(next.value);
      return out;
    }
    out.message = std::move(next.value);
  }
}

Result<std::string> secure_transport_ready_message(const AppState& app_state, const std::string& token,
                                                   const std::string& connection_id) {
  auto offer = security::open_fast_lane_session(*app_state.fast_lanes, token, connection_id,
                                                app_state.bound_ports->get().fast_lane_udp);
  if (!offer) return fail(offer.error());
  return dump(security::transport_ready_message(security::kReliableSecureWebSocket, *offer));
}

asio::awaitable<OutboundEnd> device_outbound_task(AppState app_state, std::shared_ptr<DeviceSocket> socket,
                                                  std::string token, std::string connection_id,
                                                  DeviceReceiver device_rx, BroadcastReceiver<SharedBytes> binary_rx,
                                                  BroadcastReceiver<std::string> revocation_rx, bool secure,
                                                  std::shared_ptr<OutboundControl> control, OutboundOptions options) {
  auto& wake = control->wake;
  device_rx.set_waker(wake->waker());
  binary_rx.set_waker(wake->waker());
  revocation_rx.set_waker(wake->waker());
  const auto media_clock = options.media_clock ? options.media_clock : media_clock_us;
  // The first tick is due at once and only arms the period, so the first renewal comes one period
  // after the start; ticks missed while busy are delivered back to back.
  auto next_renewal = std::chrono::steady_clock::now() + options.renewal_period;
  std::minstd_rand pick(random_uniform(0, 0x7FFFFFFE));
  bool revocation_open = true;  // a closed revocation channel is skipped from then on
  // Read once; "paired" then follows the revocation broadcast.
  auto looked_up = delivery_target(app_state, token);
  if (!looked_up) {
    log_line(looked_up.error());
    co_return OutboundEnd::failed;
  }
  DeliveryTarget device = std::move(*looked_up);
  bool revoked = false;  // this device's revocation was seen and not yet told
  // Takes what the revocation broadcast has; a lag is made good by a registry look-up.
  const auto read_revocations = [&]() -> Status {
    while (revocation_open && !revoked && revocation_rx.has_news()) {
      auto item = revocation_rx.try_recv();
      if (item.kind == Kind::empty) break;
      if (item.kind == Kind::closed) {
        revocation_open = false;
        break;
      }
      if (item.kind == Kind::lagged) {
        auto again = delivery_target(app_state, token);
        if (!again) return fail(again.error());
        device.paired = again->paired;
        continue;
      }
      if (item.value == token) {
        revoked = true;
        device.paired = false;
      }
    }
    return {};
  };

  // Texts written while more are queued are held back to leave together, at most kHeldTexts at a
  // time; released as soon as the queue is seen empty, and always before a wait.
  struct WriteHold {
    DeviceSocket& socket;
    bool held = false;
    int texts = 0;
    void set(bool hold) {
      if (hold != held) socket.hold_writes(held = hold);
    }
    // Before a text is written.
    void text(bool more) {
      if (held && ++texts >= kHeldTexts) {
        texts = 0;
        set(false);
      }
      set(more);
    }
    ~WriteHold() { set(false); }
  } hold{*socket};

  for (;;) {
    if (control->abort) co_return OutboundEnd::aborted;
    if (hold.held && !device_rx.has_news()) hold.set(false);
    // Sources are polled from a random starting point each time, so none can starve the others.
    const unsigned start = pick() % 4;
    bool handled = false;
    for (unsigned i = 0; i < 4 && !handled; ++i) {
      switch ((start + i) % 4) {
        case 0: {
          auto item = device_rx.try_recv();
          if (item.kind == EnvelopeKind::empty) break;
          handled = true;
          if (item.kind == EnvelopeKind::lagged) co_return OutboundEnd::lagged;
          if (item.kind == EnvelopeKind::closed) co_return OutboundEnd::broadcast_closed;
          if (auto s = read_revocations(); !s) {
            log_line(s.error());
            co_return OutboundEnd::failed;
          }
          auto deliver = should_deliver(app_state, device, *item.value);
          if (!deliver) {
            log_line(deliver.error());
            co_return OutboundEnd::failed;
          }
          if (!*deliver) break;
          auto coalesced = coalesce_pointer_messages(std::move(item.value), device_rx, app_state, device);
          if (!coalesced) {
            log_line(coalesced.error());
            co_return OutboundEnd::failed;
          }
          hold.text(coalesced->held_back || device_rx.has_news());
          auto sending = socket->write_shared_text(envelope_text(std::move(coalesced->message)));
          if (!co_await std::move(sending)) co_return OutboundEnd::send_failed;
          if (coalesced->held_back) {
            hold.text(device_rx.has_news());
            auto sending_next = socket->write_shared_text(envelope_text(std::move(coalesced->held_back)));
            if (!co_await std::move(sending_next)) co_return OutboundEnd::send_failed;
          }
          break;
        }
        case 1: {
          if (!binary_rx.has_news()) break;  // without the channel's lock
          auto item = binary_rx.try_recv();
          using BinaryKind = Received<SharedBytes>::Kind;
          if (item.kind == BinaryKind::empty) break;
          handled = true;
          if (item.kind == BinaryKind::lagged) break;  // the skipped packets are lost
          if (item.kind == BinaryKind::closed) co_return OutboundEnd::route_closed;
          if (!item.value || !is_fresh_desktop_audio(*item.value, media_clock())) break;
          auto sending = socket->write_binary(std::move(item.value));
          if (!co_await std::move(sending)) co_return OutboundEnd::send_failed;
          break;
        }
        case 2: {
          if (!revoked) {
            if (!revocation_open || !revocation_rx.has_news()) break;
            handled = true;
            if (auto s = read_revocations(); !s) {
              log_line(s.error());
              co_return OutboundEnd::failed;
            }
            if (!revoked) break;
          }
          handled = true;
          // Both sends are attempted whatever the first one gives.
          auto notice = send_text(*socket, std::string(kRevokedText));
          co_await std::move(notice);
          auto closing = socket->write_close();
          co_await std::move(closing);
          co_return OutboundEnd::revoked;
        }
        case 3: {
          if (!secure || std::chrono::steady_clock::now() < next_renewal) break;
          handled = true;
          next_renewal += options.renewal_period;
          auto message = secure_transport_ready_message(app_state, token, connection_id);
          if (!message) {
            log_line(message.error());
            co_return OutboundEnd::failed;
          }
          auto offering = send_text(*socket, std::move(*message));
          if (!co_await std::move(offering)) co_return OutboundEnd::send_failed;
          break;
        }
      }
    }
    if (handled) continue;
    hold.set(false);
    const auto deadline = secure ? next_renewal : std::chrono::steady_clock::time_point::max();
    auto waiting = wake->wait_until(deadline);
    if (!co_await std::move(waiting)) co_return OutboundEnd::aborted;
  }
}

}  // namespace korvanet::server
