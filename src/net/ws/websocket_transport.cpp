#include "net/ws/websocket_transport.hpp"

#include "net/ws/websocket_client.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <deque>
#include <type_traits>

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "async/task_wake.hpp"
#include "net/tls/tls_config.hpp"

namespace korvanet::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// The opening and the closing handshake must each complete within this.
constexpr std::chrono::seconds kHandshakeLimit{10};
// The reader reads ahead at most this much, so that pointer coalescing can see what has arrived.
constexpr std::size_t kReadAheadMessages = 130;
constexpr std::size_t kReadAheadBytes = 2 * kWebSocketMessageLimit;

// TCP_CORK: while set, the kernel sends only full segments; clearing it sends what is held.
class TcpCork {
 public:
  explicit TcpCork(bool on) : value_(on ? 1 : 0) {}
  template <class Protocol>
  int level(const Protocol&) const {
    return IPPROTO_TCP;
  }
  template <class Protocol>
  int name(const Protocol&) const {
    return TCP_CORK;
  }
  template <class Protocol>
  const int* data(const Protocol&) const {
    return &value_;
  }
  template <class Protocol>
  std::size_t size(const Protocol&) const {
    return sizeof(value_);
  }

 private:
  int value_;
};

std::string render_close(const websocket::close_reason& reason) {
  if (reason.code == websocket::close_code::none) return "no close code";
  std::string text = "code " + std::to_string(static_cast<unsigned>(reason.code));
  if (!reason.reason.empty()) text += ", reason \"" + std::string(reason.reason.c_str()) + "\"";
  return text;
}

enum class WebSocketRole { server, client };

template <class Next>
class WebSocketDevice final : public DeviceSocket, public std::enable_shared_from_this<WebSocketDevice<Next>> {
 public:
  // `owned` outlives the stream: a client's TLS configuration, whose verifier the stream calls.
  WebSocketDevice(Next next, asio::any_io_executor executor, WebSocketRole role = WebSocketRole::server,
                  std::shared_ptr<const void> owned = nullptr)
      : owned_(std::move(owned)),
        ws_(std::move(next)),
        executor_(executor),
        arrived_(TaskWake::make(executor)),
        drained_(TaskWake::make(executor)) {
    ws_.read_message_max(kWebSocketMessageLimit);
    ws_.auto_fragment(false);
    websocket::stream_base::timeout timeout{};
    // A client's opening has no limit of its own: its caller decides how long to wait.
    timeout.handshake_timeout = role == WebSocketRole::server ? kHandshakeLimit : websocket::stream_base::none();
    timeout.idle_timeout = websocket::stream_base::none();  // a silent peer keeps its connection
    timeout.keep_alive_pings = false;
    ws_.set_option(timeout);
  }

  asio::awaitable<bool> accept(const UpgradeRequest& request) {
    auto [ec] = co_await ws_.async_accept(request, kTuple);
    co_return !ec;
  }

  // The client's opening on a TLS stream: TCP, TLS, upgrade.
  asio::awaitable<Status> open(const SecureWebSocketTarget& target) {
    auto& tcp = beast::get_lowest_layer(ws_);
    // One deadline for the three stages; once it passes, the stage under way ends with a timeout.
    if (target.open_limit.count() > 0) tcp.expires_after(target.open_limit);
    auto [connect_error] = co_await tcp.async_connect(asio::ip::tcp::endpoint(target.address, target.port), kTuple);
    if (connect_error) co_return fail("TCP connect failed: " + connect_error.message());
    boost::system::error_code ignored;
    tcp.socket().set_option(asio::ip::tcp::no_delay(true), ignored);
    auto [tls_error] = co_await ws_.next_layer().async_handshake(asio::ssl::stream_base::client, kTuple);
    if (tls_error) {
      co_return fail("TLS handshake failed: " +
                     security::client_handshake_failure_text(ws_.next_layer().native_handle(), tls_error.message()));
    }
    auto [upgrade_error] = co_await ws_.async_handshake(target.host, target.target, kTuple);
    if (upgrade_error) co_return fail("WebSocket upgrade failed: " + upgrade_error.message());
    tcp.expires_never();
    co_return Status{};
  }

  // Reads on the session's executor until the connection ends.
  void start_reading() { asio::co_spawn(executor_, pump(this->shared_from_this()), asio::detached); }

  asio::awaitable<IncomingFrame> read() override {
    while (queue_.empty()) {
      if (reading_done_) co_return IncomingFrame{};
      auto waiting = arrived_->wait_until();
      if (!co_await std::move(waiting)) co_return IncomingFrame{};
    }
    co_return take();
  }

  std::optional<IncomingFrame> try_read() override {
    if (queue_.empty()) return reading_done_ ? std::optional<IncomingFrame>(IncomingFrame{}) : std::nullopt;
    return take();
  }

  void set_arrival_waker(std::function<void()> waker) override { arrival_waker_ = std::move(waker); }

  // Looked at when asked, not as the newest message was read: bytes that came while nothing read
  // (a stop, a busy thread) count too, and bytes the reader has since taken without making a message
  // (a control frame, the start of one still arriving) no longer do.
  bool more_input_buffered() const override { return input_below(); }

  asio::awaitable<bool> write_text(std::string text) override {
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(text), kTuple);
    co_return !ec;
  }

  asio::awaitable<bool> write_shared_text(std::shared_ptr<const std::string> text) override {
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(*text), kTuple);
    co_return !ec;
  }

  asio::awaitable<bool> write_binary(SharedBytes packet) override {
    ws_.binary(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(*packet), kTuple);
    co_return !ec;
  }

  asio::awaitable<bool> write_close() override {
    close_started_ = true;
    auto [ec] = co_await ws_.async_close(websocket::close_reason{}, kTuple);
    co_return !ec;
  }

  asio::awaitable<void> close_connection() override {
    if (!close_started_) {
      close_started_ = true;
      auto [ec] = co_await ws_.async_close(websocket::close_code::going_away, kTuple);
      (void)ec;
    }
    abort_transport();
  }

  void hold_writes(bool held) override {
    boost::system::error_code ec;  // a socket already shut has nothing to gather
    beast::get_lowest_layer(ws_).socket().set_option(TcpCork(held), ec);
  }

  void abort_transport() override {
    boost::system::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

 private:
  IncomingFrame take() {
    IncomingFrame frame = std::move(queue_.front());
    queue_.pop_front();
    queued_bytes_ -= frame.data.size();
    drained_->notify();
    return frame;
  }

  // Bytes in the socket or the TLS layer that the reader has not taken yet.
  bool input_below() const {
    auto& ws = const_cast<websocket::stream<Next>&>(ws_);  // the look-ups change nothing
    boost::system::error_code ec;
    if (beast::get_lowest_layer(ws).socket().available(ec) > 0 && !ec) return true;
    if constexpr (std::is_same_v<Next, TlsStream>) {
      SSL* ssl = ws.next_layer().native_handle();
      if (SSL_has_pending(ssl) == 1) return true;
      if (BIO* read = SSL_get_rbio(ssl); read != nullptr && BIO_ctrl_pending(read) > 0) return true;
    }
    return false;
  }

  void push(IncomingFrame frame) {
    queued_bytes_ += frame.data.size();
    queue_.push_back(std::move(frame));
    arrived_->notify();
    if (arrival_waker_) arrival_waker_();
  }

  static asio::awaitable<void> pump(std::shared_ptr<WebSocketDevice> self) {
    co_await asio::this_coro::throw_if_cancelled(false);
    for (;;) {
      while (self->queue_.size() >= kReadAheadMessages || self->queued_bytes_ >= kReadAheadBytes) {
        auto waiting = self->drained_->wait_until();
        co_await std::move(waiting);
      }
      beast::flat_buffer buffer;
      auto [ec, n] = co_await self->ws_.async_read(buffer, kTuple);
      if (ec == websocket::error::closed) {
        self->push({IncomingFrame::Kind::close, render_close(self->ws_.reason())});
        break;
      }
      if (ec) {
        self->push({IncomingFrame::Kind::error, ec.message()});
        break;
      }
      const auto data = buffer.data();
      self->push({self->ws_.got_text() ? IncomingFrame::Kind::text : IncomingFrame::Kind::binary,
                  std::string(static_cast<const char*>(data.data()), data.size())});
    }
    self->reading_done_ = true;
    self->arrived_->notify();
    if (self->arrival_waker_) self->arrival_waker_();
  }

  std::shared_ptr<const void> owned_;
  websocket::stream<Next> ws_;
  asio::any_io_executor executor_;
  std::shared_ptr<TaskWake> arrived_;
  std::shared_ptr<TaskWake> drained_;
  std::function<void()> arrival_waker_;
  std::deque<IncomingFrame> queue_;
  std::size_t queued_bytes_ = 0;
  bool reading_done_ = false;
  bool close_started_ = false;
};

template <class Next>
asio::awaitable<void> serve(Next stream, UpgradeRequest request, DeviceSessionStart start) {
  const auto executor = co_await asio::this_coro::executor;
  beast::get_lowest_layer(stream).expires_never();  // the websocket's own timeouts take over
  auto device = std::make_shared<WebSocketDevice<Next>>(std::move(stream), executor);
  auto accepting = device->accept(request);
  if (!co_await std::move(accepting)) co_return;
  device->start_reading();
  auto session = start(device);
  co_await std::move(session);
  device->abort_transport();
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<DeviceSocket>>> connect_secure_websocket(std::shared_ptr<asio::ssl::context> tls,
                                                                                SecureWebSocketTarget target) {
  const auto executor = co_await asio::this_coro::executor;
  auto device =
      std::make_shared<WebSocketDevice<TlsStream>>(TlsStream(executor, *tls), executor, WebSocketRole::client, tls);
  auto opening = device->open(target);
  if (auto opened = co_await std::move(opening); !opened) {
    device->abort_transport();
    co_return fail(opened.error());
  }
  device->start_reading();
  co_return std::shared_ptr<DeviceSocket>(std::move(device));
}

asio::awaitable<void> serve_device_websocket(std::unique_ptr<UpgradedConnection> connection,
                                             DeviceSessionStart session) {
  UpgradeRequest request = std::move(connection->request);
  if (auto* plain = std::get_if<PlainStream>(&connection->stream)) {
    auto serving = serve(std::move(*plain), std::move(request), std::move(session));
    co_await std::move(serving);
  } else {
    auto serving = serve(std::move(std::get<TlsStream>(connection->stream)), std::move(request), std::move(session));
    co_await std::move(serving);
  }
}

}  // namespace korvanet::server
