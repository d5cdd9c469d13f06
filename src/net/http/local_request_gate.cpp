#include "net/http/local_request_gate.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>

#include "common/text.hpp"

namespace korvanet::server {

namespace {

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

bool in_v4_net(std::uint32_t a, std::uint32_t net, int bits) {
  const std::uint32_t mask = ~std::uint32_t{0} << (32 - bits);
  return (a & mask) == (net & mask);
}

bool allowed_ipv4(std::uint32_t a) {
  return in_v4_net(a, 0x0A000000, 8) || in_v4_net(a, 0x7F000000, 8) || in_v4_net(a, 0xA9FE0000, 16) ||
         in_v4_net(a, 0xC0A80000, 16) || in_v4_net(a, 0xAC100000, 12);
}

bool allowed_ipv6(const std::array<unsigned char, 16>& b) {
  static constexpr std::array<unsigned char, 16> kLoopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (b == kLoopback) return true;
  if ((b[0] & 0xfe) == 0xfc) return true;        // fc00::/7
  return b[0] == 0xfe && (b[1] & 0xc0) == 0x80;  // fe80::/10
}

// "http://" + host text must be a bare authority naming a local or private host.
bool allowed_host(std::string_view host_text) {
  // Built on the stack for the usual short host, so a request's check allocates nothing.
  constexpr std::string_view kScheme = "http://";
  std::array<char, 256> stack_text;
  std::string heap_text;
  std::string_view url_text;
  if (host_text.size() <= stack_text.size() - kScheme.size()) {
    std::copy(kScheme.begin(), kScheme.end(), stack_text.begin());
    std::copy(host_text.begin(), host_text.end(), stack_text.begin() + kScheme.size());
    url_text = std::string_view(stack_text.data(), kScheme.size() + host_text.size());
  } else {
    heap_text = std::string(kScheme) + std::string(host_text);
    url_text = heap_text;
  }
  auto parsed = boost::urls::parse_uri(url_text);
  if (!parsed) return false;
  const auto& url = *parsed;
  if (url.has_userinfo() || url.has_query() || url.has_fragment()) return false;
  if (!url.encoded_path().empty() && url.encoded_path() != "/") return false;
  if (url.has_port() && !url.port().empty()) {
    // The URL parser accepts any digit run; a port above 65535 is not a URL.
    if (!parse_unsigned_strict(url.port(), 65535)) return false;
  }
  switch (url.host_type()) {
    case boost::urls::host_type::ipv4:
      return allowed_ipv4(url.host_ipv4_address().to_uint());
    case boost::urls::host_type::ipv6: {
      const auto bytes = url.host_ipv6_address().to_bytes();
      std::array<unsigned char, 16> b{};
      std::copy(bytes.begin(), bytes.end(), b.begin());
      return allowed_ipv6(b);
    }
    case boost::urls::host_type::name: {
      const std::string name = ascii_lower(url.host_name());
      return name == "localhost" || name.ends_with(".local");
    }
    default:
      return false;
  }
}

}  // namespace

bool is_local_request(std::optional<std::string_view> host_header, std::optional<std::string_view> authority,
                      std::optional<std::string_view> origin_header, bool peer_is_loopback) {
  std::string_view host_text;
  if (host_header) {
    if (!is_visible_ascii_or_tab(*host_header)) return false;
    if (authority) {
      if (!equals_ignoring_ascii_case(*host_header, *authority)) return false;
      host_text = *authority;
    } else {
      host_text = *host_header;
    }
  } else if (authority) {
    host_text = *authority;
  } else {
    return false;
  }
  if (!allowed_host(host_text)) return false;

  if (!origin_header) return true;
  if (!is_visible_ascii_or_tab(*origin_header)) return false;
  if (peer_is_loopback && std::find(std::begin(kDesktopUiOrigins), std::end(kDesktopUiOrigins), *origin_header) !=
                              std::end(kDesktopUiOrigins)) {
    return true;
  }
  return *origin_header == "http://" + std::string(host_text);
}

bool is_loopback_peer(std::string_view peer_ip) {
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(std::string(peer_ip), ec);
  if (ec) return false;
  if (address.is_v4()) return (address.to_v4().to_uint() >> 24) == 127;
  return address.to_v6() == boost::asio::ip::address_v6::loopback();
}

std::optional<HttpReply> local_request_gate(const HttpRequest& request) {
  if (is_local_request(request.header("host"), request.authority, request.header("origin"), request.peer_is_loopback)) {
    return std::nullopt;
  }
  return HttpReply::empty(403);
}

}  // namespace korvanet::server
