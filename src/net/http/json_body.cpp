#include "net/http/json_body.hpp"

#include <string>

#include "common/json/dom.hpp"
#include "common/text.hpp"

namespace korvanet::server {

bool is_json_content_type(std::string_view content_type) {
  const std::string essence = ascii_lower(trim_spaces_and_tabs(content_type.substr(0, content_type.find(';'))));
  if (!essence.starts_with("application/")) return false;
  const std::string_view subtype = std::string_view(essence).substr(12);
  if (subtype == "json") return true;
  return subtype.size() > 5 && subtype.ends_with("+json") && subtype.find('/') == std::string_view::npos;
}

std::expected<nlohmann::json, HttpReply> read_json_body(const HttpRequest& request) {
  const auto content_type = request.header("content-type");
  if (!content_type || !is_json_content_type(*content_type)) {
    return std::unexpected(HttpReply::text(415, "Expected request with `Content-Type: application/json`"));
  }
  if (request.body.size() > kJsonBodyLimit) {
    return std::unexpected(HttpReply::text(413, "Failed to buffer the request body: length limit exceeded"));
  }
  auto value = strict_json::parse_value(request.body);
  if (!value) {
    if (value.error().kind == strict_json::Failure::data)
      return std::unexpected(json_body_rejected(value.error().message));
    return std::unexpected(HttpReply::text(400, "Failed to parse the request body as JSON: " + value.error().message));
  }
  return std::move(*value);
}

HttpReply json_body_rejected(std::string_view reason) {
  return HttpReply::text(422, "Failed to deserialize the JSON body into the target type: " + std::string(reason));
}

}  // namespace korvanet::server
