// The filter in front of the plain HTTP routes: only requests that name this desktop by a local or
// private address or name, and that no page of another origin sent, get through.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "net/http/http_reply.hpp"
#include "net/http/http_request.hpp"

namespace korvanet::server {

// The origins under which the desktop UI's own web view loads its page; they pass the Origin check
// only from a loopback peer.
inline constexpr std::string_view kDesktopUiOrigins[] = {"app://localhost", "http://app.localhost",
                                                         "https://app.localhost"};

// Whether a request may be served. `host_header` is the first Host header, `authority` the
// authority of an absolute-form target, `origin_header` the first Origin header.
bool is_local_request(std::optional<std::string_view> host_header, std::optional<std::string_view> authority,
                      std::optional<std::string_view> origin_header, bool peer_is_loopback);

// 127.0.0.0/8 or exactly ::1; an IPv4 address in IPv6 form is not loopback.
bool is_loopback_peer(std::string_view peer_ip);

// None when the request may pass; otherwise the refusal (403, empty body).
std::optional<HttpReply> local_request_gate(const HttpRequest& request);

}  // namespace korvanet::server
