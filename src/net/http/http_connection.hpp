// Serving the route table over one accepted connection, plain or TLS (HTTP/1.1, keep-alive).
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "net/http/route_table.hpp"

namespace boost::asio::ssl {
class context;
}

namespace korvanet::server {

// A TLS peer that has not completed its handshake by then is dropped.
inline constexpr std::chrono::seconds kTlsHandshakeLimit{10};
// Time a peer has to send one whole request, head and body, counted from the moment the connection
// waits for it (so also how long an idle keep-alive connection is kept).
inline constexpr std::chrono::seconds kRequestReadLimit{30};
// HTTP connections one peer address may hold open at once, over both listeners; further ones are
// closed at once. Connections taken over by a WebSocket session no longer count.
inline constexpr std::size_t kConnectionsPerPeer = 32;

struct HttpLimits {
  std::chrono::milliseconds tls_handshake = kTlsHandshakeLimit;
  std::chrono::milliseconds request_read = kRequestReadLimit;
};

// The open HTTP connections of each peer address, shared by the listeners of one server start.
class PeerConnections {
 public:
  explicit PeerConnections(std::size_t per_peer = kConnectionsPerPeer) : per_peer_(per_peer) {}

  // Held while the connection counts against its peer.
  class Slot {
   public:
    Slot(std::shared_ptr<PeerConnections> owner, std::string peer) : owner_(std::move(owner)), peer_(std::move(peer)) {}
    Slot(Slot&& other) noexcept = default;
    Slot& operator=(Slot&&) = delete;
    ~Slot() { release(); }
    void release();

   private:
    std::shared_ptr<PeerConnections> owner_;
    std::string peer_;
  };

  // None when the peer already holds its limit.
  static std::optional<Slot> acquire(const std::shared_ptr<PeerConnections>& self, const std::string& peer);

 private:
  std::size_t per_peer_;
  std::mutex mutex_;
  std::map<std::string, std::size_t> open_;
};

struct HttpServeContext {
  std::shared_ptr<const RouteTable> table;
  HttpLimits limits;
  // Null: no per-peer limit.
  std::shared_ptr<PeerConnections> peers;
};

// Serves requests until the peer closes the connection, a request cannot be read in time, the task
// is cancelled, or a route takes the connection over (the task then ends with what took it over).
// The peer's address is attached to every request.
boost::asio::awaitable<void> serve_plain_connection(boost::asio::ip::tcp::socket socket, HttpServeContext context);
boost::asio::awaitable<void> serve_tls_connection(boost::asio::ip::tcp::socket socket,
                                                  std::shared_ptr<boost::asio::ssl::context> tls,
                                                  HttpServeContext context);

}  // namespace korvanet::server
