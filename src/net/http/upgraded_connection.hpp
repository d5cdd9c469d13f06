// A connection handed over by the HTTP layer with the head of the request that asked for it.
#pragma once

#include <variant>

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "net/http/connection_takeover.hpp"

namespace korvanet::server {

using UpgradeRequest = boost::beast::http::request<boost::beast::http::empty_body>;
using PlainStream = boost::beast::tcp_stream;
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

struct UpgradedConnection {
  std::variant<PlainStream, TlsStream> stream;
  UpgradeRequest request;
};

}  // namespace korvanet::server
