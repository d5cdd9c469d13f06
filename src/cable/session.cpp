#include "cable/session.hpp"

#include <algorithm>
#include <cstring>
#include <random>

#include <openssl/evp.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "async/blocking.hpp"
#include "async/runtime.hpp"
#include "async/task_wake.hpp"
#include "cable/frame.hpp"
#include "cable/status.hpp"
#include "cable/touch_queue.hpp"
#include "common/diagnostics.hpp"
#include "common/random.hpp"
#include "common/text.hpp"
#include "hub/connection_guard.hpp"
#include "hub/delivery.hpp"
#include "hub/device_media.hpp"
#include "hub/device_session.hpp"
#include "hub/dispatcher.hpp"
#include "hub/extensions.hpp"
#include "hub/second_screen_touch.hpp"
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
// Why a session ends, as its last log line says.
constexpr std::string_view kCableClosed = "the cable closed";
constexpr std::string_view kWriterGone = "the cable stopped taking frames";
constexpr std::string_view kTransportEnded = "the transport ended";

void log_session_end(const std::string& platform, std::string_view reason) {
  log_line("[korvanet-usb] " + platform + " cable session ended: " + std::string(reason));
}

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
  auto hello = strict_json::parse_device_message(payload);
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

// The snapshot, then what the session hooks send right after it (the clipboard); the reason when
// the session must end.
asio::awaitable<std::optional<std::string>> send_first_messages(const AppState& state, const std::string& token,
                                                                PayloadSender& outbound) {
  auto snapshot = server::state_snapshot_message(state);
  if (!snapshot) {
    log_line(snapshot.error());
    co_return snapshot.error();
  }
  auto sending_snapshot = send_cable_text(outbound, *snapshot);
  if (!co_await std::move(sending_snapshot)) co_return std::string(kWriterGone);
  for (const auto& hook : state.extensions ? state.extensions->session_hooks : kNoHooks) {
    auto greeting = hook->after_snapshot(state, token);
    if (!greeting) {
      log_line(greeting.error());
      co_return greeting.error();
    }
    if (!*greeting) continue;
    auto sending_greeting = send_cable_text(outbound, **greeting);
    if (!co_await std::move(sending_greeting)) co_return std::string(kWriterGone);
  }
  co_return std::nullopt;
}

// The touch message of a second-screen touch packet; none when it does not decode or is not JSON.
std::optional<nlohmann::json> touch_packet_message(const Payload& payload) {
  auto packet = server::decode_media_packet(payload);
  if (!packet || packet->kind != static_cast<std::uint8_t>(server::StreamKind::second_screen_touch)) return {};
  auto message = strict_json::parse_device_message(packet->payload);
  if (message.is_discarded()) return {};
  return message;
}

bool is_touch_packet(const Payload& payload) {
  return payload.size() >= server::kMediaHeaderSize &&
         payload[4] == static_cast<std::uint8_t>(server::StreamKind::second_screen_touch);
}

// Touches go to the runtime's blocking pool, off the transport's thread.
CableTouchQueue make_touch_queue(const AppState& state, const std::string& token, const std::string& platform) {
  return CableTouchQueue(
      [state = server::clone_app_state(state), token](const nlohmann::json& message) {
        server::handle_touch_input(state, token, message);
      },
      [](std::function<void()> drain) { server::Runtime::current().post_blocking(std::move(drain)); }, platform);
}

// What acceptance leaves to the traffic loop.
struct AcceptedCable {
  bool heartbeat_required = false;
  Clock::time_point at{};  // last inbound and last transport ready start here
  std::optional<std::string> connection_id;
  bool input_diagnostics = false;
};

// The accepted session's traffic loop over its five sources.
class CableSession {
 public:
  CableSession(AppState state, PayloadReceiver& inbound, PayloadSender& outbound, std::string platform,
               std::string device_name, std::string token, server::RevocationWatch revocation,
               server::DeliveryTarget target, server::DeviceReceiver device_rx,
               BroadcastReceiver<server::SharedBytes> binary_rx, const CableSessionOptions& options,
               AcceptedCable accepted)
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
        media_clock_(options.media_clock ? options.media_clock : server::media_clock_us),
        touches_(make_touch_queue(state_, token_, platform_)),
        heartbeat_required_(accepted.heartbeat_required),
        last_inbound_(accepted.at),
        last_transport_ready_(accepted.at),
        connection_id_(std::move(accepted.connection_id)),
        input_diagnostics_(accepted.input_diagnostics) {}

  // The loop; the reason it ended.
  asio::awaitable<std::string> run();

 private:
  enum class Step { idle, handled, end };

  Step end(std::string_view reason) {
    end_reason_ = std::string(reason);
    return Step::end;
  }
  // Not a coroutine: the text is copied before it returns.
  asio::awaitable<bool> send(std::string_view text) { return send_cable_text(outbound_, text); }
  asio::awaitable<Step> handle_source(unsigned source);
  asio::awaitable<Step> on_inbound();
  asio::awaitable<Step> on_text(Payload payload);
  asio::awaitable<Step> on_repeated_hello(const nlohmann::json& hello, std::string text);
  asio::awaitable<Step> on_broadcast();
  asio::awaitable<Step> on_binary();
  asio::awaitable<Step> on_revocation();
  asio::awaitable<Step> on_tick();
  asio::awaitable<Step> offer_fast_lane();
  Step on_touch(const nlohmann::json& message, std::size_t size);
  // The dispatcher call, with the device broadcast read (and sent on) while it runs, so a long
  // second-screen start or stop cannot make the session fall behind the broadcast.
  asio::awaitable<Step> dispatch_reading_broadcast(std::string text);
  asio::awaitable<void> dispatch_then_wake(std::string text, bool& done);
  asio::awaitable<void> pump_broadcast(const bool& done, Step& outcome);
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
  CableTouchQueue touches_;
  std::shared_ptr<TaskWake> wake_;
  bool heartbeat_required_ = false;
  Clock::time_point last_inbound_{};
  Clock::time_point last_transport_ready_{};
  Clock::time_point next_tick_{};
  std::optional<std::string> connection_id_;
  bool input_diagnostics_ = false;
  UsbInputCounts input_counts_{};
  std::string end_reason_ = std::string(kTransportEnded);
};

asio::awaitable<CableSession::Step> CableSession::offer_fast_lane() {
  auto ready = transport_ready_text(state_, token_, *connection_id_);
  if (!ready) {
    log_line(ready.error());
    co_return end(ready.error());
  }
  auto offering = send(*ready);
  if (!co_await std::move(offering)) co_return end(kWriterGone);
  last_transport_ready_ = Clock::now();
  co_return Step::handled;
}

void CableSession::set_wakers() {
  inbound_.set_waker(wake_->waker());
  device_rx_.set_waker(wake_->waker());
  binary_rx_.set_waker(wake_->waker());
  revocation_.set_waker(wake_->waker());
}

asio::awaitable<std::string> CableSession::run() {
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
    if (!co_await std::move(waiting)) {
      end_reason_ = std::string(kTransportEnded);  // cancelled
      break;
    }
  }
  inbound_.set_waker(nullptr);
  touches_.stop();
  co_return end_reason_;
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

asio::awaitable<void> CableSession::dispatch_then_wake(std::string text, bool& done) {
  auto handing = dispatch(state_, token_, std::move(text), &revocation_);
  co_await std::move(handing);
  done = true;
  wake_->notify();
}

asio::awaitable<void> CableSession::pump_broadcast(const bool& done, Step& outcome) {
  while (!done) {
    auto delivering = on_broadcast();
    const auto step = co_await std::move(delivering);
    if (step == Step::end) {
      outcome = Step::end;
      co_return;
    }
    if (step == Step::handled) continue;
    auto waiting = wake_->wait_until();
    if (!co_await std::move(waiting)) co_return;  // cancelled
  }
}

asio::awaitable<CableSession::Step> CableSession::dispatch_reading_broadcast(std::string text) {
  using namespace asio::experimental::awaitable_operators;
  bool done = false;
  Step outcome = Step::handled;
  auto handing = dispatch_then_wake(std::move(text), done);
  auto pumping = pump_broadcast(done, outcome);
  auto both = std::move(handing) && std::move(pumping);
  co_await std::move(both);
  co_return outcome;
}

asio::awaitable<CableSession::Step> CableSession::on_inbound() {
  Payload payload;
  const auto read = inbound_.try_recv(payload);
  if (read == ChannelRead::empty) co_return Step::idle;
  if (read == ChannelRead::closed) co_return end(kCableClosed);
  if (is_media(payload)) {
    last_inbound_ = Clock::now();
    if (is_touch_packet(payload)) {
      if (payload.size() > server::kMaxDeviceBinaryMessage) co_return Step::handled;
      const auto message = touch_packet_message(payload);
      co_return message ? on_touch(*message, payload.size()) : Step::handled;
    }
    if (auto s = server::handle_device_media_packet(state_, token_, revocation_, payload, true); !s) {
      log_line(s.error());
      co_return end(s.error());
    }
    co_return Step::handled;
  }
  auto handling = on_text(std::move(payload));
  co_return co_await std::move(handling);
}

// Queued for the touch drain, from a device still paired.
CableSession::Step CableSession::on_touch(const nlohmann::json& message, std::size_t size) {
  auto paired = revocation_.paired(state_);
  if (!paired) {
    log_line(paired.error());
    return end(paired.error());
  }
  if (*paired) touches_.push(message, size);
  return Step::handled;
}

asio::awaitable<CableSession::Step> CableSession::on_text(Payload payload) {
  std::string text(payload.begin(), payload.end());
  if (!is_valid_utf8(text)) co_return Step::handled;
  const auto message = strict_json::parse_device_message(text);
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
    co_return co_await std::move(answering) ? Step::handled : end(kWriterGone);
  }
  if (type == "touch.input") co_return on_touch(message, text.size());
  auto handing = dispatch_reading_broadcast(std::move(text));
  co_return co_await std::move(handing);
}

asio::awaitable<CableSession::Step> CableSession::on_repeated_hello(const nlohmann::json& hello, std::string text) {
  if (text_member(hello, "token") != token_) co_return end("a repeated client.hello carried another token");
  heartbeat_required_ = true_member(hello, "cableHeartbeat");
  // Only this session's own token, still paired, is accepted: a repeated hello never pairs a new
  // device whose token the session would not use.
  auto pairing = pair_on_pool(state_, token_, device_name_, platform_, server::UsbPairingMode::known_token_only);
  auto accepted = co_await std::move(pairing);
  if (!accepted) {
    log_line(accepted.error());
    co_return end(accepted.error());
  }
  if (!*accepted) co_return end("a repeated client.hello's token is no longer accepted");
  server::release_device_session(state_, token_);
  touches_.clear();
  auto binary = server::subscribe_binary_route(state_, token_);
  if (!binary) {
    log_line(binary.error());
    co_return end(binary.error());
  }
  binary_rx_ = std::move(*binary);
  binary_rx_.set_waker(wake_->waker());
  auto handing = dispatch_reading_broadcast(std::move(text));
  if (co_await std::move(handing) == Step::end) co_return Step::end;
  auto first = send_first_messages(state_, token_, outbound_);
  if (const auto failed = co_await std::move(first)) co_return end(*failed);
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
  if (item.kind == Kind::lagged) co_return end("it fell too far behind the device broadcast");
  if (item.kind == Kind::closed) co_return end("the device broadcast closed");
  target_.paired = revocation_.last_known();
  auto deliver = server::should_deliver(state_, target_, *item.value);
  if (!deliver) {
    log_line(deliver.error());
    co_return end(deliver.error());
  }
  if (!*deliver) co_return Step::handled;
  auto sending = send(item.value->text);
  co_return co_await std::move(sending) ? Step::handled : end(kWriterGone);
}

asio::awaitable<CableSession::Step> CableSession::on_binary() {
  using Kind = Received<server::SharedBytes>::Kind;
  auto item = binary_rx_.try_recv();
  if (item.kind == Kind::empty) co_return Step::idle;
  if (item.kind == Kind::lagged) co_return Step::handled;  // the skipped buffers are lost
  if (item.kind == Kind::closed) co_return end("the device's binary route closed");
  if (!item.value || server::is_stale_media_packet(*item.value, media_clock_())) co_return Step::handled;
  auto sending = outbound_.send(Payload(item.value->begin(), item.value->end()));
  co_return co_await std::move(sending) ? Step::handled : end(kWriterGone);
}

asio::awaitable<CableSession::Step> CableSession::on_revocation() {
  if (revocation_.last_known() && !revocation_.has_news()) co_return Step::idle;
  // A lag re-checks the registry, so a revocation is never missed.
  auto paired = revocation_.paired(state_);
  if (!paired) {
    log_line(paired.error());
    co_return end(paired.error());
  }
  if (*paired) co_return Step::handled;
  auto telling = send(kRevoked);
  co_await std::move(telling);
  co_return end("the device was revoked");
}

asio::awaitable<CableSession::Step> CableSession::on_tick() {
  const auto now = Clock::now();
  if (now < next_tick_) co_return Step::idle;
  next_tick_ += options_.tick;
  if (next_tick_ <= now) next_tick_ = now + options_.tick;  // missed ticks are skipped
  if (heartbeat_required_ && now - last_inbound_ >= options_.heartbeat_silence) {
    log_line("[korvanet-usb] " + platform_ + " stopped replying; closing stale cable session");
    co_return end("the device stopped replying");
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
  co_return co_await std::move(keeping) ? Step::handled : end(kWriterGone);
}

// Acceptance, then the loop, until the session ends: its reason is logged, then what it registered
// is undone in reverse order.
asio::awaitable<void> run_accepted(const AppState& state, PayloadReceiver& inbound, PayloadSender& outbound,
                                   const std::string& platform, const std::string& device_name,
                                   const std::string& token, const nlohmann::json& hello,
                                   const std::optional<std::string>& reply, const CableSessionOptions& options) {
  // A revocation from here on is seen by the watch made below, which looks the token up.
  auto handing = dispatch(state, token, dump(hello), nullptr);
  co_await std::move(handing);
  if (reply) {
    auto sending_reply = send_cable_text(outbound, *reply);
    if (!co_await std::move(sending_reply)) co_return log_session_end(platform, kWriterGone);
  }
  auto first = send_first_messages(state, token, outbound);
  if (auto failed = co_await std::move(first)) co_return log_session_end(platform, *failed);

  server::DeviceConnectionGuard guard = server::broadcast_devices_patch(state, token, server::ConnectionKind::cable);
  StatusRegistration status(state.subsystems->find<UsbStatusBoard>(), platform);
  std::optional<FastLaneGuard> fast_lane;
  AcceptedCable accepted;
  if (platform == "android") {
    accepted.connection_id = security::new_cable_connection_key();
    fast_lane.emplace(server::clone_app_state(state), *accepted.connection_id);
  }
  accepted.heartbeat_required = true_member(hello, "cableHeartbeat");
  accepted.at = Clock::now();
  if (accepted.connection_id) {
    auto ready = transport_ready_text(state, token, *accepted.connection_id);
    if (!ready) {
      log_line(ready.error());
      co_return log_session_end(platform, ready.error());
    }
    auto offering = send_cable_text(outbound, *ready);
    if (!co_await std::move(offering)) co_return log_session_end(platform, kWriterGone);
  }

  // Subscribed only now: what was broadcast before, the devices patch of this very registration
  // included, does not reach the device.
  auto device_rx = state.device_broadcast.subscribe_device(token);
  auto revocation = server::RevocationWatch::start(state, token);
  auto target = server::delivery_target(state, token);
  auto binary_rx = server::subscribe_binary_route(state, token);
  if (!revocation || !target || !binary_rx) {
    const auto error = !revocation ? revocation.error() : !target ? target.error() : binary_rx.error();
    log_line(error);
    co_return log_session_end(platform, error);
  }
  accepted.input_diagnostics =
      options.input_diagnostics.value_or(platform::env_var("KORVANET_USB_INPUT_DIAGNOSTICS") == "1");
  CableSession session(server::clone_app_state(state), inbound, outbound, platform, device_name, token,
                       std::move(*revocation), std::move(*target), std::move(device_rx), std::move(*binary_rx), options,
                       std::move(accepted));
  auto running = session.run();
  const auto reason = co_await std::move(running);
  log_session_end(platform, reason);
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
  if (!first) co_return log_session_end(platform, "no client.hello came");
  const auto hello = parse_hello(*first);
  if (hello.is_discarded()) co_return log_session_end(platform, "the first message was not a client.hello");
  const auto token = text_member(hello, "token");
  const std::string device_name = text_member(hello, "deviceName").value_or("USB Device");

  auto pairing = pair_on_pool(state, token, device_name, platform, server::UsbPairingMode::pair_when_window_open);
  auto paired = co_await std::move(pairing);
  if (!paired) {
    log_line(paired.error());
    co_return log_session_end(platform, paired.error());
  }
  std::optional<UsbPairingOutcome> outcome = std::move(*paired);
  if (!outcome && token && !token->empty()) {
    auto telling = send_cable_text(outbound, kRevoked);
    co_await std::move(telling);
    co_return log_session_end(platform, "the hello's token is not accepted");
  }
  if (!outcome) {
    // Nothing the device sends now is read, so longer frames need not wait for the outcome.
    inbound.skip_long_frames();
    auto telling = send_cable_text(outbound, kPairingRequired);
    if (!co_await std::move(telling)) co_return log_session_end(platform, kWriterGone);
    auto phase = wait_for_usb_pairing(state, inbound, outbound, device_name, platform,
                                      Clock::now() + options.pairing_limit, options);
    outcome = co_await std::move(phase);
    if (!outcome) co_return log_session_end(platform, "the device was not paired");
  }
  // Accepted: the reader may now hand over frames of any valid length, a held one first.
  inbound.set_frame_limit(kMaxUsbFrameLength);
  auto accepting =
      run_accepted(state, inbound, outbound, platform, device_name, outcome->token, hello, outcome->reply, options);
  co_await std::move(accepting);
}

}  // namespace korvanet::cable
