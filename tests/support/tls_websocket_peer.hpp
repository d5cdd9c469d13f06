// A secure WebSocket server inside the test process, driven step by step from the test's thread:
// a loopback listener with a new transport identity, each connection accepted, read and written
// with calls that wait at most a few seconds (a broken test fails instead of hanging).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "net/tls/tls_config.hpp"
#include "security/transport_identity.hpp"

namespace korvanet::testing {

inline security::TransportIdentity new_test_identity() {
  auto generated = security::generate_transport_identity();
  if (!generated) throw std::runtime_error(generated.error());
  return security::TransportIdentity(generated->certificate_der, generated->private_key_der);
}

// Runs one asynchronous operation on `io` to its end, or cancels it after `limit`.
template <class Start, class Cancel>
boost::system::error_code run_limited(boost::asio::io_context& io, std::chrono::milliseconds limit, Start start,
                                      Cancel cancel) {
  std::optional<boost::system::error_code> result;
  start([&result](boost::system::error_code ec, auto&&...) { result = ec; });
  io.restart();
  io.run_for(limit);
  if (!result) {
    cancel();
    io.restart();
    io.run();
    return boost::asio::error::timed_out;
  }
  return *result;
}

class TlsWebSocketPeerConnection {
 public:
  using Stream = boost::beast::websocket::stream<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>>;
  TlsWebSocketPeerConnection(boost::asio::io_context& io, std::chrono::milliseconds limit, std::unique_ptr<Stream> ws,
                             std::string target)
      : io_(io), limit_(limit), ws_(std::move(ws)), target_(std::move(target)) {}

  // The request target of the upgrade ("/ws?token=...").
  const std::string& target() const { return target_; }
  Stream& stream() { return *ws_; }

  // The next text message; none at a close, an error, the end or the time limit.
  std::optional<std::string> read_text() {
    for (;;) {
      boost::beast::flat_buffer buffer;
      if (read(buffer)) return std::nullopt;
      if (!ws_->got_text()) continue;
      return boost::beast::buffers_to_string(buffer.data());
    }
  }
  // The next text message whose "type" member is `type`, skipping others; none as read_text.
  std::optional<std::string> read_type(const std::string& type) {
    const std::string marker = "\"type\":\"" + type + "\"";
    while (auto text = read_text()) {
      if (text->find(marker) != std::string::npos) return text;
    }
    return std::nullopt;
  }
  bool write_text(const std::string& text) {
    ws_->text(true);
    return !run_limited(
        io_, limit_, [&](auto done) { ws_->async_write(boost::asio::buffer(text), done); }, [&] { cancel(); });
  }
  // True when the other side ends the connection (before the time limit).
  bool wait_for_end() {
    for (;;) {
      boost::beast::flat_buffer buffer;
      const auto ec = read(buffer);
      if (!ec) continue;
      return ec != boost::asio::error::timed_out;
    }
  }

 private:
  boost::system::error_code read(boost::beast::flat_buffer& buffer) {
    return run_limited(
        io_, limit_, [&](auto done) { ws_->async_read(buffer, done); }, [&] { cancel(); });
  }
  void cancel() {
    boost::system::error_code ignored;
    boost::beast::get_lowest_layer(*ws_).close(ignored);
  }

  boost::asio::io_context& io_;
  std::chrono::milliseconds limit_;
  std::unique_ptr<Stream> ws_;
  std::string target_;
};

class TlsWebSocketPeer {
 public:
  // Listens on a random address of 127.0.0.0/8 at `port` (so that the fixed port of a link can be
  // served beside other tests), or on `address` when given.
  explicit TlsWebSocketPeer(std::uint16_t port, std::optional<std::string> address = std::nullopt,
                            std::chrono::milliseconds limit = std::chrono::seconds(10))
      : identity_(new_test_identity()), acceptor_(io_), limit_(limit) {
    auto context = security::make_tls_server_context(identity_);
    if (!context) throw std::runtime_error(context.error());
    tls_ = *context;
    std::mt19937 pick(std::random_device{}());
    for (int attempt = 0; attempt < 64; ++attempt) {
      const std::string candidate = address
                                        ? *address
                                        : "127." + std::to_string(pick() % 250 + 2) + "." +
                                              std::to_string(pick() % 250 + 2) + "." + std::to_string(pick() % 250 + 2);
      boost::system::error_code ec;
      const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address(candidate), port);
      acceptor_.open(endpoint.protocol(), ec);
      if (!ec) acceptor_.bind(endpoint, ec);
      if (!ec) acceptor_.listen(16, ec);
      if (!ec) {
        address_ = candidate;
        return;
      }
      acceptor_.close();
      if (address) break;
    }
    throw std::runtime_error("no loopback address free for the test peer");
  }

  const std::string& address() const { return address_; }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  const std::string& fingerprint() const { return identity_.certificate_sha256(); }
  // The TLS configuration of the server side, for a peer that serves connections itself.
  const std::shared_ptr<boost::asio::ssl::context>& tls() const { return tls_; }

  // The next TCP connection; none at the time limit.
  std::optional<boost::asio::ip::tcp::socket> accept_tcp() {
    boost::asio::ip::tcp::socket socket(io_);
    const auto ec = run_limited(
        io_, limit_, [&](auto done) { acceptor_.async_accept(socket, done); }, [&] { acceptor_.cancel(); });
    if (ec) return std::nullopt;
    return socket;
  }

  // The next connection through TLS and the upgrade; none when any stage fails.
  std::unique_ptr<TlsWebSocketPeerConnection> accept() {
    auto socket = accept_tcp();
    if (!socket) return nullptr;
    auto ws = std::make_unique<TlsWebSocketPeerConnection::Stream>(std::move(*socket), *tls_);
    const auto cancel = [&] {
      boost::system::error_code ignored;
      boost::beast::get_lowest_layer(*ws).close(ignored);
    };
    auto ec = run_limited(
        io_, limit_, [&](auto done) { ws->next_layer().async_handshake(boost::asio::ssl::stream_base::server, done); },
        cancel);
    if (ec) return nullptr;
    boost::beast::flat_buffer buffer;
    boost::beast::http::request<boost::beast::http::empty_body> request;
    ec = run_limited(
        io_, limit_, [&](auto done) { boost::beast::http::async_read(ws->next_layer(), buffer, request, done); },
        cancel);
    if (ec) return nullptr;
    ec = run_limited(
        io_, limit_, [&](auto done) { ws->async_accept(request, done); }, cancel);
    if (ec) return nullptr;
    return std::make_unique<TlsWebSocketPeerConnection>(io_, limit_, std::move(ws), std::string(request.target()));
  }

 private:
  security::TransportIdentity identity_;
  boost::asio::io_context io_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::chrono::milliseconds limit_;
  std::string address_;
};

}  // namespace korvanet::testing
