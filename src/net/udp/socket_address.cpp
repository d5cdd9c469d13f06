#include "net/udp/socket_address.hpp"

#include <algorithm>

namespace korvanet::server {

namespace {

std::string with_port_offset(std::string_view listen_address, unsigned offset, const char* fallback) {
  auto parsed = parse_socket_address(listen_address);
  if (!parsed) return fallback;
  parsed->port = static_cast<unsigned short>(std::min<unsigned>(parsed->port + offset, 65535));
  return format_socket_address(*parsed);
}

}  // namespace

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (text.starts_with("[")) {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (port.empty() || port.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  boost::system::error_code ec;
  SocketAddress out;
  if (text.starts_with("[")) {
    out.ip = boost::asio::ip::make_address_v6(std::string(host), ec);
  } else {
    out.ip = boost::asio::ip::make_address_v4(std::string(host), ec);
  }
  if (ec) return std::nullopt;
  out.port = static_cast<unsigned short>(value);
  return out;
}

std::string format_socket_address(const SocketAddress& address) {
  const std::string ip = address.ip.to_string();
  return (address.ip.is_v6() ? "[" + ip + "]" : ip) + ":" + std::to_string(address.port);
}

std::string trackpad_udp_address(std::string_view listen_address) {
  return with_port_offset(listen_address, 1, "0.0.0.0:4178");
}

std::string discovery_udp_address(std::string_view listen_address) {
  return with_port_offset(listen_address, 2, "0.0.0.0:4179");
}

}  // namespace korvanet::server
