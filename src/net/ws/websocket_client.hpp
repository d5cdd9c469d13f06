// The secure WebSocket client: one connection to a literal IP address, answered pings, the device
// message limit on what it reads, and the same DeviceSocket as a connection the server accepted.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "common/result.hpp"
#include "net/ws/device_socket.hpp"

namespace boost::asio::ssl {
class context;
}

namespace korvanet::server {

struct SecureWebSocketTarget {
  boost::asio::ip::address address;
  std::uint16_t port = 0;
  std::string host;    // the Host header, e.g. "[fe80::1]:4180"
  std::string target;  // path and query, already encoded
  // The whole opening (TCP, TLS, upgrade) within this; zero: no limit.
  std::chrono::milliseconds open_limit{0};
};

// TCP (Nagle off), TLS with `tls`, then the upgrade with the client defaults, within the target's
// open_limit when it has one (the stage then fails with the stream's timeout text). Reading starts at once on the
// calling task's executor, which must be a strand (or a single-threaded context) that the connection's user also runs
// on. A message larger than kWebSocketMessageLimit ends the connection. The error names the stage that failed and the
// system's text ("TLS handshake failed: Korvanet certificate fingerprint changed"); it never holds
// the host or the target.
boost::asio::awaitable<Result<std::shared_ptr<DeviceSocket>>> connect_secure_websocket(
    std::shared_ptr<boost::asio::ssl::context> tls, SecureWebSocketTarget target);

}  // namespace korvanet::server
