#include "security/fast_lane_datagram.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <random>
#include <set>
#include <tuple>

#include "security/fast_lane_sender.hpp"

namespace korvanet::security {
namespace {

namespace sender = korvanet::fast_lane_sender;
using namespace std::chrono_literals;
using Datagram = std::vector<std::uint8_t>;

constexpr FastLaneSuite kGcm = FastLaneSuite::gcm;
constexpr FastLaneSuite kCbc = FastLaneSuite::cbc_hmac;

std::vector<std::uint8_t> from_hex(const std::string& hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> array_from_hex(const std::string& hex) {
  const auto bytes = from_hex(hex);
  std::array<std::uint8_t, N> out{};
  EXPECT_EQ(bytes.size(), N);
  std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
  return out;
}

class FastLaneDatagramTest : public ::testing::Test {
 protected:
  FastLaneDatagramTest() { add_session(session); }

  void add_session(const sender::SenderSession& s, const std::string& owner = "owner-token") {
    table.insert(sender::server_session(s, owner, "conn", now + 1800s));
  }
  std::optional<VerifiedFastLaneDatagram> verify(const Datagram& d) { return verify_fast_lane_datagram(table, d, now); }
  bool accepts(const Datagram& d) { return verify(d).has_value(); }
  Datagram seal(FastLaneSuite suite, std::uint8_t kind, std::uint64_t counter, const sender::Record& record) {
    return sender::seal(suite, session, kind, counter, record);
  }
  // The decoded message, or null when the datagram is rejected.
  nlohmann::json message_of(FastLaneSuite suite, std::uint8_t kind, const sender::Record& record) {
    const auto verified = verify(seal(suite, kind, ++counter, record));
    return verified ? verified->message : nlohmann::json();
  }

  FastLaneTable table;
  FastLaneTime now = FastLaneClock::now();
  sender::SenderSession session = sender::fixed_sender_session(1);
  std::uint64_t counter = 0;
};

// Datagrams built by an independent implementation (Python, python3-cryptography).
TEST_F(FastLaneDatagramTest, AcceptsDatagramsOfTheIndependentEncoder) {
  const auto script = std::filesystem::path(KORVANET_TESTS_DIR) / "security" / "fast_lane_vectors.py";
  const std::string command = std::string(KORVANET_PYTHON) + " '" + script.string() + "'";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  ASSERT_EQ(pclose(pipe), 0) << "the vector script failed; is python3-cryptography installed?";
  const auto vectors = nlohmann::json::parse(output);

  FastLaneTable kat;
  const auto& s = vectors["session"];
  kat.insert(make_fast_lane_session(array_from_hex<16>(s["id"]), array_from_hex<32>(s["key"]),
                                    array_from_hex<4>(s["noncePrefix"]), "kat-owner", "conn", now + 1800s));
  ASSERT_GE(vectors["vectors"].size(), 20u);
  for (const auto& v : vectors["vectors"]) {
    SCOPED_TRACE(v["name"].get<std::string>());
    const auto datagram = from_hex(v["datagram"]);
    const auto verified = verify_fast_lane_datagram(kat, datagram, now);
    ASSERT_TRUE(verified.has_value());
    EXPECT_EQ(verified->owner_token, "kat-owner");
    EXPECT_EQ(std::vector<std::uint8_t>(verified->ack.begin(), verified->ack.end()), from_hex(v["ack"]));
    EXPECT_EQ(verified->message, v["message"]);
    EXPECT_FALSE(verify_fast_lane_datagram(kat, datagram, now).has_value()) << "replay accepted";
  }
}

TEST_F(FastLaneDatagramTest, HeaderChecksRejectBeforeTheSessionIsLookedUp) {
  // An expired session stays in the table until a datagram gets past the header checks.
  table.insert(sender::server_session(sender::fixed_sender_session(9), "old", "conn", now));
  const auto rec10 = sender::pointer_record(0.5f, 0.5f, 1, 0);
  const auto rec12 = sender::gamepad_record(0, 0, 0, 0, 0, 0, 0);
  auto resized = [](Datagram d, std::size_t n) {
    d.resize(n, 0);
    return d;
  };
  auto with_byte = [](Datagram d, std::size_t at, std::uint8_t value) {
    d[at] = value;
    return d;
  };
  std::vector<Datagram> rejected = {
      resized(seal(kGcm, 1, 1, rec10), 57),
      resized(seal(kGcm, 8, 1, rec12), 56),
      resized(seal(kGcm, 9, 1, rec10), 62),                     // "SBT4" length with "SBT3" kind 9 ...
      with_byte(resized(seal(kGcm, 9, 1, rec10), 62), 3, '4'),  // ... and "SBT4" kind 9
      sender::seal_sbt4(session, 9, 1, rec10),
      with_byte(seal(kGcm, 1, 1, rec10), 4, 2),  // version 2
      with_byte(seal(kGcm, 1, 1, rec10), 0, 'X'),
      with_byte(seal(kGcm, 1, 1, rec10), 3, '5'),
      Datagram(45, 0),
      {},
  };
  for (int kind = 0; kind < 256; ++kind) {
    if (fast_lane_kind_class(static_cast<std::uint8_t>(kind))) continue;
    rejected.push_back(seal(kGcm, static_cast<std::uint8_t>(kind), 1, rec10));
    rejected.push_back(sender::seal_sbt4(session, static_cast<std::uint8_t>(kind), 1, rec10));
  }
  for (std::size_t i = 0; i < rejected.size(); ++i) EXPECT_FALSE(accepts(rejected[i])) << "case " << i;
  EXPECT_EQ(table.size(), 2u);
  EXPECT_TRUE(accepts(seal(kGcm, 1, 1, rec10)));
  EXPECT_EQ(table.size(), 1u);  // the well-formed datagram purged the expired session
}

TEST_F(FastLaneDatagramTest, TruncatedOrExtendedDatagramsAreRejected) {
  for (const auto& valid : {seal(kGcm, 2, 5, sender::pointer_record(1, 1, 1, 0)),
                            seal(kGcm, 8, 5, sender::gamepad_record(1, 2, 3, 4, 5, 6, 7)),
                            seal(kCbc, 3, 6, sender::pointer_record(1, 1, 1, 1))}) {
    for (std::size_t n = 0; n < valid.size(); ++n) {
      EXPECT_FALSE(accepts(Datagram(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(n)))) << n;
    }
    Datagram longer = valid;
    longer.push_back(0);
    EXPECT_FALSE(accepts(longer));
    EXPECT_TRUE(accepts(valid));
  }
}

TEST_F(FastLaneDatagramTest, EveryFlippedBitIsRejectedAndLeavesTheWindow) {
  for (const auto& valid : {seal(kGcm, 1, 40, sender::pointer_record(3, 4, 1, 0)),
                            seal(kGcm, 9, 40, sender::pointer_record(0.5f, 0.5f, 9, 1)),
                            seal(kCbc, 8, 40, sender::gamepad_record(7, 1, 2, 3, 4, 5, 6))}) {
    for (std::size_t bit = 0; bit < valid.size() * 8; ++bit) {
      Datagram flipped = valid;
      flipped[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
      EXPECT_FALSE(accepts(flipped)) << "bit " << bit;
    }
    EXPECT_TRUE(accepts(valid));
  }
}

TEST_F(FastLaneDatagramTest, WrongSessionIdIsRejected) {
  const auto stranger = sender::fixed_sender_session(2);
  EXPECT_FALSE(accepts(sender::seal_sbt3(stranger, 1, 1, sender::pointer_record(0, 0, 1, 0))));
  EXPECT_FALSE(accepts(sender::seal_sbt4(stranger, 1, 1, sender::pointer_record(0, 0, 1, 0))));
  // Right id, wrong key.
  auto forged = stranger;
  forged.id = session.id;
  EXPECT_FALSE(accepts(sender::seal_sbt3(forged, 1, 1, sender::pointer_record(0, 0, 1, 0))));
  EXPECT_FALSE(accepts(sender::seal_sbt4(forged, 1, 1, sender::pointer_record(0, 0, 1, 0))));
  add_session(stranger, "stranger-token");
  const auto verified = verify(sender::seal_sbt3(stranger, 1, 1, sender::pointer_record(0, 0, 1, 0)));
  ASSERT_TRUE(verified.has_value());
  EXPECT_EQ(verified->owner_token, "stranger-token");
}

TEST_F(FastLaneDatagramTest, ExpiredSessionIsRejected) {
  const auto d = seal(kGcm, 2, 1, sender::pointer_record(1, 1, 1, 0));
  EXPECT_FALSE(verify_fast_lane_datagram(table, d, now + 1800s).has_value());
  EXPECT_EQ(table.size(), 0u);
}

TEST_F(FastLaneDatagramTest, SameDatagramIsAcceptedOnce) {
  for (const auto suite : {kGcm, kCbc}) {
    const auto d = seal(suite, 2, ++counter, sender::pointer_record(1, 1, 1, 0));
    EXPECT_TRUE(accepts(d));
    EXPECT_FALSE(accepts(d));
  }
}

TEST(ReplayWindow, Sequences) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint64_t, bool>> steps;
  };
  const std::vector<Case> cases = {
      {"first counter 0 once", {{0, true}, {0, false}, {1, true}}},
      {"late arrivals within 64", {{100, true}, {99, true}, {37, true}, {36, false}, {101, true}, {37, false}}},
      {"a jump forgets the past", {{5, true}, {1000, true}, {999, true}, {5, false}, {999, false}}},
      {"exactly 64 behind is too old", {{64, true}, {0, false}, {1, true}}},
      {"shift by 63 keeps the bit", {{10, true}, {73, true}, {10, false}, {11, true}}},
      {"top of the range", {{UINT64_MAX, true}, {UINT64_MAX, false}, {UINT64_MAX - 63, true}, {0, false}}},
  };
  for (const auto& c : cases) {
    ReplayWindow window;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const auto before = window;
      const bool accepted = slide_replay_window(window, c.steps[i].first);
      EXPECT_EQ(accepted, c.steps[i].second) << c.name << " step " << i;
      if (!accepted) {
        EXPECT_TRUE(window.highest == before.highest && window.seen == before.seen) << c.name;
      }
    }
  }
}

TEST_F(FastLaneDatagramTest, ReplayWindowEndToEnd) {
  const auto rec = sender::pointer_record(1, 1, 1, 0);
  for (const auto& [c, expected] : std::vector<std::pair<std::uint64_t, bool>>{
           {100, true}, {99, true}, {37, true}, {36, false}, {101, true}, {99, false}}) {
    EXPECT_EQ(accepts(seal(kGcm, 2, c, rec)), expected) << c;
  }
}

TEST_F(FastLaneDatagramTest, KindClassesCountIndependently) {
  const auto rec = sender::pointer_record(0.5f, 0.5f, 1, 0);
  EXPECT_TRUE(accepts(seal(kGcm, 1, 7, rec)));
  EXPECT_TRUE(accepts(seal(kGcm, 8, 7, sender::gamepad_record(0, 0, 0, 0, 0, 0, 0))));
  EXPECT_TRUE(accepts(seal(kGcm, 9, 7, rec)));
  // Same class, other kind or suite: the counter is spent.
  EXPECT_FALSE(accepts(seal(kGcm, 3, 7, rec)));
  EXPECT_FALSE(accepts(seal(kCbc, 2, 7, rec)));
  EXPECT_FALSE(accepts(seal(kCbc, 8, 7, sender::gamepad_record(0, 0, 0, 0, 0, 0, 0))));
}

TEST_F(FastLaneDatagramTest, Sbt4AlteredMacOrBadPaddingIsRejectedWithoutSpendingTheCounter) {
  const auto rec = sender::pointer_record(2, 3, 1, 0);
  auto bad_mac = seal(kCbc, 2, 50, rec);
  bad_mac[61] ^= 0x80;
  EXPECT_FALSE(accepts(bad_mac));
  // Right MAC over wrong padding bytes: 0, more than 16, and one of the run not matching.
  for (const std::uint8_t padding : {0x00, 0x11, 0x05, 0x07}) {
    EXPECT_FALSE(accepts(sender::seal_sbt4(session, 2, 50, rec, padding))) << int(padding);
  }
  // Valid padding around a record of the wrong size.
  EXPECT_FALSE(accepts(sender::seal_sbt4(session, 2, 50, sender::Record(11, 0))));
  EXPECT_FALSE(accepts(sender::seal_sbt4(session, 8, 50, sender::Record(10, 0))));
  EXPECT_TRUE(accepts(seal(kCbc, 2, 50, rec)));
}

TEST_F(FastLaneDatagramTest, OutOfRangeRecordSpendsTheCounterWithoutAnAnswer) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(accepts(seal(kGcm, 2, 60, sender::pointer_record(nan, 0, 1, 0))));
  EXPECT_FALSE(accepts(seal(kGcm, 2, 60, sender::pointer_record(1, 1, 1, 0))));
  EXPECT_FALSE(accepts(seal(kGcm, 2, 61, sender::pointer_record(0, 10000.5f, 1, 0))));
  EXPECT_FALSE(accepts(seal(kGcm, 2, 61, sender::pointer_record(1, 1, 1, 0))));
  EXPECT_TRUE(accepts(seal(kGcm, 2, 62, sender::pointer_record(1, 1, 1, 0))));
}

TEST_F(FastLaneDatagramTest, TrackpadRecords) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::uint8_t kind;
    sender::Record record;
    nlohmann::json expected;  // null: rejected
  };
  const std::vector<Case> cases = {
      {1,
       sender::pointer_record(0, 0, 0, 0),
       {{"type", "trackpad.event"}, {"event", "contact"}, {"active", false}, {"fingers", 0}, {"dx", 0.0}, {"dy", 0.0}}},
      {2,
       sender::pointer_record(-10000, 10000, 3, 0),
       {{"type", "trackpad.event"},
        {"event", "move"},
        {"dx", -10000.0},
        {"dy", 10000.0},
        {"fingers", 3},
        {"natural", nullptr}}},
      {3,
       sender::pointer_record(1, -2, 2, 1),
       {{"type", "trackpad.event"}, {"event", "scroll"}, {"dx", 1.0}, {"dy", -2.0}, {"fingers", 2}, {"natural", true}}},
      {3,
       sender::pointer_record(1, -2, 2, 2),
       {{"type", "trackpad.event"},
        {"event", "scroll"},
        {"dx", 1.0},
        {"dy", -2.0},
        {"fingers", 2},
        {"natural", false}}},
      {3,
       sender::pointer_record(1, -2, 2, 0),
       {{"type", "trackpad.event"},
        {"event", "scroll"},
        {"dx", 1.0},
        {"dy", -2.0},
        {"fingers", 2},
        {"natural", nullptr}}},
      {7,
       sender::pointer_record(-0.5f, 0, 0, 0),
       {{"type", "trackpad.event"}, {"event", "system_gesture"}, {"gesture", "space_left"}}},
      {7,
       sender::pointer_record(0, 0, 0, 0),
       {{"type", "trackpad.event"}, {"event", "system_gesture"}, {"gesture", "space_right"}}},
      {7,
       sender::pointer_record(-0.0f, 0, 0, 0),
       {{"type", "trackpad.event"}, {"event", "system_gesture"}, {"gesture", "space_right"}}},
      {2, sender::pointer_record(1, 1, 1, 1), nullptr},  // b only for scrolls
      {1, sender::pointer_record(1, 1, 1, 2), nullptr},
      {7, sender::pointer_record(1, 1, 1, 1), nullptr},
      {3, sender::pointer_record(1, 1, 1, 3), nullptr},
      {3, sender::pointer_record(inf, 1, 1, 0), nullptr},
      {1, sender::pointer_record(1, -10000.001f, 1, 0), nullptr},
      {7, sender::pointer_record(std::numeric_limits<float>::quiet_NaN(), 0, 0, 0), nullptr},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    for (const auto suite : {kGcm, kCbc}) {
      const std::uint64_t seq = counter + 1;
      nlohmann::json expected = cases[i].expected;
      if (!expected.is_null()) expected["seq"] = seq;
      EXPECT_EQ(message_of(suite, cases[i].kind, cases[i].record), expected) << "case " << i;
    }
  }
}

TEST_F(FastLaneDatagramTest, GamepadRecords) {
  const auto message = message_of(kGcm, 8, sender::gamepad_record(0x1001, -32768, 32767, 0, -16384, 255, 0));
  EXPECT_EQ(message, (nlohmann::json{{"type", "gamepad.state"},
                                     {"seq", counter},
                                     {"buttons", {"dpad_up", "a"}},
                                     {"leftX", -1.0},
                                     {"leftY", 1.0},
                                     {"rightX", 0.0},
                                     {"rightY", -0.5},
                                     {"leftTrigger", 1.0},
                                     {"rightTrigger", 0.0}}));
  EXPECT_EQ(message_of(kCbc, 8, sender::gamepad_record(0, 1, -1, 0, 0, 51, 0))["leftTrigger"], 0.2);
  EXPECT_EQ(gamepad_button_names(0), nlohmann::json::array());
  EXPECT_EQ(gamepad_button_names(0xFFFF),
            (nlohmann::json{"dpad_up", "dpad_down", "dpad_left", "dpad_right", "start", "back", "left_stick",
                            "right_stick", "left_bumper", "right_bumper", "guide", "reserved", "a", "b", "x", "y"}));
  EXPECT_EQ(gamepad_button_names(0x8020), (nlohmann::json{"back", "y"}));
}

TEST_F(FastLaneDatagramTest, TouchRecords) {
  const auto accepted = message_of(kGcm, 9, sender::pointer_record(1.0f, 0.0f, 255, 2));
  EXPECT_EQ(accepted, (nlohmann::json{{"type", "touch.input"},
                                      {"action", "up"},
                                      {"seq", counter},
                                      {"touches", {{{"id", 0}, {"x", 1.0}, {"y", 0.0}, {"pressure", 1.0}}}}}));
  for (const auto& [x, y, action] : std::vector<std::tuple<float, float, std::uint8_t>>{
           {1.01f, 0.5f, 0}, {0.5f, -0.01f, 1}, {0.5f, 0.5f, 4}, {std::numeric_limits<float>::quiet_NaN(), 0, 0}}) {
    EXPECT_TRUE(message_of(kGcm, 9, sender::pointer_record(x, y, 0, action)).is_null()) << x << " " << y;
  }
  EXPECT_EQ(message_of(kGcm, 9, sender::pointer_record(0, 1, 0, 3))["action"], "cancel");
}

TEST_F(FastLaneDatagramTest, AcknowledgementTagsAndFields) {
  struct Case {
    FastLaneSuite suite;
    std::uint8_t kind;
    const char* tag;
  };
  const auto pointer = sender::pointer_record(0.25f, 0.25f, 1, 0);
  const auto pad = sender::gamepad_record(0, 0, 0, 0, 0, 0, 0);
  for (const auto& c : std::vector<Case>{{kGcm, 1, "SBA3"},
                                         {kGcm, 7, "SBA3"},
                                         {kCbc, 3, "SBA4"},
                                         {kGcm, 8, "SBG3"},
                                         {kCbc, 8, "SBG4"},
                                         {kGcm, 9, "SBT5"}}) {
    const std::uint64_t seq = 0x0102030405060708ull + counter++;
    const auto verified = verify(seal(c.suite, c.kind, seq, c.kind == 8 ? pad : pointer));
    ASSERT_TRUE(verified.has_value()) << c.tag;
    EXPECT_EQ(std::string(verified->ack.begin(), verified->ack.begin() + 4), c.tag);
    EXPECT_EQ(verified->ack[4], 1);
    EXPECT_TRUE(std::equal(session.id.begin(), session.id.end(), verified->ack.begin() + 5));
    for (int i = 0; i < 8; ++i) EXPECT_EQ(verified->ack[21 + i], static_cast<std::uint8_t>(seq >> (8 * i)));
    // Deterministic, and bound to the session's keys.
    FastLaneSession* entry = table.find(session.id);
    EXPECT_EQ(build_fast_lane_ack(*entry, session.id, seq, c.kind, c.suite), verified->ack);
    auto other = sender::server_session(sender::fixed_sender_session(3), "x", "y", now);
    EXPECT_NE(build_fast_lane_ack(other, session.id, seq, c.kind, c.suite), verified->ack);
  }
  EXPECT_EQ(build_fast_lane_ack(*table.find(session.id), session.id, 1, 9, kCbc), std::nullopt);
}

TEST(FastLaneConstants, MasksAndLabels) {
  EXPECT_EQ(kSbt4AuthenticationLabel.size(), 28u);
  EXPECT_EQ(kSbt4EncryptionLabel.size(), 24u);
  EXPECT_EQ(kSbt4IvLabel.size(), 16u);
  const std::set<std::uint8_t> masks = {kTrackpadRequestMask, kGamepadRequestMask, kTouchRequestMask,
                                        kTrackpadAckMask,     kGamepadAckMask,     kTouchAckMask};
  EXPECT_EQ(masks.size(), 6u);
  EXPECT_NE(kSbt4TrackpadClass, kSbt4GamepadClass);
}

// Seed replay for the verifier, run under AddressSanitizer: a corpus of valid datagrams and
// near-misses, each mutated many times by a fixed-seed generator. No mutant may be accepted, and
// none may move a window: every seed is still accepted afterwards.
TEST_F(FastLaneDatagramTest, SeedReplayOfMutatedDatagrams) {
  std::vector<Datagram> seeds;
  std::uint64_t c = 1;
  for (const auto suite : {kGcm, kCbc}) {
    for (const std::uint8_t kind : {1, 2, 3, 7})
      seeds.push_back(seal(suite, kind, c++, sender::pointer_record(1, 2, 1, 0)));
    seeds.push_back(seal(suite, 8, c++, sender::gamepad_record(0x1001, -5, 5, 100, -100, 1, 2)));
  }
  seeds.push_back(seal(kGcm, 9, c++, sender::pointer_record(0.5f, 0.5f, 10, 1)));
  const std::vector<Datagram> near_misses = {
      Datagram(256, 0xFF),
      Datagram(62, 0),
      Datagram(46, 0),
      seal(kGcm, 2, c++, sender::pointer_record(std::numeric_limits<float>::quiet_NaN(), 0, 1, 0)),
      sender::seal_sbt4(session, 2, c++, sender::Record(15, 1)),
      sender::seal_sbt4(session, 2, c++, sender::Record(0)),
      sender::seal_sbt4(session, 2, c++, sender::pointer_record(1, 1, 1, 0), 0x00)};

  std::mt19937_64 random(0x5eed);
  auto below = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  const std::uint8_t interesting[] = {0, 1, 2, 3, 7, 8, 9, 10, 0x7F, 0x80, 0xFF, 'S', 'B', 'T', '3', '4'};
  auto mutate = [&](Datagram d) {
    const std::size_t steps = 1 + below(4);
    for (std::size_t s = 0; s < steps; ++s) {
      switch (below(8)) {
        case 0:
          if (!d.empty()) d[below(d.size())] ^= static_cast<std::uint8_t>(1u << below(8));
          break;
        case 1:
          if (!d.empty()) d[below(d.size())] = static_cast<std::uint8_t>(random());
          break;
        case 2:
          if (!d.empty()) d[below(std::min<std::size_t>(d.size(), 30))] = interesting[below(sizeof interesting)];
          break;
        case 3:
          d.resize(below(d.size() + 1));
          break;
        case 4:
          if (d.size() < 256)
            d.insert(d.begin() + static_cast<std::ptrdiff_t>(below(d.size() + 1)), interesting[below(16)]);
          break;
        case 5:
          if (!d.empty()) d.erase(d.begin() + static_cast<std::ptrdiff_t>(below(d.size())));
          break;
        case 6: {  // splice the tail of another seed
          const auto& other = seeds[below(seeds.size())];
          const std::size_t at = below(std::min(d.size(), other.size()) + 1);
          d.resize(at);
          d.insert(d.end(), other.begin() + static_cast<std::ptrdiff_t>(at), other.end());
          break;
        }
        default:
          d.resize(std::min<std::size_t>(256, d.size() + 1 + below(8)), static_cast<std::uint8_t>(random()));
          break;
      }
    }
    return d;
  };

  std::vector<Datagram> corpus = seeds;
  corpus.insert(corpus.end(), near_misses.begin(), near_misses.end());
  std::size_t mutants = 0;
  for (const auto& seed : corpus) {
    for (int round = 0; round < 4000; ++round) {
      const Datagram mutant = mutate(seed);
      if (std::find(seeds.begin(), seeds.end(), mutant) != seeds.end()) continue;
      ++mutants;
      ASSERT_FALSE(accepts(mutant)) << "mutant of a seed accepted, round " << round;
    }
  }
  EXPECT_GT(mutants, 40000u);
  for (const auto& seed : seeds) EXPECT_TRUE(accepts(seed));
  for (const auto& miss : near_misses) EXPECT_FALSE(accepts(miss));
}

}  // namespace
}  // namespace korvanet::security
