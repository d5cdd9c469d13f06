// Serving the route table over one accepted connection, plain or TLS (HTTP/1.1, keep-alive).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "net/http/connection_registry.hpp"
#include "net/http/handshake_slots.hpp"
#include "net/http/route_table.hpp"

namespace boost::asio::ssl {
class context;
}

namespace korvanet::server {

// A TLS peer that has not completed its handshake by then is dropped.
inline constexpr std::chrono::seconds kTlsHandshakeLimit{10};
// Time a peer has to send one whole request, head and body, counted from the moment the connection
// waits for it (so also how long an idle keep-alive or TLS connection is kept).
inline constexpr std::chrono::seconds kRequestReadLimit{30};
// Connections one peer address may hold open on one listener, WebSocket sessions included: room
// for a phone's sessions and requests, not for an outsider's thousands. Further ones are closed at once.
inline constexpr std::size_t kConnectionsPerPeer = 32;
// Descriptors the connection total leaves free for files, datagram sockets, cables and the like.
inline constexpr std::size_t kReservedDescriptors = 256;
inline constexpr std::size_t kMaxConnectionsTotal = 16384;
// TLS handshakes under way at once (each costs a few hundred kilobytes); a further peer takes the
// place of the oldest one that has sent nothing yet, or is closed when none is silent.
inline constexpr std::size_t kTlsHandshakesAtOnce = 64;
// Handshakes one peer address may have under way, so that a few addresses cannot take them all.
inline constexpr std::size_t kTlsHandshakesPerPeer = 8;
// Deadline of a handshake begun while more than half the handshake slots are taken.
inline constexpr std::chrono::seconds kTlsHandshakeLimitWhenBusy{2};
// Request bodies read and parsed at once; a further one is answered 503 without being read.
inline constexpr std::size_t kBodiesAtOnce = 16;
// Of those, what one peer address may hold: a slow sender cannot keep everyone else's out.
inline constexpr std::size_t kBodiesPerPeer = 2;
// A body declared this small is read without a slot: the per-peer connection limit bounds them.
inline constexpr std::size_t kSmallBodyLimit = 16 * 1024;

// The connections of all listeners together: at most the descriptor limit less the reserve (half
// the limit when it is small), and never more than kMaxConnectionsTotal.
std::size_t connection_total_for(std::uint64_t descriptor_limit);

struct HttpLimits {
  std::chrono::milliseconds tls_handshake = kTlsHandshakeLimit;
  std::chrono::milliseconds tls_handshake_when_busy = kTlsHandshakeLimitWhenBusy;
  std::chrono::milliseconds request_read = kRequestReadLimit;
};

// A count of things under way, at most `limit` at once and at most `per_key` for one key (a peer
// address); shared by the tasks of one server start.
class ConcurrencyLimit {
 public:
  explicit ConcurrencyLimit(std::size_t limit, std::size_t per_key = SIZE_MAX) : limit_(limit), per_key_(per_key) {}

  // Held while the thing counts.
  class Ticket {
   public:
    Ticket(std::shared_ptr<ConcurrencyLimit> owner, std::string key) : owner_(std::move(owner)), key_(std::move(key)) {}
    Ticket(Ticket&& other) noexcept = default;
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket() { release(); }
    void release();

   private:
    std::shared_ptr<ConcurrencyLimit> owner_;
    std::string key_;
  };

  // None when `limit` are already under way, or `per_key` for `key`.
  static std::optional<Ticket> try_enter(const std::shared_ptr<ConcurrencyLimit>& self, const std::string& key = {});
  std::size_t limit() const { return limit_; }
  std::size_t in_use() const;

 private:
  std::size_t limit_;
  std::size_t per_key_;
  mutable std::mutex mutex_;
  std::size_t used_ = 0;
  std::map<std::string, std::size_t> used_by_key_;  // at most `limit_` entries, none at zero
};

// The open connections of each peer address on one listener, within the total of all listeners.
// A refused address is named on standard error at most once a minute, a full total likewise, and
// so is closing idle connections to make room near the total.
class PeerConnections {
 public:
  using Clock = std::chrono::steady_clock;
  // `total`: shared by the listeners of one start; null for no total.
  PeerConnections(std::string listener, std::size_t per_peer = kConnectionsPerPeer,
                  std::shared_ptr<ConnectionRegistry> total = nullptr)
      : listener_(std::move(listener)), per_peer_(per_peer), total_(std::move(total)) {}

  // Held while the connection counts against its peer and the total.
  class Slot {
   public:
    Slot(std::shared_ptr<PeerConnections> owner, std::string peer,
         std::optional<ConnectionRegistry::Registration> total)
        : owner_(std::move(owner)), peer_(std::move(peer)), total_(std::move(total)) {}
    Slot(Slot&& other) noexcept = default;
    Slot& operator=(Slot&&) = delete;
    ~Slot() { release(); }
    void release();
    // Its place in the total; null without one.
    ConnectionRegistry::Registration* registration() { return total_ ? &*total_ : nullptr; }

   private:
    std::shared_ptr<PeerConnections> owner_;
    std::string peer_;
    std::optional<ConnectionRegistry::Registration> total_;
  };

  // None when the peer already holds its limit on this listener, or the total is reached and no
  // idle connection can be closed to make room.
  static std::optional<Slot> acquire(const std::shared_ptr<PeerConnections>& self, const std::string& peer,
                                     Clock::time_point now = Clock::now());
  std::size_t open_of(const std::string& peer) const;

 private:
  // Whether a refusal for `key` may be logged now (at most once a minute per key).
  bool may_log(const std::string& key, Clock::time_point now);

  std::string listener_;
  std::size_t per_peer_;
  std::shared_ptr<ConnectionRegistry> total_;
  mutable std::mutex mutex_;
  std::map<std::string, std::size_t> open_;
  std::map<std::string, Clock::time_point> logged_;  // bounded: entries older than a minute go first
  Clock::time_point next_sweep_{};                   // when the oldest entry of a full logged_ expires
};

struct HttpServeContext {
  std::shared_ptr<const RouteTable> table;
  HttpLimits limits;
  // Null: no per-peer or total limit.
  std::shared_ptr<PeerConnections> peers;
  // Null: no bound on TLS handshakes, or on bodies read at once.
  std::shared_ptr<HandshakeSlots> handshakes;
  std::shared_ptr<ConcurrencyLimit> bodies;
};

// The connection's place among its listener's: none when its peer or the total is at its limit
// (the caller then closes it at once); an empty slot when the context has no limit.
std::optional<std::optional<PeerConnections::Slot>> admit_connection(const HttpServeContext& context,
                                                                     const boost::asio::ip::tcp::socket& socket);

// Serves requests until the peer closes the connection, a request cannot be read in time, the task
// is cancelled, it is closed to make room near the total while idle, or a route takes the connection
// over (the task then ends with what took it over).
// The peer's address is attached to every request. The slot, from admit_connection, is held to the
// end, a WebSocket session's included; without one the connection is admitted first.
boost::asio::awaitable<void> serve_plain_connection(boost::asio::ip::tcp::socket socket, HttpServeContext context,
                                                    std::optional<PeerConnections::Slot> slot);
boost::asio::awaitable<void> serve_plain_connection(boost::asio::ip::tcp::socket socket, HttpServeContext context);
boost::asio::awaitable<void> serve_tls_connection(boost::asio::ip::tcp::socket socket,
                                                  std::shared_ptr<boost::asio::ssl::context> tls,
                                                  HttpServeContext context, std::optional<PeerConnections::Slot> slot);

}  // namespace korvanet::server
