// The desktop UI's record of its own companion server, and the host the HTTP replies name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvanet::server {

struct ServerEndpoint {
  std::string base_url = "http://127.0.0.1:4177";
  std::string ws_url = "ws://127.0.0.1:4177/ws";
  std::string desktop_name;
  std::string auth_token;
  std::vector<std::string> lan_addresses;
};

// Keys in declaration order.
nlohmann::ordered_json to_json_value(const ServerEndpoint& endpoint);

std::string local_desktop_name();

// Host and port for URLs in HTTP replies: the usable Host header (or the primary LAN address) with
// `port` appended unless it already ends in a valid port. `primary_address` is only consulted when
// the header is unusable.
std::string request_authority(std::optional<std::string_view> host_header, std::uint16_t port);
std::string request_authority(std::optional<std::string_view> host_header, std::uint16_t port,
                              std::string_view primary_address);

}  // namespace korvanet::server
