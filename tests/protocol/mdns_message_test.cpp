#include "protocol/mdns_message.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korvanet::server::mdns {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
// "\x0b_sablecrest\x04_tcp\x05local\x00"
Bytes service_name() { return cat({{11}, text("_sablecrest"), {4}, text("_tcp"), {5}, text("local"), {0}}); }

const Name kType = name_from_dotted("_sablecrest._tcp.local.");

TEST(MdnsNames, DottedFormsAndCaseInsensitiveEquality) {
  EXPECT_EQ(kType, (Name{"_sablecrest", "_tcp", "local"}));
  EXPECT_EQ(name_from_dotted("_sablecrest._tcp.local"), kType);
  EXPECT_EQ(dotted(Name{"My.PC", "_sablecrest", "_tcp", "local"}), "My.PC._sablecrest._tcp.local.");
  EXPECT_EQ(dotted(Name{}), ".");
  EXPECT_TRUE(names_equal(kType, name_from_dotted("_SableCrest._TCP.Local.")));
  EXPECT_FALSE(names_equal(kType, name_from_dotted("_sablecrest._udp.local.")));
}

// Hand-assembled wire forms: encoding gives exactly these bytes and decoding gives the message back.
struct WireCase {
  const char* label;
  Message message;
  Bytes wire;
};

TEST(MdnsMessage, EncodesAndDecodesTheWireForm) {
  const Name instance = {"Studio PC", "_sablecrest", "_tcp", "local"};
  const Name host = name_from_dotted("sablecrest-0123abcd.local.");
  const Bytes instance_wire = cat({{9}, text("Studio PC"), service_name()});
  const Bytes host_wire = cat({{19}, text("sablecrest-0123abcd"), {5}, text("local"), {0}});
  const std::vector<WireCase> cases = {
      {"PTR question",
       {.questions = {{kType, kTypePtr, kClassIn, false}}},
       cat({{0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}, service_name(), {0, 12, 0, 1}})},
      {"question asking for a unicast answer",
       {.id = 0x1234, .questions = {{kType, kTypeAny, kClassIn, true}}},
       cat({{0x12, 0x34, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}, service_name(), {0, 255, 0x80, 1}})},
      {"PTR answer",
       {.flags = 0x8400, .answers = {{kType, kTypePtr, kClassIn, false, 4500, PtrData{instance}}}},
       cat({{0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0},
            service_name(),
            {0, 12, 0, 1, 0, 0, 0x11, 0x94, 0, static_cast<std::uint8_t>(instance_wire.size())},
            instance_wire})},
      {"SRV with cache flush",
       {.flags = 0x8400, .answers = {{instance, kTypeSrv, kClassIn, true, 120, SrvData{0, 0, 4177, host}}}},
       cat({{0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0},
            instance_wire,
            {0, 33, 0x80, 1, 0, 0, 0, 120, 0, static_cast<std::uint8_t>(6 + host_wire.size())},
            {0, 0, 0, 0, 0x10, 0x51},
            host_wire})},
      {"TXT properties in order",
       {.flags = 0x8400,
        .additionals = {{instance, kTypeTxt, kClassIn, true, 4500,
                         txt_from_properties({{"id", "d1"}, {"version", "3"}, {"fp", ""}})}}},
       cat({{0, 0, 0x84, 0, 0, 0, 0, 0, 0, 0, 0, 1},
            instance_wire,
            {0, 16, 0x80, 1, 0, 0, 0x11, 0x94, 0, 20},
            {5},
            text("id=d1"),
            {9},
            text("version=3"),
            {3},
            text("fp=")})},
      {"A record",
       {.flags = 0x8400, .answers = {{host, kTypeA, kClassIn, true, 0, AData{{10, 99, 0, 1}}}}},
       cat({{0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0}, host_wire, {0, 1, 0x80, 1, 0, 0, 0, 0, 0, 4, 10, 99, 0, 1}})},
      {"other type kept raw",
       {.flags = 0x8400, .authorities = {{host, 47, kClassIn, false, 7, RawData{{1, 2, 3}}}}},
       cat({{0, 0, 0x84, 0, 0, 0, 0, 0, 0, 1, 0, 0}, host_wire, {0, 47, 0, 1, 0, 0, 0, 7, 0, 3, 1, 2, 3}})},
  };
  for (const auto& c : cases) {
    auto encoded = encode_message(c.message);
    ASSERT_TRUE(encoded) << c.label << ": " << encoded.error();
    EXPECT_EQ(*encoded, c.wire) << c.label;
    auto decoded = decode_message(c.wire);
    ASSERT_TRUE(decoded) << c.label << ": " << decoded.error();
    EXPECT_EQ(*decoded, c.message) << c.label;
  }
}

TEST(MdnsMessage, FollowsCompressionPointers) {
  // Answer PTR _sablecrest._tcp.local -> "Box" + pointer to offset 12, the question's name.
  const Bytes wire = cat({{0, 0, 0x84, 0, 0, 1, 0, 1, 0, 0, 0, 0},
                          service_name(),
                          {0, 12, 0, 1},
                          {0xC0, 12, 0, 12, 0, 1, 0, 0, 0, 10, 0, 6, 3},
                          text("Box"),
                          {0xC0, 12}});
  auto decoded = decode_message(wire);
  ASSERT_TRUE(decoded) << decoded.error();
  ASSERT_EQ(decoded->answers.size(), 1u);
  EXPECT_EQ(decoded->answers[0].name, kType);
  EXPECT_EQ(std::get<PtrData>(decoded->answers[0].data).target, (Name{"Box", "_sablecrest", "_tcp", "local"}));
}

TEST(MdnsMessage, RefusesMalformedInput) {
  const Bytes header1q = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  const Bytes header1a = {0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"short header", {0, 0, 0, 0, 0}},
      {"question missing", header1q},
      {"name runs off the end", cat({header1q, {5}, text("abc")})},
      {"question without type", cat({header1q, service_name()})},
      {"pointer to itself", cat({header1q, {0xC0, 12, 0, 12, 0, 1}})},
      {"pointer forwards", cat({header1q, {0xC0, 20, 0, 12, 0, 1}, {0, 0, 0, 0, 0, 0, 0, 0}})},
      {"pointer loop through labels", cat({header1q, {1}, text("a"), {0xC0, 12}, {0, 12, 0, 1}})},
      {"reserved label type", cat({header1q, {0x40, 0}, {0, 12, 0, 1}})},
      {"A record of 3 bytes", cat({header1a, {0}, {0, 1, 0, 1, 0, 0, 0, 1, 0, 3, 1, 2, 3}})},
      {"record data past the end", cat({header1a, {0}, {0, 1, 0, 1, 0, 0, 0, 1, 0, 4, 1, 2}})},
      {"TXT string past its record", cat({header1a, {0}, {0, 16, 0, 1, 0, 0, 0, 1, 0, 2, 5, 'a'}})},
      {"PTR data longer than its name", cat({header1a, {0}, {0, 12, 0, 1, 0, 0, 0, 1, 0, 2, 0, 0}})},
      {"SRV too short", cat({header1a, {0}, {0, 33, 0, 1, 0, 0, 0, 1, 0, 3, 0, 0, 0}})},
  };
  for (const auto& [label, bytes] : cases) EXPECT_FALSE(decode_message(bytes)) << label;

  // A name of more than 255 bytes on the wire: 5 labels of 63 bytes.
  Bytes long_name = header1q;
  for (int i = 0; i < 5; ++i) {
    long_name.push_back(63);
    long_name.insert(long_name.end(), 63, 'x');
  }
  long_name.insert(long_name.end(), {0, 0, 12, 0, 1});
  EXPECT_FALSE(decode_message(long_name));
}

TEST(MdnsMessage, EncodingRefusesWhatDnsCannotCarry) {
  const std::vector<std::pair<const char*, Message>> cases = {
      {"label of 64 bytes", {.questions = {{Name{std::string(64, 'a'), "local"}, kTypeA}}}},
      {"empty label", {.questions = {{Name{"", "local"}, kTypeA}}}},
      {"name over 255 bytes", {.questions = {{Name(5, std::string(60, 'a')), kTypeA}}}},
      {"TXT string of 256 bytes",
       {.answers = {{kType, kTypeTxt, kClassIn, false, 1, TxtData{{std::string(256, 'a')}}}}}},
      {"data not of the record type", {.answers = {{kType, kTypeSrv, kClassIn, false, 1, PtrData{kType}}}}},
  };
  for (const auto& [label, message] : cases) EXPECT_FALSE(encode_message(message)) << label;
}

// Seed replay: every truncation and many deterministic mutations of well-formed messages decode
// without fault, and whatever decodes survives a round trip through the encoder.
TEST(MdnsMessage, SurvivesMutatedInput) {
  const Name instance = {"Studio", "_sablecrest", "_tcp", "local"};
  const Name host = name_from_dotted("h.local.");
  Message full;
  full.flags = 0x8400;
  full.questions = {{kType, kTypePtr, kClassIn, true}};
  full.answers = {{kType, kTypePtr, kClassIn, false, 4500, PtrData{instance}}};
  full.additionals = {{instance, kTypeSrv, kClassIn, true, 120, SrvData{0, 0, 4177, host}},
                      {instance, kTypeTxt, kClassIn, true, 4500, txt_from_properties({{"id", "x"}, {"fp", ""}})},
                      {host, kTypeA, kClassIn, true, 120, AData{{10, 0, 0, 1}}},
                      {host, 47, kClassIn, false, 120, RawData{{0xC0, 12}}}};
  const auto seed = encode_message(full);
  ASSERT_TRUE(seed);
  const Bytes compressed = cat({{0, 0, 0x84, 0, 0, 1, 0, 1, 0, 0, 0, 0},
                                service_name(),
                                {0, 12, 0, 1},
                                {0xC0, 12, 0, 12, 0, 1, 0, 0, 0, 10, 0, 6, 3},
                                text("Box"),
                                {0xC0, 12}});
  std::uint32_t rng = 12345;
  auto next = [&] { return rng = rng * 1664525u + 1013904223u; };
  int decoded_count = 0;
  for (const Bytes& base : {*seed, compressed}) {
    std::vector<Bytes> inputs;
    for (std::size_t n = 0; n <= base.size(); ++n) inputs.emplace_back(base.begin(), base.begin() + n);
    for (int i = 0; i < 3000; ++i) {
      Bytes m = base;
      const int edits = 1 + static_cast<int>(next() % 4);
      for (int e = 0; e < edits; ++e) m[next() % m.size()] = static_cast<std::uint8_t>(next() >> 24);
      inputs.push_back(std::move(m));
    }
    for (const auto& input : inputs) {
      auto decoded = decode_message(input);
      if (!decoded) continue;
      ++decoded_count;
      auto encoded = encode_message(*decoded);
      if (!encoded) continue;  // e.g. a name that only fits the wire compressed
      auto again = decode_message(*encoded);
      ASSERT_TRUE(again) << again.error();
      EXPECT_EQ(*again, *decoded);
    }
  }
  EXPECT_GT(decoded_count, 0);
}

TEST(MdnsTxt, LooksUpKeysIgnoringCase) {
  const TxtData txt{{"id=abc", "ID=second", "Version=3", "flag", "=nokey", "fp=a=b"}};
  EXPECT_EQ(txt_value(txt, "id"), "abc");
  EXPECT_EQ(txt_value(txt, "version"), "3");
  EXPECT_EQ(txt_value(txt, "flag"), "");
  EXPECT_EQ(txt_value(txt, "fp"), "a=b");
  EXPECT_EQ(txt_value(txt, "tls"), std::nullopt);
  EXPECT_EQ(txt_value(txt, ""), std::nullopt);
}

}  // namespace
}  // namespace korvanet::server::mdns
