#include "computers/stores/pairing_checks.hpp"

#include <algorithm>
#include <set>

#include "common/text.hpp"
#include "common/text_rules.hpp"

namespace korvanet::computers {

namespace asio = boost::asio;

namespace {

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool is_private_v4(const asio::ip::address_v4& address) {
  const std::uint32_t n = address.to_uint();
  return (n >> 24) == 10 || (n >> 20) == (0xAC100000u >> 20) || (n >> 16) == (0xC0A80000u >> 16);
}

}  // namespace

bool is_hex_text(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return is_lower_hex(c) || (c >= 'A' && c <= 'F'); });
}

Result<std::string> normalize_security_code(std::string_view code) {
  std::string out;
  for (char c : trim_white_space(code)) {
    if (c != ' ' && c != '-') out.push_back(c);
  }
  out = ascii_lower(out);
  if (out.size() != kSecurityCodeLength || !std::all_of(out.begin(), out.end(), is_lower_hex)) {
    return fail(std::string(kEnterSecurityCode));
  }
  return out;
}

bool fingerprint_matches_code(std::string_view fingerprint, std::string_view code) {
  const std::string lower = ascii_lower(fingerprint);
  return lower.size() >= code.size() && std::string_view(lower).substr(0, code.size()) == code;
}

asio::ip::address choose_link_address(const asio::ip::address& entered, const std::vector<std::string>& announced,
                                      const ConnectProbe& probe) {
  if (!entered.is_v4()) return entered;
  std::set<std::uint32_t> candidates{entered.to_v4().to_uint()};
  for (std::size_t i = 0; i < announced.size() && i < kConnectionAddressesLooked; ++i) {
    boost::system::error_code ec;
    const auto address = asio::ip::make_address_v4(announced[i], ec);
    if (!ec && is_private_v4(address)) candidates.insert(address.to_uint());
  }
  // The set walks addresses in ascending order, so the first of equal times stays.
  std::optional<std::pair<std::chrono::nanoseconds, std::uint32_t>> best;
  for (std::uint32_t candidate : candidates) {
    const auto took = probe(asio::ip::address_v4(candidate), kLinkTlsPort);
    if (took && (!best || *took < best->first)) best = std::pair{*took, candidate};
  }
  if (!best) return entered;
  return asio::ip::address_v4(best->second);
}

}  // namespace korvanet::computers
