#include "cable/session.hpp"

#include <algorithm>
#include <cstring>
#include <random>

#include <openssl/evp.h>

#include <boost/asio/this_coro.hpp>

#include "async/blocking.hpp"
#include "async/task_wake.hpp"
#include "cable/frame.hpp"
#include "cable/status.hpp"
#include "common/diagnostics.hpp"
#include "common/random.hpp"
#include "common/text.hpp"
#include "hub/connection_guard.hpp"
#include "hub/delivery.hpp"
#include "hub/device_media.hpp"
#include "hub/dispatcher.hpp"
#include "hub/extensions.hpp"
#include "platform/environment.hpp"
#include "protocol/media_packet.hpp"
#include "security/fast_lane.hpp"

namespace korvanet::cable {

namespace asio = boost::asio;
using server::AppState;
using server::TaskWake;
using server::UsbPairingOutcome;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kKeepalive = R"({"type":"transport.keepalive"})";
constexpr std::string_view kRevoked = R"({"type":"device.revoked"})";
constexpr std::string_view kPairingRequired = R"({"type":"usb.pairing_required"})";
const std::vector<std::shared_ptr<const server::SessionHook>> kNoHooks;
constexpr std::array<std::string_view, 5> kInputEvents = {"move", "click", "scroll", "button", "contact"};

bool is_media(const Payload& payload) { return payload.size() >= 4 && std::memcmp(payload.data(), "KVMP", 4) == 0; }

std::string base64(std::span<const std::uint8_t> bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::string> text_member(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool true_member(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// A JSON object whose "type" is "client.hello"; discarded otherwise.
nlohmann::json parse_hello(const Payload& payload) {
  auto hello = nlohmann::json::parse(payload.begin(), payload.end(), nullptr, false);
  if (!hello.is_object() || text_member(hello, "type") != "client.hello") return nlohmann::json::value_t::discarded;
  return hello;
}

asio::awaitable<Result<std::optional<UsbPairingOutcome>>> pair_on_pool(const AppState& state,
                                                                       std::optional<std::string> token,
                                                                       std::string name, std::string platform,
                                                                       server::UsbPairingMode mode) {
  auto pairing = server::run_blocking([state = server::clone_app_state(state), token = std::move(token),
                                       name = std::move(name), platform = std::move(platform),
                                       mode] { return server::pair_usb_device(state, token, name, platform, mode); });
  co_return co_await std::move(pairing);
}

asio::awaitable<void> dispatch(const AppState& state, const std::string& token, std::string text,
                               server::RevocationWatch* revocation) {
  try {
    auto handling =
        server::handle_device_message(server::DeviceMessageContext{state, token, std::move(text), true, revocation});
    co_await std::move(handling);
  } catch (const std::exception& e) {
    log_line(std::string("[korvanet-usb] device message handler failed: ") + e.what());
  }
}

// The Android session's fast-lane sessions go with it.
struct FastLaneGuard {
  AppState state;
  std::string connection_id;
  FastLaneGuard(AppState s, std::string id) : state(std::move(s)), connection_id(std::move(id)) {}
  FastLaneGuard(const FastLaneGuard&) = delete;
  FastLaneGuard& operator=(const FastLaneGuard&) = delete;
  ~FastLaneGuard() {
    if (auto s = security::drop_fast_lane_sessions_of_connection(*state.fast_lanes, connection_id); !s)
      log_line(s.error());
  }
};

// The authenticated session counted on the status board while it lives.
struct StatusRegistration {
  std::shared_ptr<UsbStatusBoard> board;
  std::string platform;
  StatusRegistration(std::shared_ptr<UsbStatusBoard> b, std::string p) : board(std::move(b)), platform(std::move(p)) {
    if (board) board->usb_connection_opened(platform);
  }
  StatusRegistration(const StatusRegistration&) = delete;
  StatusRegistration& operator=(const StatusRegistration&) = delete;
  ~StatusRegistration() {
    if (board) board->usb_connection_closed(platform);
  }
};

Result<std::string> transport_ready_text(const AppState& state, const std::string& token, const std::string& id) {
  auto ready = security::send_usb_transport_ready(*state.fast_lanes, token, id, state.bound_ports->get().fast_lane_udp);
  if (!ready) return fail(ready.error());
  return dump(*ready);
}

// The accepted session: its record and the traffic loop over its five sources.
class CableSession {
 public:
  CableSession(AppState state, PayloadReceiver& inbound, PayloadSender& outbound, std::string platform,
               std::string device_name, std::string token, server::RevocationWatch revocation,
               server::DeliveryTarget target, server::DeviceReceiver device_rx,
               BroadcastReceiver<server::SharedBytes> binary_rx, const CableSessionOptions& options)
      : state_(std::move(state)),
        inbound_(inbound),
        outbound_(outbound),
        platform_(std::move(platform)),
        device_name_(std::move(device_name)),
        token_(std::move(token)),
        revocation_(std::move(revocation)),
        target_(std::move(target)),
        device_rx_(std::move(device_rx)),
        binary_rx_(std::move(binary_rx)),
        options_(options),
        media_clock_(options.media_clock ? options.media_clock : server::media_clock_us) {}

  asio::awaitable<void> accept(const nlohmann::json& hello, const std::optional<std::string>& reply);

 private:
  enum class Step { idle, handled, end };

  // Not a coroutine: the text is copied before it returns.
  asio::awaitable<bool> send(std::string_view text) { return send_cable_text(outbound_, text); }
  asio::awaitable<bool> send_first_messages();
  asio::awaitable<void> run_loop();
  asio::awaitable<Step> handle_source(unsigned source);
  asio::awaitable<Step> on_inbound();
  asio::awaitable<Step> on_text(Payload payload);
  asio::awaitable<Step> on_repeated_hello(const nlohmann::json& hello, std::string text);
  asio::awaitable<Step> on_broadcast();
  asio::awaitable<Step> on_binary();
  asio::awaitable<Step> on_revocation();
  asio::awaitable<Step> on_tick();
  asio::awaitable<Step> offer_fast_lane();
  void set_wakers();

  AppState state_;
  PayloadReceiver& inbound_;
  PayloadSender& outbound_;
  std::string platform_;
  std::string device_name_;
  std::string token_;  // never changes during the session
  server::RevocationWatch revocation_;
  server::DeliveryTarget target_;
  server::DeviceReceiver device_rx_;
  BroadcastReceiver<server::SharedBytes> binary_rx_;
  const CableSessionOptions& options_;
  std::function<std::uint64_t()> media_clock_;
  std::shared_ptr<TaskWake> wake_;
  bool heartbeat_required_ = false;
  Clock::time_point last_inbound_{};
  Clock::time_point last_transport_ready_{};
  Clock::time_point next_tick_{};
  std::optional<std::string> connection_id_;
  bool input_diagnostics_ = false;
  UsbInputCounts input_counts_{};
};

asio::awaitable<bool> CableSession::send_first_messages() {
  auto snapshot = server::state_snapshot_message(state_);
  if (!snapshot) {
    log_line(snapshot.error());
    co_return false;
  }
  auto sending_snapshot = send(*snapshot);
  if (!co_await std::move(sending_snapshot)) co_return false;
  for (const auto& hook : state_.extensions ? state_.extensions->session_hooks : kNoHooks) {
    auto greeting = hook->after_snapshot(state_, token_);
    if (!greeting) {
      log_line(greeting.error());
      co_return false;
    }
    if (!*greeting) continue;
    auto sending_greeting = send(**greeting);
    if (!co_await std::move(sending_greeting)) co_return false;
  }
  co_return true;
}

asio::awaitable<void> CableSession::accept(const nlohmann::json& hello, const std::optional<std::string>& reply) {
  auto handing = dispatch(state_, token_, dump(hello), &revocation_);
  co_await std::move(handing);
  if (reply) {
    auto sending_reply = send(*reply);
    if (!co_await std::move(sending_reply)) co_return;
  }
  auto first = send_first_messages();
  if (!co_await std::move(first)) co_return;

  // From here on, what is registered is undone in reverse order however the session ends.
  server::DeviceConnectionGuard guard = server::broadcast_devices_patch(state_, token_, server::ConnectionKind::cable);
  StatusRegistration status(state_.subsystems->find<UsbStatusBoard>(), platform_);
  std::optional<FastLaneGuard> fast_lane;
  if (platform_ == "android") {
    connection_id_ = security::new_cable_connection_key();
    fast_lane.emplace(server::clone_app_state(state_), *connection_id_);
  }
  heartbeat_required_ = true_member(hello, "cableHeartbeat");
  last_inbound_ = last_transport_ready_ = Clock::now();
  if (connection_id_) {
    auto offering = offer_fast_lane();
    if (co_await std::move(offering) == Step::end) co_return;
  }
  input_diagnostics_ = options_.input_diagnostics.value_or(platform::env_var("KORVANET_USB_INPUT_DIAGNOSTICS") == "1");
  auto loop = run_loop();
  co_await std::move(loop);
}

asio::awaitable<CableSession::Step> CableSession::offer_fast_lane() {
  auto ready = transport_ready_text(state_, token_, *connection_id_);
  if (!ready) {
    log_line(ready.error());
    co_return Step::end;
  }
  auto offering = send(*ready);
  if (!co_await std::move(offering)) co_return Step::end;
  last_transport_ready_ = Clock::now();
  co_return Step::handled;
}

void CableSession::set_wakers() {
  inbound_.set_waker(wake_->waker());
  device_rx_.set_waker(wake_->waker());
  binary_rx_.set_waker(wake_->waker());
  revocation_.set_waker(wake_->waker());
}

asio::awaitable<void> CableSession::run_loop() {
  wake_ = TaskWake::make(co_await asio::this_coro::executor);
  set_wakers();
  next_tick_ = Clock::now();  // the first tick at once
  std::minstd_rand pick(random_uniform(0, 0x7FFFFFFE));
  for (;;) {
    // Sources are tried from a random starting point each pass, so none can starve the others.
    const unsigned start = pick() % 5;
    Step step = Step::idle;
    for (unsigned i = 0; i < 5 && step == Step::idle; ++i) {
      auto handling = handle_source((start + i) % 5);
      step = co_await std::move(handling);
    }
    if (step == Step::end) break;
    if (step == Step::handled) continue;
    auto waiting = wake_->wait_until(next_tick_);
    if (!co_await std::move(waiting)) break;  // cancelled
  }
  inbound_.set_waker(nullptr);
}

asio::awaitable<CableSession::Step> CableSession::handle_source(unsigned source) {
  switch (source) {
    case 0: {
      auto handling = on_inbound();
      co_return co_await std::move(handling);
    }
    case 1: {
      auto handling = on_broadcast();
      co_return co_await std::move(handling);
    }
    case 2: {
      auto handling = on_binary();
      co_return co_await std::move(handling);
    }
    case 3: {
      auto handling = on_revocation();
      co_return co_await std::move(handling);
    }
    default: {
      auto handling = on_tick();
      co_return co_await std::move(handling);
    }
  }
}

asio::awaitable<CableSession::Step> CableSession::on_inbound() {
  Payload payload;
  const auto read = inbound_.try_recv(payload);
  if (read == ChannelRead::empty) co_return Step::idle;
  if (read == ChannelRead::closed) co_return Step::end;
  if (is_media(payload)) {
    last_inbound_ = Clock::now();
    if (auto s = server::handle_device_media_packet(state_, token_, revocation_, payload, true); !s) {
      log_line(s.error());
      co_return Step::end;
    }
    co_return Step::handled;
  }
  auto handling = on_text(std::move(payload));
  co_return co_await std::move(handling);
}

asio::awaitable<CableSession::Step> CableSession::on_text(Payload payload) {
  std::string text(payload.begin(), payload.end());
  if (!is_valid_utf8(text)) co_return Step::handled;
  const auto message = nlohmann::json::parse(text, nullptr, false);
  if (!message.is_discarded()) last_inbound_ = Clock::now();
  const auto type = message.is_object() ? text_member(message, "type") : std::nullopt;
  if (type == "client.hello") {
    auto again = on_repeated_hello(message, std::move(text));
    co_return co_await std::move(again);
  }
  if (input_diagnostics_ && type == "trackpad.event") {
    if (const auto event = text_member(message, "event")) {
      if (const auto index = usb_input_count_index(*event)) ++input_counts_[*index];
    }
  }
  if (type == "asset.request") {
    auto answering = send(asset_response_text(state_, text_member(message, "assetId").value_or("")));
    co_return co_await std::move(answering) ? Step::handled : Step::end;
  }
  auto handing = dispatch(state_, token_, std::move(text), &revocation_);
  co_await std::move(handing);
  co_return Step::handled;
}

asio::awaitable<CableSession::Step> CableSession::on_repeated_hello(const nlohmann::json& hello, std::string text) {
  if (text_member(hello, "token") != token_) co_return Step::end;
  heartbeat_required_ = true_member(hello, "cableHeartbeat");
  // Only this session's own token, still paired, is accepted: a repeated hello never pairs a new
  // device whose token the session would not use.
  auto pairing = pair_on_pool(state_, token_, device_name_, platform_, server::UsbPairingMode::known_token_only);
  auto accepted = co_await std::move(pairing);
  if (!accepted) {
    log_line(accepted.error());
    co_return Step::end;
  }
  if (!*accepted) co_return Step::end;
  server::release_device_session(state_, token_);
  auto binary = server::subscribe_binary_route(state_, token_);
  if (!binary) {
    log_line(binary.error());
    co_return Step::end;
  }
  binary_rx_ = std::move(*binary);
  binary_rx_.set_waker(wake_->waker());
  auto handing = dispatch(state_, token_, std::move(text), &revocation_);
  co_await std::move(handing);
  auto first = send_first_messages();
  if (!co_await std::move(first)) co_return Step::end;
  if (connection_id_) {
    auto offering = offer_fast_lane();
    co_return co_await std::move(offering);
  }
  co_return Step::handled;
}

asio::awaitable<CableSession::Step> CableSession::on_broadcast() {
  using Kind = Received<server::EnvelopePtr>::Kind;
  auto item = device_rx_.try_recv();
  if (item.kind == Kind::empty) co_return Step::idle;
  if (item.kind != Kind::value) co_return Step::end;  // fell more than 128 behind, or closed
  target_.paired = revocation_.last_known();
  auto deliver = server::should_deliver(state_, target_, *item.value);
  if (!deliver) {
    log_line(deliver.error());
    co_return Step::end;
  }
  if (!*deliver) co_return Step::handled;
  auto sending = send(item.value->text);
  co_return co_await std::move(sending) ? Step::handled : Step::end;
}

asio::awaitable<CableSession::Step> CableSession::on_binary() {
  using Kind = Received<server::SharedBytes>::Kind;
  auto item = binary_rx_.try_recv();
  if (item.kind == Kind::empty) co_return Step::idle;
  if (item.kind == Kind::lagged) co_return Step::handled;  // the skipped buffers are lost
  if (item.kind == Kind::closed) co_return Step::end;
  if (!item.value || server::is_stale_media_packet(*item.value, media_clock_())) co_return Step::handled;
  auto sending = outbound_.send(Payload(item.value->begin(), item.value->end()));
  co_return co_await std::move(sending) ? Step::handled : Step::end;
}

asio::awaitable<CableSession::Step> CableSession::on_revocation() {
  if (revocation_.last_known() && !revocation_.has_news()) co_return Step::idle;
  // A lag re-checks the registry, so a revocation is never missed.
  auto paired = revocation_.paired(state_);
  if (!paired) {
    log_line(paired.error());
    co_return Step::end;
  }
  if (*paired) co_return Step::handled;
  auto telling = send(kRevoked);
  co_await std::move(telling);
  co_return Step::end;
}

asio::awaitable<CableSession::Step> CableSession::on_tick() {
  const auto now = Clock::now();
  if (now < next_tick_) co_return Step::idle;
  next_tick_ += options_.tick;
  if (next_tick_ <= now) next_tick_ = now + options_.tick;  // missed ticks are skipped
  if (heartbeat_required_ && now - last_inbound_ >= options_.heartbeat_silence) {
    log_line("[korvanet-usb] " + platform_ + " stopped replying; closing stale cable session");
    co_return Step::end;
  }
  if (input_diagnostics_ && input_counts_ != UsbInputCounts{}) {
    log_line("[korvanet-usb-input] move=" + std::to_string(input_counts_[0]) +
             " click=" + std::to_string(input_counts_[1]) + " scroll=" + std::to_string(input_counts_[2]) +
             " button=" + std::to_string(input_counts_[3]) + " contact=" + std::to_string(input_counts_[4]));
    input_counts_ = {};
  }
  if (connection_id_ && now - last_transport_ready_ >= options_.transport_ready_renewal) {
    auto offering = offer_fast_lane();
    if (co_await std::move(offering) == Step::end) co_return Step::end;
  }
  auto keeping = send(kKeepalive);
  co_return co_await std::move(keeping) ? Step::handled : Step::end;
}

// The first payload, until `deadline`; none when the time passes, the reader ends or the session
// is cancelled.
asio::awaitable<std::optional<Payload>> first_payload(PayloadReceiver& inbound, Clock::time_point deadline) {
  auto wake = TaskWake::make(co_await asio::this_coro::executor);
  inbound.set_waker(wake->waker());
  std::optional<Payload> out;
  for (;;) {
    Payload payload;
    const auto read = inbound.try_recv(payload);
    if (read == ChannelRead::value) {
      out = std::move(payload);
      break;
    }
    if (read == ChannelRead::closed || Clock::now() >= deadline) break;
    auto waiting = wake->wait_until(deadline);
    if (!co_await std::move(waiting)) break;
  }
  inbound.set_waker(nullptr);
  co_return out;
}

}  // namespace

std::optional<std::size_t> usb_input_count_index(std::string_view event) {
  for (std::size_t i = 0; i < kInputEvents.size(); ++i) {
    if (kInputEvents[i] == event) return i;
  }
  return std::nullopt;
}

std::string asset_response_text(const AppState& state, const std::string& asset_id) {
  const auto asset = server::stored_asset_for_id(state, asset_id);
  if (!asset) return dump({{"assetId", asset_id}, {"error", "not_found"}, {"type", "asset.response"}});
  std::string text = dump({{"assetId", asset_id},
                           {"contentType", asset->content_type},
                           {"data", base64(asset->bytes)},
                           {"type", "asset.response"}});
  // The peer would have to drop the cable for a longer frame.
  if (text.size() > kMaxUsbFrameLength) {
    return dump({{"assetId", asset_id}, {"error", "too_large"}, {"type", "asset.response"}});
  }
  return text;
}

CableChannels make_cable_channels(std::size_t outbound_capacity) {
  auto [inbound_sender, inbound_receiver] = make_payload_channel(kInboundCapacity, kUnauthenticatedFrameLimit);
  auto [outbound_sender, outbound_receiver] = make_payload_channel(outbound_capacity, kMaxUsbFrameLength);
  return {std::move(inbound_sender), std::move(inbound_receiver), std::move(outbound_sender),
          std::move(outbound_receiver)};
}

asio::awaitable<std::optional<UsbPairingOutcome>> wait_for_usb_pairing(
    const AppState& state, PayloadReceiver& inbound, PayloadSender& outbound, const std::string& device_name,
    const std::string& platform, Clock::time_point limit, const CableSessionOptions& options) {
  auto wake = TaskWake::make(co_await asio::this_coro::executor);
  inbound.set_waker(wake->waker());
  std::minstd_rand pick(random_uniform(0, 0x7FFFFFFE));
  auto next_tick = Clock::now();  // the first keepalive at once
  auto quiet_until = next_tick + options.pairing_poll;
  std::optional<UsbPairingOutcome> outcome;
  for (bool waiting = true; waiting;) {
    const auto now = Clock::now();
    if (now >= limit) break;
    const unsigned start = pick() % 3;
    bool handled = false;
    for (unsigned i = 0; i < 3 && !handled && waiting; ++i) {
      switch ((start + i) % 3) {
        case 0: {
          if (now < quiet_until) break;
          handled = true;
          auto pairing =
              pair_on_pool(state, std::nullopt, device_name, platform, server::UsbPairingMode::pair_when_window_open);
          auto paired = co_await std::move(pairing);
          if (!paired) log_line(paired.error());
          if (!paired || *paired) {
            if (paired) outcome = std::move(*paired);
            waiting = false;
          }
          break;
        }
        case 1: {
          if (now < next_tick) break;
          handled = true;
          next_tick += options.tick;
          if (next_tick <= now) next_tick = now + options.tick;
          auto keeping = send_cable_text(outbound, kKeepalive);
          if (!co_await std::move(keeping)) waiting = false;
          break;
        }
        default: {
          Payload dropped;
          const auto read = inbound.try_recv(dropped);
          if (read == ChannelRead::empty) break;
          handled = true;
          if (read == ChannelRead::closed) waiting = false;
          break;
        }
      }
    }
    if (!waiting) break;
    if (handled) {
      quiet_until = Clock::now() + options.pairing_poll;  // each event starts a new quiet wait
      continue;
    }
    auto sleeping = wake->wait_until(std::min({next_tick, quiet_until, limit}));
    if (!co_await std::move(sleeping)) break;
  }
  inbound.set_waker(nullptr);
  co_return outcome;
}

asio::awaitable<void> run_cable_session(AppState state, PayloadReceiver inbound, PayloadSender outbound,
                                        std::string platform, CableSessionOptions options) {
  const auto started = Clock::now();
  auto waiting = first_payload(inbound, started + options.hello_limit);
  const auto first = co_await std::move(waiting);
  if (!first) co_return;
  const auto hello = parse_hello(*first);
  if (hello.is_discarded()) co_return;
  const auto token = text_member(hello, "token");
  const std::string device_name = text_member(hello, "deviceName").value_or("USB Device");

  auto pairing = pair_on_pool(state, token, device_name, platform, server::UsbPairingMode::pair_when_window_open);
  auto paired = co_await std::move(pairing);
  if (!paired) {
    log_line(paired.error());
    co_return;
  }
  std::optional<UsbPairingOutcome> outcome = std::move(*paired);
  if (!outcome && token && !token->empty()) {
    auto telling = send_cable_text(outbound, kRevoked);
    co_await std::move(telling);
    co_return;
  }
  if (!outcome) {
    auto telling = send_cable_text(outbound, kPairingRequired);
    if (!co_await std::move(telling)) co_return;
    auto phase = wait_for_usb_pairing(state, inbound, outbound, device_name, platform,
                                      Clock::now() + options.pairing_limit, options);
    outcome = co_await std::move(phase);
    if (!outcome) co_return;
  }
  // Accepted: the reader may now hand over frames of any valid length.
  inbound.set_frame_limit(kMaxUsbFrameLength);

  // Subscribed before the first messages are built, so that what is broadcast meanwhile reaches
  // the device after them.
  auto device_rx = state.device_broadcast.subscribe_device(outcome->token);
  auto revocation = server::RevocationWatch::start(state, outcome->token);
  auto target = server::delivery_target(state, outcome->token);
  auto binary_rx = server::subscribe_binary_route(state, outcome->token);
  if (!revocation || !target || !binary_rx) {
    log_line(!revocation ? revocation.error() : !target ? target.error() : binary_rx.error());
    co_return;
  }
  CableSession session(server::clone_app_state(state), inbound, outbound, platform, device_name, outcome->token,
                       std::move(*revocation), std::move(*target), std::move(device_rx), std::move(*binary_rx),
                       options);
  auto accepting = session.accept(hello, outcome->reply);
  co_await std::move(accepting);
}

}  // namespace korvanet::cable
