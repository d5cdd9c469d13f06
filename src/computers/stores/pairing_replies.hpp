// The two replies of another desktop's pairing routes: its metadata (GET "/pair") and its
// confirmation (POST "/pair/confirm"). Each is one JSON object, or an array listing the members in
// declaration order, read through the strict engine: a repeated member, null, a version outside
// 0..255, too deep a nesting or anything after the value makes the whole reply unreadable. Members
// not listed here are read past.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace korvanet::computers {

struct PairingMetadata {
  std::string id;  // the other side's pairing session
  std::string desktop_id;
  std::string desktop_name;
  std::string certificate_sha256;
  std::uint8_t transport_protocol_version = 0;
  std::uint8_t computer_control_version = 0;  // 0 when absent
  std::vector<std::string> connection_addresses;
};

struct ConfirmedDevice {
  std::string platform;
};

struct PairingConfirmation {
  std::string token;
  ConfirmedDevice device;
};

Result<PairingMetadata> read_pairing_metadata(std::string_view body);
Result<PairingConfirmation> read_pairing_confirmation(std::string_view body);

}  // namespace korvanet::computers
