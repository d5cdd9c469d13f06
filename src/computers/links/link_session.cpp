#include "computers/links/link_session.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <random>
#include <type_traits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/blocking.hpp"
#include "async/task_wake.hpp"
#include "common/diagnostics.hpp"
#include "common/json/device_message.hpp"
#include "common/random.hpp"
#include "computers/links/display_topology.hpp"
#include "computers/links/layout_sharing.hpp"
#include "computers/links/link_runtime.hpp"
#include "computers/links/peers.hpp"
#include "computers/links/relay.hpp"
#include "computers/links/remote_input.hpp"
#include "hub/endpoints.hpp"
#include "net/https/https_client.hpp"
#include "net/ws/websocket_client.hpp"
#include "protocol/pointer_route.hpp"

namespace korvanet::computers {

namespace asio = boost::asio;
using nlohmann::json;
using server::DeviceSocket;
using server::IncomingFrame;

namespace {

constexpr std::uint16_t kComputerLinkPort = 4180;
constexpr std::chrono::seconds kTopologyRequestPeriod{3};
constexpr std::chrono::seconds kReconnectPause{2};
// A peer that takes the connection and then stays silent (no TLS, no upgrade answer) costs one
// attempt of this long, as a request of the pinned client does, then the usual pause and a retry.
constexpr std::chrono::milliseconds kOpeningLimit = net::kPinnedRequestLimit;
// How a run waits for a message whose bytes are here: by giving the reader its turn at once for
// this long, then in pauses of kReceivedPointerPause, up to the timing's wait.
constexpr std::chrono::milliseconds kReceivedPointerYielding{1};
constexpr std::chrono::microseconds kReceivedPointerPause{200};

// The host and the target of a link's URL; none for an address that is not a literal IP address.
struct LinkAddress {
  std::string host;    // IPv6 in brackets
  std::string target;  // "/ws?token=..."
};

std::string percent_encode_query_value(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~';
    if (unreserved) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xF]);
    }
  }
  return out;
}

std::optional<LinkAddress> link_address(std::string_view address, std::string_view token) {
  if (!is_literal_ip_address(address)) return std::nullopt;
  const bool v6 = address.find(':') != std::string_view::npos;
  LinkAddress out;
  out.host = v6 ? "[" + std::string(address) + "]" : std::string(address);
  out.target = "/ws?token=" + percent_encode_query_value(token);
  return out;
}

// Compact text of a message the links build; a text member that is not UTF-8 never throws.
std::string link_message_text(const json& message) {
  return message.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string displays_request_text() {
  return link_message_text(
      json{{"type", "computer.displays.get"}, {"topology", display_topology_to_value(read_display_topology())}});
}

struct OpeningMessages {
  std::string hello;
  std::string layout;
};

// Both opening messages, read now: the layout, this desktop's name and its displays.
Result<OpeningMessages> build_opening_messages(const ComputerLinkRuntime& runtime) {
  auto placements = snapshot_computer_layout(runtime.layout);
  if (!placements) return fail(placements.error());
  const std::string& id = runtime.desktop_id;
  const std::string name = server::desktop_name();
  const json layout = computer_layout_to_value(ComputerLayout{std::move(*placements)});
  OpeningMessages out;
  out.hello = link_message_text(json{{"type", "client.hello"},
                                     {"platform", "computer"},
                                     {"computerId", id},
                                     {"computerName", name},
                                     {"topology", display_topology_to_value(read_display_topology())},
                                     {"layout", layout}});
  out.layout = link_message_text(
      json{{"type", "computer.layout"}, {"computerId", id}, {"computerName", name}, {"layout", layout}});
  return out;
}

// Whether the session of `connected` is still the one registered for the id. The caller holds
// "computer update".
Result<bool> session_still_registered(const ComputerLinkRuntime& runtime, const std::string& id,
                                      const std::atomic<bool>& connected) {
  auto sessions = runtime.sessions->lock();
  if (!sessions) return fail(sessions.error());
  const auto found = (*sessions)->find(id);
  return found != (*sessions)->end() && found->second.connected.get() == &connected;
}

class LinkSessionTask final : public ComputerSessionTask {
 public:
  explicit LinkSessionTask(asio::any_io_executor strand) : strand_(std::move(strand)) {}

  void abort() override {
    aborted_->store(true);
    // The signal is only touched on the task's strand; a wait already under way ends at once.
    asio::post(strand_, [signal = signal_] { signal->emit(asio::cancellation_type::terminal); });
  }

  const asio::any_io_executor& strand() const { return strand_; }
  const std::shared_ptr<std::atomic<bool>>& aborted() const { return aborted_; }
  const std::shared_ptr<asio::cancellation_signal>& signal() const { return signal_; }

 private:
  asio::any_io_executor strand_;
  std::shared_ptr<std::atomic<bool>> aborted_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<asio::cancellation_signal> signal_ = std::make_shared<asio::cancellation_signal>();
};

// A strand of the context's own executor fits inside an any_io_executor without allocating.
asio::any_io_executor link_session_strand(const asio::any_io_executor& executor) {
  if (const auto* context = executor.target<asio::io_context::executor_type>()) return asio::make_strand(*context);
  return asio::make_strand(executor);
}

// The executor of a session's wake-ups: the session's strand, entered from a continuation of the
// handler that wakes it. When the strand's own reader announces a message, the session then resumes
// on the same thread as soon as the reader's handler returns; a wake-up posted to the strand itself
// would wait for the strand's next turn, which goes back to the shared queue with another I/O
// thread woken to take it. From any other thread it is an ordinary post. Tracking work (as a waiting
// wake does) keeps the context running.
class SessionWakeExecutor {
 public:
  using Strand = asio::strand<asio::io_context::executor_type>;
  explicit SessionWakeExecutor(Strand strand) : strand_(std::move(strand)) {}
  // An executor copies without throwing; so do both members.
  SessionWakeExecutor(const SessionWakeExecutor&) noexcept = default;
  SessionWakeExecutor(SessionWakeExecutor&&) noexcept = default;
  SessionWakeExecutor& operator=(const SessionWakeExecutor&) noexcept = default;
  SessionWakeExecutor& operator=(SessionWakeExecutor&&) noexcept = default;

  asio::execution_context& query(asio::execution::context_t) const noexcept {
    return asio::query(strand_, asio::execution::context);
  }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.never;
  }
  SessionWakeExecutor require(asio::execution::blocking_t::never_t) const noexcept { return *this; }
  SessionWakeExecutor require(asio::execution::outstanding_work_t::tracked_t) const {
    SessionWakeExecutor tracked = *this;
    tracked.work_.emplace(asio::require(strand_.get_inner_executor(), asio::execution::outstanding_work.tracked));
    return tracked;
  }
  SessionWakeExecutor require(asio::execution::outstanding_work_t::untracked_t) const {
    SessionWakeExecutor untracked = *this;
    untracked.work_.reset();
    return untracked;
  }

  template <class Function>
  void execute(Function&& function) const {
    asio::defer(strand_.get_inner_executor(),
                [strand = strand_, function = std::forward<Function>(function)]() mutable {
                  asio::dispatch(strand, std::move(function));
                });
  }

  friend bool operator==(const SessionWakeExecutor& a, const SessionWakeExecutor& b) noexcept {
    return a.strand_ == b.strand_;
  }
  friend bool operator!=(const SessionWakeExecutor& a, const SessionWakeExecutor& b) noexcept { return !(a == b); }

 private:
  using TrackedWork = std::decay_t<decltype(asio::require(std::declval<asio::io_context::executor_type>(),
                                                          asio::execution::outstanding_work.tracked))>;
  Strand strand_;
  std::optional<TrackedWork> work_;
};

// The wake of a session running on `executor`: on its strand through SessionWakeExecutor when it is
// a strand of an io_context, else on the executor itself.
std::shared_ptr<server::TaskWake> make_session_wake(const asio::any_io_executor& executor) {
  if (const auto* strand = executor.target<SessionWakeExecutor::Strand>()) {
    return server::TaskWake::make(asio::any_io_executor(SessionWakeExecutor(*strand)));
  }
  return server::TaskWake::make(executor);
}

// How one step of a connection went: go on, end the connection (tidy-up, pause, new attempt), or
// stop the task (a poisoned lock).
enum class LinkStep { go_on, end_connection, stop };

struct LinkConnection {
  const StoredComputerLink& link;
  const ComputerLinkRuntime& runtime;
  std::atomic<bool>& connected;
  ComputerSessionQueue& queue;
  DeviceSocket& socket;
  const std::atomic<bool>& aborted;
};

// Drops the stream as the connection's scope ends, whatever way: the reader then ends too.
class LinkStreamDrop {
 public:
  explicit LinkStreamDrop(std::shared_ptr<DeviceSocket> socket) : socket_(std::move(socket)) {}
  LinkStreamDrop(const LinkStreamDrop&) = delete;
  LinkStreamDrop& operator=(const LinkStreamDrop&) = delete;
  ~LinkStreamDrop() {
    socket_->set_arrival_waker({});
    socket_->abort_transport();
  }

 private:
  std::shared_ptr<DeviceSocket> socket_;
};

// The types a received text is acted on for (dispatch_link_text and handle_link_message); any
// other text is read and ignored.
bool is_acted_on_link_type(std::string_view type) {
  static constexpr std::array<std::string_view, 6> kLinkTypes = {
      "computer.displays", "computer.layout",           "computer.peers",
      "computer.route",    "computer.control.takeover", "computer.control.release"};
  return std::ranges::find(kLinkTypes, type) != kLinkTypes.end() || is_remote_input_message_type(type);
}

// One received text under "computer update" (held by the caller). The membership check has passed.
void handle_link_message(const LinkConnection& c, const json& message, const std::string& type) {
  const auto& runtime = c.runtime;
  const auto& id = c.link.id;
  const auto text_member = [&](const char* key) -> const std::string* {
    const auto found = message.find(key);
    return found != message.end() && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
  };
  if (type == "computer.displays") {
    const auto topology = message.find("topology");
    if (topology == message.end()) return;
    auto read = deserialize_display_topology_value(*topology);
    if (read && is_valid_display_topology(*read)) update_session_topology(runtime, id, *read);
  } else if (type == "computer.peers") {
    apply_peer_topologies(runtime, id, message);
  } else if (type == "computer.route") {
    forward_computer_route(runtime, id, message, false);
  } else if (type == "computer.control.takeover" || type == "computer.control.release") {
    const std::string* source = text_member("computerId");
    if (source == nullptr || !is_plausible_route_source(runtime, *source, id)) return;
    if (type == "computer.control.takeover") {
      request_capture_release(runtime);
    } else {
      release_remote_control_from(runtime, id, *source);
    }
  } else if (is_remote_input_message_type(type)) {
    const std::string* named = text_member("computerId");
    const std::string source = named != nullptr ? *named : id;
    if (!is_plausible_route_source(runtime, source, id)) return;
    if (auto applied = apply_remote_computer_input(runtime, id, source, "remote:" + source, message); !applied) {
      log_input_refusal(runtime, InputRefusal::reverse_rejected, id, applied.error());
    }
  }
}

// A received text message: the membership check and its handling under "computer update". A
// shared arrangement is merged and saved on the blocking pool, the file written without the lock.
asio::awaitable<LinkStep> dispatch_link_text(const LinkConnection& c, std::string text) {
  const json message = strict_json::parse_device_message(text);
  std::string type;  // empty: not JSON, or no text "type"
  if (message.is_object()) {
    if (const auto found = message.find("type"); found != message.end() && found->is_string()) {
      type = found->get<std::string>();
    }
  }

  std::optional<ComputerLayout> shared;
  if (type == "computer.layout") {
    const auto sender = message.find("computerId");
    if (sender != message.end() && sender->is_string() && sender->get_ref<const std::string&>() == c.link.id) {
      const auto layout = message.find("layout");
      shared = parse_optional_layout(layout == message.end() ? nullptr : &*layout);
    }
  }
  if (shared) {
    // The merge takes "computer update" itself and writes the file with it released.
    auto applying = server::run_blocking([runtime = c.runtime, link = c.link, connected = &c.connected,
                                          placements = std::move(shared->computers)]() -> Result<bool> {
      return apply_shared_layout(runtime, link.id, link.name, placements,
                                 [&] { return session_still_registered(runtime, link.id, *connected); });
    });
    auto applied = co_await std::move(applying);
    if (!applied) {
      log_line("[korvanet] shared arrangement rejected: " + applied.error());
      co_return LinkStep::go_on;
    }
    co_return *applied ? LinkStep::go_on : LinkStep::end_connection;
  }

  auto update = lock_computer_update(*c.runtime.update);
  if (!update) {
    log_line(update.error());
    co_return LinkStep::stop;
  }
  auto registered = session_still_registered(c.runtime, c.link.id, c.connected);
  if (!registered) {
    log_line(registered.error());
    co_return LinkStep::stop;
  }
  if (!*registered) co_return LinkStep::end_connection;
  if (!type.empty()) handle_link_message(c, message, type);
  co_return LinkStep::go_on;
}

asio::awaitable<LinkStep> write_link_text(const LinkConnection& c, std::string text) {
  auto writing = c.socket.write_text(std::move(text));
  const bool written = co_await std::move(writing);
  co_return written ? LinkStep::go_on : LinkStep::end_connection;
}

// Serving one open connection: the opening messages, then the fair wait among the queue, the
// connection and the 3-second timer, until something ends it. The caller checks `aborted` first.
asio::awaitable<LinkStep> serve_link_connection(const LinkConnection& c, server::TaskWake& wake) {
  auto building = server::run_blocking([runtime = c.runtime] { return build_opening_messages(runtime); });
  auto opening = co_await std::move(building);
  if (c.aborted) co_return LinkStep::end_connection;
  if (!opening) {
    log_line(opening.error());
    co_return LinkStep::stop;
  }
  auto writing_hello = write_link_text(c, std::move(opening->hello));
  if (const LinkStep written = co_await std::move(writing_hello); c.aborted || written != LinkStep::go_on) {
    co_return written;
  }
  auto writing_layout = write_link_text(c, std::move(opening->layout));
  if (const LinkStep written = co_await std::move(writing_layout); c.aborted || written != LinkStep::go_on) {
    co_return written;
  }
  c.connected.store(true);

  using Clock = server::TaskWake::Clock;
  auto next_tick = Clock::now();  // the first request goes out at once
  // No fixed priority among the three sources: each wait starts looking at a random one.
  std::minstd_rand pick(random_uniform(1, 0x7FFFFFFE));
  // A message read by the collapse of received pointers, handled before any other read.
  std::optional<IncomingFrame> held_frame;
  for (;;) {
    LinkStep step = LinkStep::go_on;
    bool handled = false;
    const unsigned first = static_cast<unsigned>(pick() % 3);
    for (unsigned k = 0; k < 3 && !handled; ++k) {
      const unsigned source = (first + k) % 3;
      if (source == 0) {
        auto taken = c.queue.try_take();
        if (!taken) continue;
        handled = true;
        auto coalesced = coalesce_pointer_events(std::move(*taken), c.queue);
        auto writing = write_link_text(c, std::move(coalesced.text));
        step = co_await std::move(writing);
        if (!c.aborted && step == LinkStep::go_on && coalesced.held) {
          auto writing_held = write_link_text(c, std::move(*coalesced.held));
          step = co_await std::move(writing_held);
        }
      } else if (source == 1) {
        auto frame = held_frame ? std::exchange(held_frame, std::nullopt) : c.socket.try_read();
        if (!frame) continue;
        handled = true;
        auto collapsing = collapse_received_pointers(std::move(*frame), c.socket, c.aborted);
        auto received = co_await std::move(collapsing);
        if (c.aborted) co_return LinkStep::end_connection;
        held_frame = std::move(received.held);
        if (received.frame.kind == IncomingFrame::Kind::text) {
          auto dispatching = dispatch_link_text(c, std::move(received.frame.data));
          step = co_await std::move(dispatching);
          if (!c.aborted && step == LinkStep::go_on && received.after) {
            auto dispatching_after = dispatch_link_text(c, std::move(received.after->data));
            step = co_await std::move(dispatching_after);
          }
        } else if (received.frame.kind != IncomingFrame::Kind::binary) {
          step = LinkStep::end_connection;  // close, read error or end of stream
        }
      } else {
        if (Clock::now() < next_tick) continue;
        handled = true;
        next_tick += kTopologyRequestPeriod;  // overdue requests go out back to back
        auto writing = write_link_text(c, displays_request_text());
        step = co_await std::move(writing);
      }
    }
    if (c.aborted || step != LinkStep::go_on) co_return step;
    if (!handled) {
      auto waiting = wake.wait_until(next_tick);
      co_await std::move(waiting);
      if (c.aborted) co_return LinkStep::end_connection;
    }
  }
}

}  // namespace

LinkedPointerText coalesce_pointer_events(std::string current, ComputerSessionQueue& queue) {
  const auto key = server::parse_computer_pointer_route(current);
  if (!key) return {std::move(current), std::nullopt};
  for (;;) {
    auto next = queue.try_take();
    if (!next) return {std::move(current), std::nullopt};
    if (server::parse_computer_pointer_route(*next) != key) return {std::move(current), std::move(next)};
    current = std::move(*next);
  }
}

asio::awaitable<ReceivedLinkFrame> collapse_received_pointers(IncomingFrame current, DeviceSocket& socket,
                                                              const std::atomic<bool>& aborted,
                                                              ReceivedPointerTiming timing) {
  using Clock = std::chrono::steady_clock;
  ReceivedLinkFrame out{std::move(current), std::nullopt, std::nullopt};
  if (out.frame.kind != IncomingFrame::Kind::text) co_return out;
  // Read only once another message is there or on its way: a lone pointer costs no second parse.
  std::optional<std::optional<server::PointerRouteKey>> key;
  const auto is_pointer = [&] {
    if (!key) key = server::parse_computer_pointer_route(out.frame.data);
    return key->has_value();
  };
  std::optional<Clock::time_point> waiting_since;  // for a message whose bytes are here
  std::optional<Clock::time_point> bytes_seen;     // the last look that found bytes below
  for (int taken = 0; taken < kReceivedPointerRunLimit;) {
    auto next = socket.try_read();
    if (!next) {
      const auto now = Clock::now();
      if (socket.more_input_buffered()) {
        bytes_seen = now;
      } else if (!bytes_seen || now - *bytes_seen >= timing.settle) {
        // Once bytes were below, the last of them may be between the socket and the TLS layer
        // (a transport read done, not yet handed on), where no look sees them: a little longer.
        co_return out;
      }
      if (!is_pointer()) co_return out;
      // Bytes that make no message (a ping, part of one still arriving) end the wait at its limit.
      if (!waiting_since) waiting_since = now;
      const auto waited = now - *waiting_since;
      if (waited >= timing.wait) co_return out;
      const auto executor = co_await asio::this_coro::executor;
      if (waited < kReceivedPointerYielding) {
        // The reader runs on this strand, a step or two from its next message: let it run.
        co_await asio::post(executor, asio::use_awaitable);
      } else {
        // Its turn comes late (a busy machine): the processor is left to it meanwhile.
        asio::steady_timer pause(executor, kReceivedPointerPause);
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      if (aborted) co_return out;
      continue;
    }
    waiting_since.reset();
    ++taken;
    if (!is_pointer()) {
      out.held = std::move(next);
      co_return out;
    }
    if (next->kind == IncomingFrame::Kind::binary) continue;  // dropped unread in any case
    if (next->kind == IncomingFrame::Kind::text) {
      const json message = strict_json::parse_device_message(next->data);
      if (server::pointer_route_key(message) == **key) {
        out.frame = std::move(*next);
        continue;
      }
      const auto type = message.is_object() ? message.find("type") : message.end();
      const std::string* named =
          type != message.end() && type->is_string() ? &type->get_ref<const std::string&>() : nullptr;
      if (named == nullptr || !is_acted_on_link_type(*named)) continue;  // ignored in any case: splits no run
      // The peer's displays touch nothing a pointer does: one waits for the run's newest pointer.
      if (*named == "computer.displays" && !out.after) {
        out.after = std::move(next);
        continue;
      }
    }
    out.held = std::move(next);
    co_return out;
  }
  co_return out;
}

std::optional<std::string> computer_link_url(std::string_view address, std::string_view token) {
  auto parts = link_address(address, token);
  if (!parts) return std::nullopt;
  return "wss://" + parts->host + ":" + std::to_string(kComputerLinkPort) + parts->target;
}

asio::awaitable<void> computer_link_session(StoredComputerLink link, ComputerLinkRuntime runtime,
                                            std::shared_ptr<std::atomic<bool>> connected,
                                            std::shared_ptr<ComputerSessionQueue> queue,
                                            std::shared_ptr<Guarded<std::optional<DisplayTopology>>> display,
                                            std::shared_ptr<const std::atomic<bool>> aborted) {
  // Aborting is seen through `aborted` after each wait, so that no tidy-up step runs after it.
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto parts = link_address(link.address, link.token);
  if (!parts) co_return;
  boost::system::error_code invalid;
  const auto address = asio::ip::make_address(link.address, invalid);
  if (invalid) co_return;
  auto tls = net::pinned_tls_config(link.fingerprint);
  if (!tls) co_return;
  server::SecureWebSocketTarget target{
      address, kComputerLinkPort, parts->host + ":" + std::to_string(kComputerLinkPort), parts->target, kOpeningLimit};

  const auto executor = co_await asio::this_coro::executor;
  auto wake = make_session_wake(executor);
  queue->set_waker(wake->waker());
  for (;;) {
    if (*aborted) co_return;
    auto connecting = server::connect_secure_websocket(*tls, target);
    auto socket = co_await std::move(connecting);
    if (*aborted) {
      if (socket) (*socket)->abort_transport();
      co_return;
    }
    if (!socket) {
      log_line("[korvanet] computer link " + link.name + " unavailable: " + socket.error());
    } else {
      LinkStep end = LinkStep::end_connection;
      {
        LinkStreamDrop drop(*socket);
        (*socket)->set_arrival_waker([weak = std::weak_ptr<server::TaskWake>(wake)] {
          if (auto woken = weak.lock()) woken->notify();
        });
        const LinkConnection connection{link, runtime, *connected, *queue, **socket, *aborted};
        auto serving = serve_link_connection(connection, *wake);
        end = co_await std::move(serving);
      }
      if (*aborted) co_return;
      if (end == LinkStep::stop) {
        // The task ends here for good: what the computer holds goes with it.
        drop_session_routes(runtime, link.id, *connected);
        co_return;
      }
    }

    // End of the connection: tidy-up, what was queued meanwhile is dropped, then the pause.
    drop_session_routes(runtime, link.id, *connected);
    if (auto emptied = display->with([](std::optional<DisplayTopology>& slot) { slot.reset(); }); !emptied) {
      log_line(emptied.error());
      co_return;
    }
    while (queue->try_take()) {
    }
    asio::steady_timer pause(executor, kReconnectPause);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    if (*aborted) co_return;
  }
}

namespace {

// The end of a session removed from the map (closed or replaced): its task is aborted, so none of
// its own end steps run, and what the computer holds, its control and its routes are released
// here. Under "computer update", so a message the task is handling now finishes first, and none
// is handled after (the membership check fails).
void release_closed_session(const ComputerLinkRuntime& runtime, const std::string& id) {
  auto update = lock_computer_update(*runtime.update);
  if (!update) log_line(update.error());
  release_ended_session(runtime, id);
}

}  // namespace

void connect_linked_computer(const ComputerLinkRuntime& runtime, const std::string& id) {
  auto link = find_computer_link(runtime.links, id);
  if (!link || !runtime.executor) return;
  close_computer_session(runtime, id);

  ComputerSession session;
  session.sender = std::make_shared<ComputerSessionQueue>();
  auto task = std::make_shared<LinkSessionTask>(link_session_strand(runtime.executor));
  session.task = task;
  // A task that fails by an exception ends its connection as a failure would, unless it was aborted.
  auto ended = [signal = task->signal(), runtime, id, connected = session.connected,
                aborted = task->aborted()](std::exception_ptr e) {
    if (!e) return;
    log_line("[korvanet] computer link session failed: " + exception_text(e));
    if (!*aborted) drop_session_routes(runtime, id, *connected);
  };
  asio::co_spawn(task->strand(),
                 computer_link_session(std::move(*link), runtime, session.connected, session.sender, session.display,
                                       task->aborted()),
                 asio::bind_cancellation_slot(task->signal()->slot(), std::move(ended)));

  std::shared_ptr<ComputerSessionTask> displaced;
  bool replaced = false;
  if (auto sessions = runtime.sessions->lock(); sessions) {
    auto [slot, inserted] = (*sessions)->try_emplace(id);
    replaced = !inserted;
    displaced = std::move(slot->second.task);
    slot->second = std::move(session);
  } else {
    log_line(sessions.error());
    displaced = task;
  }
  // A session that a simultaneous start put there first is ended too, so one task serves the id.
  if (displaced) displaced->abort();
  if (replaced) release_closed_session(runtime, id);
}

void connect_all_linked_computers(const ComputerLinkRuntime& runtime) {
  auto links = snapshot_computer_links(runtime.links);
  if (!links) {
    log_line(links.error());
    return;
  }
  for (const auto& link : *links) connect_linked_computer(runtime, link.id);
}

bool close_computer_session(const ComputerLinkRuntime& runtime, const std::string& id) {
  std::optional<ComputerSession> removed;
  if (auto sessions = runtime.sessions->lock(); sessions) {
    if (auto found = (*sessions)->find(id); found != (*sessions)->end()) {
      removed = std::move(found->second);
      (*sessions)->erase(found);
    }
  } else {
    log_line(sessions.error());
    return false;
  }
  if (!removed) return false;
  if (removed->task) removed->task->abort();
  release_closed_session(runtime, id);
  return true;
}

void update_session_topology(const ComputerLinkRuntime& runtime, const std::string& id,
                             const DisplayTopology& topology) {
  if (!is_valid_display_topology(topology)) return;
  {
    auto sessions = runtime.sessions->lock();
    if (!sessions) return;
    const auto found = (*sessions)->find(id);
    if (found == (*sessions)->end()) return;
    auto slot = found->second.display->lock();
    if (!slot) return;
    if (**slot && display_topology_eq(***slot, topology)) return;
    **slot = topology;
  }
  broadcast_computer_peers(runtime);
}

void drop_session_routes(const ComputerLinkRuntime& runtime, const std::string& id, std::atomic<bool>& connected) {
  const bool was_connected = connected.exchange(false);
  if (was_connected) {
    release_held_remote_input(runtime, "remote:" + id);
    release_remote_control(runtime, id);
    signal_computer_lost(runtime, id);
  }
  bool dropped = false;
  if (auto lost = drop_relay_routes_via(runtime, id); lost) {
    for (const auto& target : *lost) signal_computer_lost(runtime, target);
    dropped = !lost->empty();
  } else {
    log_line(lost.error());
  }
  if (was_connected || dropped) broadcast_computer_peers(runtime);
}

}  // namespace korvanet::computers
