// Socket address texts: "ip:port" or "[ipv6]:port".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

namespace korvanet::server {

struct SocketAddress {
  boost::asio::ip::address ip;
  unsigned short port = 0;
};

// A literal IPv4 address or a bracketed IPv6 address, a colon and a decimal port; none otherwise.
std::optional<SocketAddress> parse_socket_address(std::string_view text);
// The standard text form, an IPv6 address in brackets.
std::string format_socket_address(const SocketAddress& address);

// The listen address with its port + 1 (trackpad datagrams) or + 2 (LAN discovery), saturating at
// 65535; "0.0.0.0:4178" / "0.0.0.0:4179" when the text is not a socket address.
std::string trackpad_udp_address(std::string_view listen_address);
std::string discovery_udp_address(std::string_view listen_address);

}  // namespace korvanet::server
