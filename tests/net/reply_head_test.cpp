// The hand-written answer head is byte for byte what Beast's serializer writes for the same answer.
#include <gtest/gtest.h>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http.hpp>

#include "net/http/reply_head.hpp"

namespace korvanet::server {
namespace {

namespace http = boost::beast::http;

// The head Beast writes for `reply`, as the listener used to build it.
std::string beast_head(const HttpReply& reply, unsigned version, bool keep_alive, bool head_only) {
  http::response<http::string_body> response;
  response.version(version);
  response.result(reply.status);
  if (!reply.content_type.empty()) response.set(http::field::content_type, reply.content_type);
  for (const auto& [name, value] : reply.headers) response.insert(name, value);
  response.keep_alive(keep_alive);
  if (head_only) {
    response.content_length(reply.body.size());
  } else {
    response.body() = reply.body;
    response.prepare_payload();
  }
  http::response_serializer<http::string_body> serializer(response);
  std::string head;
  boost::system::error_code ec;
  serializer.split(true);
  while (!serializer.is_header_done()) {
    serializer.next(ec, [&](boost::system::error_code&, const auto& buffers) {
      head += boost::beast::buffers_to_string(buffers);
      serializer.consume(boost::asio::buffer_size(buffers));
    });
  }
  return head;
}

TEST(ReplyHead, MatchesBeastForEachKindOfAnswer) {
  HttpReply allow = HttpReply::empty(405);
  allow.headers.emplace_back("Allow", "GET,HEAD");
  HttpReply busy = HttpReply::text(503, "Too many requests at once; try again");
  busy.headers.emplace_back("Retry-After", "1");
  const HttpReply replies[] = {
      {200, "application/json", R"({"endpoints":[],"ok":true})", {}},
      HttpReply::empty(204),
      HttpReply::empty(304),
      HttpReply::empty(403),
      HttpReply::empty(404),
      allow,
      busy,
      HttpReply::text(413, "Failed to buffer the request body: length limit exceeded"),
      HttpReply::empty(500),
      {299, "", "unknown status", {}},
  };
  for (const auto& reply : replies) {
    for (const unsigned version : {10u, 11u}) {
      for (const bool keep_alive : {true, false}) {
        for (const bool head_only : {false, true}) {
          std::string ours = "left as it was|";
          ASSERT_TRUE(append_reply_head(ours, reply, version, keep_alive, head_only));
          EXPECT_EQ(ours, "left as it was|" + beast_head(reply, version, keep_alive, head_only))
              << reply.status << " HTTP " << version << " keep-alive " << keep_alive << " head " << head_only;
        }
      }
    }
  }
}

TEST(ReplyHead, ABodyOnAnAnswerThatMayNotCarryOneIsRefused) {
  for (const unsigned status : {101u, 204u, 304u}) {
    std::string out;
    EXPECT_FALSE(append_reply_head(out, {status, "text/plain", "x", {}}, 11, true, false)) << status;
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(append_reply_head(out, {status, "text/plain", "x", {}}, 11, true, true)) << status;
  }
}

}  // namespace
}  // namespace korvanet::server
