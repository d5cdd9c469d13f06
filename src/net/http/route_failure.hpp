// The answer of a route that cannot go on because a lock it needs is poisoned: the failure is
// written to standard error and the request ends with a bare 500 carrying the same text.
#pragma once

#include <string>

#include "common/diagnostics.hpp"
#include "net/http/http_reply.hpp"

namespace korvanet::server {

inline HttpReply poisoned_lock_reply(const std::string& text) {
  log_line(text);
  return HttpReply::text(500, text);
}

}  // namespace korvanet::server
