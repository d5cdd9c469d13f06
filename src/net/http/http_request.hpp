// An HTTP request as route logic sees it, kept apart from the HTTP library. The listener fills it
// from the wire request; the route table adds what it has read for the route (token, asset id).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json/reader.hpp"
#include "common/text.hpp"

namespace korvanet::server {

struct HttpRequest {
  std::string method;                                        // "GET", "POST", ...
  unsigned http_version = 11;                                // 10 for HTTP/1.0, 11 for HTTP/1.1
  std::string target;                                        // as sent: path and query
  std::string path;                                          // the target before "?"
  std::string query;                                         // the target after the first "?", empty without one
  std::optional<std::string> authority;                      // of an absolute-form target, when the request had one
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in arrival order
  std::string body;
  std::optional<std::string> peer_ip;  // the peer's IP address text, when the listener knows it
  bool peer_is_loopback = false;

  // The first header of that (lower-case) name.
  std::optional<std::string_view> header(std::string_view lower_name) const {
    for (const auto& [name, value] : headers) {
      if (name == lower_name) return std::string_view(value);
    }
    return std::nullopt;
  }
};

// What the route table read for a route before calling its handler.
struct RouteInput {
  HttpRequest request;
  std::optional<std::string> token;                // chosen by the route's token rule (query first / header first)
  std::string asset_id;                            // percent-decoded path segment of the asset routes
  std::optional<strict_json::Reader> json_events;  // the body as parsed once, on routes that take JSON
};

}  // namespace korvanet::server
