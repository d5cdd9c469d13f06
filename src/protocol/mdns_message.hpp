// DNS messages as multicast DNS uses them (RFC 1035 wire format with the mDNS cache-flush and
// unicast-response bits): enough of the format for PTR, SRV, TXT and A records. Other record
// types are carried as raw bytes. Decoding is strict and bounded; it never trusts a length.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/result.hpp"

namespace korvanet::server::mdns {

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypePtr = 12;
inline constexpr std::uint16_t kTypeTxt = 16;
inline constexpr std::uint16_t kTypeAaaa = 28;
inline constexpr std::uint16_t kTypeSrv = 33;
inline constexpr std::uint16_t kTypeAny = 255;
inline constexpr std::uint16_t kClassIn = 1;

inline constexpr std::uint16_t kFlagResponse = 0x8000;
inline constexpr std::uint16_t kFlagAuthoritative = 0x0400;

// A domain name as its labels, without the empty root label. Labels may hold any byte,
// including dots ("My.PC" is one label of an instance name).
using Name = std::vector<std::string>;

// Splits a dotted text ("_sablecrest._tcp.local.") into labels; the final dot is optional.
Name name_from_dotted(std::string_view text);
// The labels joined by dots, with a final dot.
std::string dotted(const Name& name);
// DNS names compare ignoring ASCII case.
bool names_equal(const Name& a, const Name& b);

struct Question {
  Name name{};
  std::uint16_t type = kTypePtr;
  std::uint16_t qclass = kClassIn;
  bool unicast_response = false;  // the top bit of the class
  bool operator==(const Question&) const = default;
};

struct PtrData {
  Name target;
  bool operator==(const PtrData&) const = default;
};
struct SrvData {
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  std::uint16_t port = 0;
  Name target;
  bool operator==(const SrvData&) const = default;
};
struct TxtData {
  std::vector<std::string> strings;  // each at most 255 bytes
  bool operator==(const TxtData&) const = default;
};
struct AData {
  std::array<std::uint8_t, 4> address{};
  bool operator==(const AData&) const = default;
};
struct RawData {
  std::vector<std::uint8_t> bytes;
  bool operator==(const RawData&) const = default;
};
using RData = std::variant<PtrData, SrvData, TxtData, AData, RawData>;

struct Record {
  Name name;
  std::uint16_t type = kTypeA;
  std::uint16_t rclass = kClassIn;
  bool cache_flush = false;  // the top bit of the class
  std::uint32_t ttl = 0;
  RData data;
  bool operator==(const Record&) const = default;
};

struct Message {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::vector<Question> questions{};
  std::vector<Record> answers{};
  std::vector<Record> authorities{};
  std::vector<Record> additionals{};
  bool is_response() const { return (flags & kFlagResponse) != 0; }
  bool operator==(const Message&) const = default;
};

// Fails on a label longer than 63 bytes, an empty label, a name longer than 255 bytes on the
// wire, a TXT string longer than 255 bytes, or data that does not match the record type.
Result<std::vector<std::uint8_t>> encode_message(const Message& message);
// Follows compression pointers only backwards; fails on truncation, loops, bad label types,
// oversize names, and A records whose data is not 4 bytes.
Result<Message> decode_message(std::span<const std::uint8_t> bytes);

// TXT properties as "key=value" strings, in the given order.
TxtData txt_from_properties(const std::vector<std::pair<std::string, std::string>>& properties);
// The value of the first string whose key equals `key` ignoring ASCII case; a string without
// "=" is a key with an empty value. None when the key is absent.
std::optional<std::string> txt_value(const TxtData& txt, std::string_view key);

}  // namespace korvanet::server::mdns
