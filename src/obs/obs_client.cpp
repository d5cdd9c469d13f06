#include "obs/obs_client.hpp"

#include <deque>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "async/blocking.hpp"
#include "async/runtime.hpp"
#include "async/task_wake.hpp"
#include "obs/obs_config.hpp"
#include "obs/obs_protocol.hpp"
#include "obs/obs_state.hpp"
#include "obs/obs_subsystem.hpp"

namespace korvanet::obs {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Messages, and their bytes, read ahead of the task at most; the reader waits beyond either.
constexpr std::size_t kReadAheadMessages = 64;
constexpr std::size_t kReadAheadBytes = 2 * kObsMessageLimit;

struct Frame {
  enum class Kind { text, other, close, end };
  Kind kind = Kind::end;
  std::string text;
};

}  // namespace

// Shared by the handle and the task. Everything but the start/finish record is touched on the
// task's strand only.
struct ObsClient::Control {
  std::mutex mutex;
  std::condition_variable finished_changed;
  bool started = false;
  bool finished = false;
  bool stop_requested = false;  // a stop before the start keeps it from ever starting

  std::optional<asio::strand<asio::any_io_executor>> strand;
  std::shared_ptr<server::TaskWake> wake;  // commands, arrived messages and stop
  bool stopping = false;
  std::function<void()> abort_connection;  // shuts what the current attempt has open
};

namespace {

using Control = ObsClient::Control;

// Marks the task finished however its frame ends (returned, or destroyed with the runtime).
struct FinishMark {
  std::shared_ptr<Control> control;
  ~FinishMark() {
    {
      std::lock_guard lock(control->mutex);
      control->finished = true;
    }
    control->finished_changed.notify_all();
  }
};

// One WebSocket connection to OBS. Its reader runs on the task's strand and queues what arrives.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(asio::any_io_executor executor, std::shared_ptr<server::TaskWake> wake)
      : ws_(executor), executor_(executor), wake_(std::move(wake)), drained_(server::TaskWake::make(executor)) {}

  // TCP connection and upgrade to "ws://{host}:{port}/", both within `limit`.
  asio::awaitable<bool> open(const ObsConfig& config, Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    tcp::resolver resolver(executor_);
    asio::steady_timer guard(executor_);
    guard.expires_at(deadline);
    guard.async_wait([&resolver](boost::system::error_code ec) {
      if (!ec) resolver.cancel();
    });
    auto resolving = resolver.async_resolve(config.host, std::to_string(config.port), kTuple);
    auto [resolve_error, endpoints] = co_await std::move(resolving);
    guard.cancel();
    if (resolve_error || aborted_ || Clock::now() >= deadline) co_return false;

    auto& stream = beast::get_lowest_layer(ws_);
    stream.expires_at(deadline);
    auto connecting = stream.async_connect(endpoints, kTuple);
    auto [connect_error, endpoint] = co_await std::move(connecting);
    if (connect_error || aborted_) co_return false;
    stream.expires_never();  // the websocket's own time limits take over

    websocket::stream_base::timeout timeout{};
    const auto left = deadline - Clock::now();
    timeout.handshake_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
        left > Clock::duration::zero() ? left : Clock::duration(std::chrono::milliseconds(1)));
    timeout.idle_timeout = websocket::stream_base::none();  // a quiet OBS keeps its connection
    timeout.keep_alive_pings = false;
    ws_.set_option(timeout);
    ws_.read_message_max(kObsMessageLimit);
    ws_.auto_fragment(false);
    ws_.text(true);
    auto handshaking = ws_.async_handshake(config.host + ":" + std::to_string(config.port), "/", kTuple);
    auto [handshake_error] = co_await std::move(handshaking);
    if (handshake_error || aborted_) co_return false;
    // The closing handshake gets its own bound.
    timeout.handshake_timeout = kObsHandshakeReadLimit;
    ws_.set_option(timeout);
    asio::co_spawn(executor_, pump(shared_from_this()), asio::detached);
    co_return true;
  }

  // The next message already read, the end once there are no more, or none while waiting.
  std::optional<Frame> take() {
    if (queue_.empty()) {
      if (reading_done_) return Frame{};
      return std::nullopt;
    }
    Frame frame = std::move(queue_.front());
    queue_.pop_front();
    queued_bytes_ -= frame.text.size();
    drained_->notify();
    return frame;
  }

  asio::awaitable<bool> send(std::string text) {
    auto writing = ws_.async_write(asio::buffer(text), kTuple);
    auto [ec, n] = co_await std::move(writing);
    co_return !ec;
  }

  // A close frame goes out (its failure is ignored); then the transport is shut.
  asio::awaitable<void> close() {
    if (!closing_) {
      closing_ = true;
      auto closing = ws_.async_close(websocket::close_code::normal, kTuple);
      auto [ec] = co_await std::move(closing);
      (void)ec;
    }
    abort();
  }

  void abort() {
    aborted_ = true;
    boost::system::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

 private:
  void push(Frame frame) {
    queued_bytes_ += frame.text.size();
    queue_.push_back(std::move(frame));
    wake_->notify();
  }

  static asio::awaitable<void> pump(std::shared_ptr<Connection> self) {
    for (;;) {
      while ((self->queue_.size() >= kReadAheadMessages || self->queued_bytes_ >= kReadAheadBytes) && !self->aborted_) {
        auto waiting = self->drained_->wait_until();
        if (!co_await std::move(waiting)) break;
      }
      beast::flat_buffer buffer;
      auto reading = self->ws_.async_read(buffer, kTuple);
      auto [ec, n] = co_await std::move(reading);
      if (ec == websocket::error::closed) {
        self->push({Frame::Kind::close, {}});
        break;
      }
      // A failed read leaves the stream unusable: it ends the connection like the end of the stream.
      if (ec) break;
      const auto data = buffer.data();
      self->push({self->ws_.got_text() ? Frame::Kind::text : Frame::Kind::other,
                  std::string(static_cast<const char*>(data.data()), data.size())});
    }
    self->reading_done_ = true;
    self->wake_->notify();
  }

  websocket::stream<beast::tcp_stream> ws_;
  asio::any_io_executor executor_;
  std::shared_ptr<server::TaskWake> wake_;
  std::shared_ptr<server::TaskWake> drained_;
  std::deque<Frame> queue_;
  std::size_t queued_bytes_ = 0;
  bool reading_done_ = false;
  bool closing_ = false;
  bool aborted_ = false;
};

class ClientTask {
 public:
  ClientTask(server::AppState state, ObsCommandReceiver commands, std::shared_ptr<Control> control,
             std::function<void(ObsClientPhase)> on_phase)
      : state_(std::move(state)),
        commands_(std::move(commands)),
        control_(std::move(control)),
        on_phase_(std::move(on_phase)) {}

  asio::awaitable<void> run() {
    auto loading = server::run_blocking([] { return load_obs_config(); });
    config_ = co_await std::move(loading);
    while (!control_->stopping) {
      auto cycle = connection_cycle();
      co_await std::move(cycle);
    }
  }

 private:
  void enter(ObsClientPhase phase) {
    if (on_phase_) on_phase_(phase);
  }

  asio::awaitable<void> connection_cycle() {
    enter(ObsClientPhase::connecting);
    mark_obs_configured(state_);
    auto connection = std::make_shared<Connection>(*control_->strand, control_->wake);
    control_->abort_connection = [weak = std::weak_ptr<Connection>(connection)] {
      if (auto c = weak.lock()) c->abort();
    };
    auto opening = connection->open(config_, kObsConnectLimit);
    const bool open = co_await std::move(opening);
    if (!open) {
      connection->abort();
      control_->abort_connection = nullptr;
      auto waiting = wait_for_retry();
      co_await std::move(waiting);
      co_return;
    }

    enter(ObsClientPhase::hello);
    auto reading_hello = next_handshake_frame(*connection);
    const auto hello = co_await std::move(reading_hello);
    bool identified = false;
    if (hello) {
      std::optional<std::string> identify;
      if (hello->kind == Frame::Kind::text) identify = identify_for_hello(hello->text, config_.password);
      if (identify) {
        auto sending = connection->send(std::move(*identify));
        if (!co_await std::move(sending)) {
          connection->abort();
          control_->abort_connection = nullptr;
          co_return;  // straight back to connecting
        }
      }
      enter(ObsClientPhase::identified_check);
      auto reading_identified = next_handshake_frame(*connection);
      const auto answer = co_await std::move(reading_identified);
      identified = answer && answer->kind == Frame::Kind::text && is_identified(answer->text);
    }
    if (!identified) {
      auto closing = connection->close();
      co_await std::move(closing);
      control_->abort_connection = nullptr;
      auto waiting = wait_for_retry();
      co_await std::move(waiting);
      co_return;
    }

    mark_obs_connected(state_);
    for (auto* request : {&record_status_request, &stream_status_request, &current_scene_request}) {
      auto sending = connection->send((*request)());
      co_await std::move(sending);  // a failed send shows at the next read
    }
    enter(ObsClientPhase::running);
    auto running = run_connection(*connection);
    co_await std::move(running);
    connection->abort();
    control_->abort_connection = nullptr;

    enter(ObsClientPhase::pause);
    mark_obs_disconnected(state_);
    auto pausing = pause();
    co_await std::move(pausing);
  }

  // One message of the handshake within its bound; none when the bound passed or the client stops.
  asio::awaitable<std::optional<Frame>> next_handshake_frame(Connection& connection) {
    const auto deadline = Clock::now() + kObsHandshakeReadLimit;
    for (;;) {
      if (control_->stopping) co_return std::nullopt;
      if (auto frame = connection.take()) {
        if (frame->kind == Frame::Kind::end || frame->kind == Frame::Kind::close) co_return std::nullopt;
        co_return frame;
      }
      if (Clock::now() >= deadline) co_return std::nullopt;
      auto waiting = control_->wake->wait_until(deadline);
      co_await std::move(waiting);
    }
  }

  asio::awaitable<void> run_connection(Connection& connection) {
    for (;;) {
      if (control_->stopping) co_return;
      if (auto command = commands_.try_recv()) {
        if (auto* update = std::get_if<ConfigUpdate>(&*command)) {
          config_ = std::move(update->config);
          auto closing = connection.close();
          co_await std::move(closing);
          co_return;
        }
        if (auto text = command_request(*command)) {
          auto sending = connection.send(std::move(*text));
          co_await std::move(sending);
        }
        continue;
      }
      if (auto frame = connection.take()) {
        switch (frame->kind) {
          case Frame::Kind::text:
            if (auto next = handle_obs_message(state_, frame->text)) {
              auto sending = connection.send(std::move(*next));
              co_await std::move(sending);
            }
            break;
          case Frame::Kind::other:
            break;
          case Frame::Kind::close:
          case Frame::Kind::end:
            co_return;
        }
        continue;
      }
      auto waiting = control_->wake->wait_until();
      co_await std::move(waiting);
    }
  }

  // Up to 3 seconds, ended early by one command: new settings are taken, anything else is dropped
  // (there is no connection to carry it out).
  asio::awaitable<void> wait_for_retry() {
    enter(ObsClientPhase::waiting);
    const auto deadline = Clock::now() + kObsRetryWait;
    while (!control_->stopping) {
      if (auto command = commands_.try_recv()) {
        if (auto* update = std::get_if<ConfigUpdate>(&*command)) config_ = std::move(update->config);
        co_return;
      }
      if (Clock::now() >= deadline) co_return;
      auto waiting = control_->wake->wait_until(deadline);
      co_await std::move(waiting);
    }
  }

  // 2 seconds whatever arrives; commands stay queued.
  asio::awaitable<void> pause() {
    const auto deadline = Clock::now() + kObsReconnectPause;
    while (!control_->stopping && Clock::now() < deadline) {
      auto waiting = control_->wake->wait_until(deadline);
      co_await std::move(waiting);
    }
  }

  server::AppState state_;
  ObsCommandReceiver commands_;
  std::shared_ptr<Control> control_;
  std::function<void(ObsClientPhase)> on_phase_;
  ObsConfig config_;
};

asio::awaitable<void> run_obs_client(std::shared_ptr<ClientTask> task, std::shared_ptr<Control> control) {
  FinishMark finish{control};
  auto running = task->run();
  co_await std::move(running);
}

}  // namespace

ObsClient::ObsClient() : control_(std::make_shared<Control>()) {}

ObsClient::~ObsClient() {
  stop();
  join();
}

void ObsClient::start(const server::AppState& state, asio::any_io_executor executor,
                      std::function<void(ObsClientPhase)> on_phase) {
  {
    // The strand and the wake exist before the client counts as started: a stop from another
    // thread posts to them as soon as it sees the start.
    std::lock_guard lock(control_->mutex);
    if (control_->started || control_->stop_requested) return;
    control_->strand.emplace(asio::make_strand(std::move(executor)));
    control_->wake = server::TaskWake::make(*control_->strand);
    control_->started = true;
  }
  if (!state.subsystems->find<ObsPatchGate>()) (void)state.subsystems->provide(std::make_shared<ObsPatchGate>());
  auto [sender, receiver] = make_obs_command_channel();
  (void)obs_command_slot(state)->install(std::move(sender));
  receiver.set_waker(control_->wake->waker());
  auto task = std::make_shared<ClientTask>(state, std::move(receiver), control_, std::move(on_phase));
  asio::co_spawn(*control_->strand, run_obs_client(std::move(task), control_), asio::detached);
}

void ObsClient::stop() {
  {
    std::lock_guard lock(control_->mutex);
    control_->stop_requested = true;
    if (!control_->started || control_->finished) return;
  }
  asio::post(*control_->strand, [control = control_] {
    control->stopping = true;
    control->wake->notify();
    if (control->abort_connection) control->abort_connection();
  });
}

void ObsClient::join() {
  std::unique_lock lock(control_->mutex);
  if (!control_->started) return;
  control_->finished_changed.wait(lock, [&] { return control_->finished; });
}

void start_obs_client(const server::AppState& state) {
  auto client = state.subsystems->find<ObsClient>();
  // A start that races the runtime's end starts nothing.
  server::Runtime* runtime = server::Runtime::current_or_null();
  if (client && runtime) client->start(state, runtime->io().get_executor());
}

}  // namespace korvanet::obs
