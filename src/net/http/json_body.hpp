// JSON request bodies as the HTTP framework extracts them, with its plain-text rejections:
// 415 wrong content type, 413 body over 2 MiB, 400 not JSON, 422 JSON of the wrong shape. None of
// them reaches the route's own logic.
#pragma once

#include <cstddef>
#include <expected>
#include <string_view>

#include <nlohmann/json.hpp>

#include "net/http/http_reply.hpp"
#include "net/http/http_request.hpp"

namespace korvanet::server {

inline constexpr std::size_t kJsonBodyLimit = 2 * 1024 * 1024;
// Values (elements, members) a JSON body may hold, checked before it is parsed: a pairing request
// needs a dozen, a trackpad batch of 16 KiB fewer than 8,200. Beyond: 413.
inline constexpr std::size_t kMaxJsonBodyValues = 16384;

// "application/json" or "application/<anything>+json", parameters and letter case aside.
bool is_json_content_type(std::string_view content_type);

// The body parsed strictly (a key given twice is a 422), or the rejection to send.
std::expected<nlohmann::json, HttpReply> read_json_body(const HttpRequest& request);

// 422 "Failed to deserialize the JSON body into the target type: <reason>".
HttpReply json_body_rejected(std::string_view reason);

// The body read as a record by `decode` (json -> Result<T>), or the rejection to send.
template <class T, class Decode>
std::expected<T, HttpReply> read_json_body_as(const HttpRequest& request, Decode&& decode) {
  auto body = read_json_body(request);
  if (!body) return std::unexpected(std::move(body.error()));
  auto record = decode(*body);
  if (!record) return std::unexpected(json_body_rejected(record.error()));
  return std::move(*record);
}

}  // namespace korvanet::server
