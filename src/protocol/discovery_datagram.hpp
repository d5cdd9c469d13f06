// The LAN discovery exchange: a fixed request datagram and the four-line answer that names this
// desktop and its main companion port. Pure texts; the responder lives in lan_discovery.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvanet::server {

inline constexpr std::string_view kDiscoveryRequest = "KORVANET_DISCOVER_V1";
inline constexpr std::string_view kDiscoveryAnswerHeader = "KORVANET_HERE_V1";
inline constexpr std::size_t kDiscoveryFieldLimit = 80;  // characters, not bytes
inline constexpr std::uint16_t kDefaultMainPort = 4177;

// "KORVANET_HERE_V1", the id without control characters cut to 80 characters, the name cut to 80
// characters with each control character made a space, and the port; joined by "\n", no final
// line feed. Invalid UTF-8 in id or name counts as U+FFFD, so the answer is always valid UTF-8.
std::string discovery_answer_text(std::string_view desktop_id, std::string_view desktop_name, std::uint16_t main_port);

// The main port named by a discovery address "ip:port" or "[ipv6]:port": its port minus 2, never
// below 0; 4177 when the text is not a literal IP address with port.
std::uint16_t discovery_port_to_main(std::string_view bound_address);

// The port of a literal socket address "ip:port" or "[ipv6]:port"; none for anything else.
std::optional<std::uint16_t> literal_socket_address_port(std::string_view text);

// Exactly the 20 request bytes, nothing before or after.
bool is_discovery_request(std::span<const std::uint8_t> datagram);

}  // namespace korvanet::server
