// The status line and header fields of an answer, written by hand into a buffer the connection
// keeps, so that answering builds no header container and copies no body.
#pragma once

#include <string>

#include "net/http/http_reply.hpp"

namespace korvanet::server {

// Appends the head of `reply` to `out`: the status line, Content-Type, the reply's own headers in
// order, "Connection: close" (HTTP/1.1 not kept alive) or "Connection: keep-alive" (HTTP/1.0 kept
// alive), the body's Content-Length, and the blank line. False, with nothing appended, for a body
// that a 1xx, 204 or 304 answer may not carry (a HEAD answer only announces its length).
bool append_reply_head(std::string& out, const HttpReply& reply, unsigned version, bool keep_alive, bool head_only);

}  // namespace korvanet::server
