// What pairing checks before it trusts another desktop: the security code the user read off the
// other screen, the fingerprint it must begin, and the connection-time probe that ranks the other
// desktop's addresses.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "common/result.hpp"
#include "discovery/nearby.hpp"

namespace korvanet::computers {

inline constexpr std::string_view kEnterSecurityCode =
    "Enter the 12-character security code shown on the other computer";
inline constexpr std::size_t kSecurityCodeLength = 12;
inline constexpr std::uint16_t kLinkTlsPort = 4180;
inline constexpr std::size_t kConnectionAddressesLooked = 8;

// Every byte a hexadecimal digit of either case.
bool is_hex_text(std::string_view text);

// Trimmed of Unicode white space (the layout's rule, common/text_rules), every space and hyphen-minus dropped,
// lower-cased: exactly 12 hexadecimal digits, or kEnterSecurityCode. Other white space inside the code stays and makes
// it invalid.
Result<std::string> normalize_security_code(std::string_view code);

// The lower-cased fingerprint begins with `code` (byte for byte).
bool fingerprint_matches_code(std::string_view fingerprint, std::string_view code);

// The connect-time probe of the nearby browse ranks the other desktop's addresses too.
using server::probe_connect_latency;

using ConnectProbe =
    std::function<std::optional<std::chrono::nanoseconds>(const boost::asio::ip::address_v4&, std::uint16_t)>;

// The address pairing keeps for the other desktop. IPv6: the entered one, unprobed. IPv4: the
// entered one and the private IPv4 addresses among the first eight of `announced`, each probed once
// on 4180; the quickest reachable (equal times by the lower address), else the entered one.
boost::asio::ip::address choose_link_address(const boost::asio::ip::address& entered,
                                             const std::vector<std::string>& announced, const ConnectProbe& probe);

}  // namespace korvanet::computers
