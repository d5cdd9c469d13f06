#include "net/http/reply_head.hpp"

#include <charconv>

#include <boost/beast/http/status.hpp>

namespace korvanet::server {

namespace {

void append_number(std::string& out, std::size_t value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

void append_field(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  out.append(value);
  out.append("\r\n");
}

}  // namespace

bool append_reply_head(std::string& out, const HttpReply& reply, unsigned version, bool keep_alive, bool head_only) {
  namespace http = boost::beast::http;
  const auto status = http::int_to_status(reply.status);
  const bool bodiless =
      reply.status / 100 == 1 || status == http::status::no_content || status == http::status::not_modified;
  if (bodiless && !head_only && !reply.body.empty()) return false;

  out.append("HTTP/");
  append_number(out, version / 10);
  out.push_back('.');
  append_number(out, version % 10);
  out.push_back(' ');
  append_number(out, reply.status);
  out.push_back(' ');
  const auto reason = http::obsolete_reason(status);
  out.append(reason.data(), reason.size());
  out.append("\r\n");
  if (!reply.content_type.empty()) append_field(out, "Content-Type", reply.content_type);
  for (const auto& [name, value] : reply.headers) append_field(out, name, value);
  if (version >= 11 && !keep_alive) append_field(out, "Connection", "close");
  if (version < 11 && keep_alive) append_field(out, "Connection", "keep-alive");
  out.append("Content-Length: ");
  append_number(out, reply.body.size());
  out.append("\r\n\r\n");
  return true;
}

}  // namespace korvanet::server
