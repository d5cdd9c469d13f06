#include "hub/endpoint_record.hpp"

#include "common/text.hpp"
#include "hub/endpoints.hpp"

namespace korvanet::server {

nlohmann::ordered_json to_json_value(const ServerEndpoint& e) {
  return {{"baseUrl", e.base_url},
          {"wsUrl", e.ws_url},
          {"desktopName", e.desktop_name},
          {"authToken", e.auth_token},
          {"lanAddresses", e.lan_addresses}};
}

std::string local_desktop_name() { return desktop_name(); }

namespace {

std::optional<std::string> usable_host(std::optional<std::string_view> header) {
  if (!header || !is_visible_ascii_or_tab(*header)) return std::nullopt;
  const std::string_view v = trim_spaces_and_tabs(*header);
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

std::string with_port(const std::string& host, std::uint16_t port) {
  if (host.starts_with("[")) {
    const auto close = host.find(']');
    if (close != std::string::npos && close + 1 < host.size()) return host;
    return host + ":" + std::to_string(port);
  }
  const auto colon = host.rfind(':');
  if (colon != std::string::npos && parse_unsigned_strict(std::string_view(host).substr(colon + 1), 65535)) {
    return host;
  }
  return host + ":" + std::to_string(port);
}

}  // namespace

std::string request_authority(std::optional<std::string_view> host_header, std::uint16_t port,
                              std::string_view primary_address) {
  auto host = usable_host(host_header);
  return with_port(host ? *host : std::string(primary_address), port);
}

std::string request_authority(std::optional<std::string_view> host_header, std::uint16_t port) {
  if (auto host = usable_host(host_header)) return with_port(*host, port);
  return with_port(primary_lan_address(), port);
}

}  // namespace korvanet::server
