// An HTTP answer as route logic builds it, kept apart from the HTTP library so that the logic
// is testable without sockets. The route table turns it into the wire response.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvanet::server {

struct HttpReply {
  unsigned status = 200;
  std::string content_type;  // empty: no Content-Type header
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // further headers, in order

  static HttpReply json(unsigned status, const nlohmann::json& value) {
    return {status, "application/json", value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), {}};
  }
  // {"error": code} with the matching status.
  static HttpReply error(unsigned status, const std::string& code) { return json(status, {{"error", code}}); }
  // A short plain-text reason.
  static HttpReply text(unsigned status, std::string reason) {
    return {status, "text/plain; charset=utf-8", std::move(reason), {}};
  }
  // The bare status with an empty body.
  static HttpReply empty(unsigned status) { return {status, "", "", {}}; }
};

}  // namespace korvanet::server
