#include "input/trackpad_datagram.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "sbt2_builder.hpp"

namespace korvanet::input {
namespace {

using korvanet::testing::bytes_of;
using korvanet::testing::sbt2;
using korvanet::testing::Sbt2Fields;
using nlohmann::json;

TEST(Sbt2Datagram, AMoveOfTwentyEightBytesDecodesExactly) {
  const auto bytes = sbt2({.kind = 2, .seq = 7, .dx = 1.5f, .dy = -2.25f, .token = "abc"});
  ASSERT_EQ(bytes.size(), 28u);
  const auto decoded = decode_trackpad_datagram(bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->token, "abc");
  EXPECT_EQ(decoded->message, json::parse(R"({"type":"trackpad.event","event":"move","dx":1.5,"dy":-2.25,"seq":7})"));
  EXPECT_TRUE(decoded->message.at("seq").is_number_unsigned());
}

TEST(Sbt2Datagram, EachKindBuildsItsMessage) {
  struct Case {
    Sbt2Fields fields;
    const char* message;
  };
  const Case cases[] = {
      {{.kind = 1, .seq = 3, .dx = 0.5f, .dy = 2, .count = 1}, R"({"type":"trackpad.event","event":"contact",
        "active":true,"fingers":1,"dx":0.5,"dy":2.0,"seq":3})"},
      {{.kind = 1, .seq = 3, .count = 2}, R"({"type":"trackpad.event","event":"contact","active":false,
        "fingers":2,"dx":0.0,"dy":0.0,"seq":3})"},
      {{.kind = 1, .seq = 3, .count = 0}, R"({"type":"trackpad.event","event":"contact","active":false,
        "fingers":0,"dx":0.0,"dy":0.0,"seq":3})"},
      {{.kind = 3, .seq = 4, .dx = 0, .dy = 1, .choice = 0},
       R"({"type":"trackpad.event","event":"scroll","dx":0.0,"dy":1.0,"natural":null,"seq":4})"},
      {{.kind = 3, .seq = 4, .dy = 1, .choice = 1},
       R"({"type":"trackpad.event","event":"scroll","dx":0.0,"dy":1.0,"natural":true,"seq":4})"},
      {{.kind = 3, .seq = 4, .dy = 1, .choice = 2},
       R"({"type":"trackpad.event","event":"scroll","dx":0.0,"dy":1.0,"natural":false,"seq":4})"},
      {{.kind = 4, .seq = 5, .choice = 0}, R"({"type":"trackpad.event","event":"click","button":"left","seq":5})"},
      {{.kind = 4, .seq = 5, .choice = 1}, R"({"type":"trackpad.event","event":"click","button":"left","seq":5})"},
      {{.kind = 4, .seq = 5, .choice = 2}, R"({"type":"trackpad.event","event":"click","button":"right","seq":5})"},
      {{.kind = 5, .seq = 9, .count = 3}, R"({"type":"trackpad.mode","active":true})"},
      {{.kind = 5, .seq = 9, .count = 0}, R"({"type":"trackpad.mode","active":false})"},
      {{.kind = 6, .seq = 6, .count = 4, .choice = 2},
       R"({"type":"trackpad.event","event":"button","button":"right","active":true,"seq":6})"},
      {{.kind = 6, .seq = 6, .count = 0, .choice = 0},
       R"({"type":"trackpad.event","event":"button","button":"left","active":false,"seq":6})"},
      {{.kind = 7, .seq = 8, .dx = 0}, R"({"type":"trackpad.event","event":"system_gesture","gesture":"space_right",
        "seq":8})"},
      {{.kind = 7, .seq = 8, .dx = -0.0f}, R"({"type":"trackpad.event","event":"system_gesture",
        "gesture":"space_right","seq":8})"},
      {{.kind = 7, .seq = 8, .dx = -0.5f}, R"({"type":"trackpad.event","event":"system_gesture",
        "gesture":"space_left","seq":8})"},
      {{.kind = 2, .seq = std::numeric_limits<std::uint64_t>::max(), .dx = 10000, .dy = -10000},
       R"({"type":"trackpad.event","event":"move","dx":10000.0,"dy":-10000.0,"seq":18446744073709551615})"},
  };
  for (const auto& c : cases) {
    const auto decoded = decode_sbt2_datagram(sbt2(c.fields));
    ASSERT_TRUE(decoded) << c.message;
    EXPECT_EQ(decoded->message, json::parse(c.message));
  }
}

// Every field of an event, for comparing the record with what the JSON message reads as.
std::string describe(const TrackpadEvent& event) {
  const auto opt = [](const auto& v) { return v ? std::to_string(*v) : std::string("-"); };
  return std::visit(
      [&](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, trackpad_event::Contact>) {
          return "contact " + std::to_string(e.active) + " " + opt(e.fingers) + " " + std::to_string(e.dx) + " " +
                 std::to_string(e.dy) + " " + opt(e.seq);
        } else if constexpr (std::is_same_v<E, trackpad_event::Move>) {
          return "move " + std::to_string(e.dx) + " " + std::to_string(e.dy) + " " + opt(e.dt) + " " +
                 e.profile.value_or("-") + " " + opt(e.seq);
        } else if constexpr (std::is_same_v<E, trackpad_event::Scroll>) {
          return "scroll " + std::to_string(e.dx) + " " + std::to_string(e.dy) + " " + opt(e.dt) + " " +
                 opt(e.natural) + " " + opt(e.seq);
        } else if constexpr (std::is_same_v<E, trackpad_event::Click>) {
          return "click " + std::to_string(static_cast<int>(e.button)) + " " + opt(e.seq);
        } else if constexpr (std::is_same_v<E, trackpad_event::Button>) {
          return "button " + std::to_string(static_cast<int>(e.button)) + " " + std::to_string(e.active) + " " +
                 opt(e.seq);
        } else if constexpr (std::is_same_v<E, trackpad_event::SystemGesture>) {
          return "gesture " + std::to_string(static_cast<int>(e.gesture)) + " " + opt(e.seq);
        } else {
          return "reset";
        }
      },
      event);
}

// The record the listener queues is the event its JSON message reads as, for every field of every kind.
TEST(Sbt2Datagram, TheRecordIsTheEventTheMessageReadsAs) {
  int checked = 0;
  for (std::uint8_t kind = 1; kind <= 7; ++kind) {
    for (std::uint8_t count : {0, 1, 2, 5}) {
      for (std::uint8_t choice : {0, 1, 2}) {
        for (float dx : {0.0f, -0.0f, -0.5f, 3.25f, 10000.0f}) {
          const auto bytes = sbt2({.kind = kind,
                                   .seq = 41u + kind,
                                   .dx = dx,
                                   .dy = -dx / 2,
                                   .count = count,
                                   .choice = choice,
                                   .token = "tok-" + std::to_string(kind)});
          const auto record = decode_sbt2_record(bytes);
          const auto decoded = decode_sbt2_datagram(bytes);
          ASSERT_TRUE(record);
          ASSERT_TRUE(decoded);
          EXPECT_EQ(record->token, decoded->token);
          if (decoded->message.at("type") == "trackpad.mode") {
            EXPECT_EQ(record->mode, decoded->message.at("active").get<bool>());
          } else {
            EXPECT_FALSE(record->mode);
            const auto event = read_trackpad_event(decoded->message);
            ASSERT_TRUE(event) << event.error();
            EXPECT_EQ(describe(record->event), describe(*event)) << decoded->message;
          }
          ++checked;
        }
      }
    }
  }
  EXPECT_EQ(checked, 7 * 4 * 3 * 5);
}

TEST(Sbt2Datagram, MalformedDatagramsDecodeToNothing) {
  const float above = std::nextafter(10000.0f, 20000.0f);
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Sbt2Fields good{.kind = 2, .seq = 7, .dx = 1.5f, .dy = -2.25f, .token = "abc"};
  std::vector<std::vector<std::uint8_t>> refused;
  auto with = [&](auto change) {
    Sbt2Fields f = good;
    change(f);
    refused.push_back(sbt2(f));
  };
  with([](Sbt2Fields& f) { f.version = 2; });
  with([](Sbt2Fields& f) { f.version = 0; });
  with([](Sbt2Fields& f) { f.kind = 0; });
  with([](Sbt2Fields& f) { f.kind = 8; });
  with([](Sbt2Fields& f) { f.count = 6; });
  with([](Sbt2Fields& f) { f.choice = 3; });
  with([](Sbt2Fields& f) {
    f.token =
        "a\xff"
        "b";
  });
  with([](Sbt2Fields& f) { f.token = "\xc3"; });
  with([&](Sbt2Fields& f) { f.dx = above; });
  with([&](Sbt2Fields& f) { f.dy = -above; });
  // Deltas are checked for every kind, also those that do not use them.
  for (std::uint8_t kind = 1; kind <= 7; ++kind) {
    for (float bad : {inf, -inf, nan}) {
      with([&](Sbt2Fields& f) {
        f.kind = kind;
        f.dx = bad;
      });
      with([&](Sbt2Fields& f) {
        f.kind = kind;
        f.dy = bad;
      });
    }
  }
  auto longer = sbt2(good);
  longer.push_back('x');
  refused.push_back(longer);
  auto shorter = sbt2(good);
  shorter.pop_back();
  refused.push_back(shorter);
  auto no_token = sbt2(good);
  no_token.resize(25);
  no_token[24] = 0;
  refused.push_back(no_token);
  refused.push_back(std::vector<std::uint8_t>(no_token.begin(), no_token.begin() + 24));
  refused.push_back(bytes_of("SBT2"));
  refused.push_back({});

  for (std::size_t i = 0; i < refused.size(); ++i) {
    EXPECT_FALSE(decode_trackpad_datagram(refused[i])) << "case " << i;
    EXPECT_FALSE(decode_sbt2_record(refused[i])) << "case " << i;
  }
}

TEST(Sbt2Datagram, OnlyTheExactMagicTakesTheBinaryRoad) {
  auto other_magic = sbt2({.token = "abc"});
  other_magic[3] = '3';
  EXPECT_FALSE(decode_trackpad_datagram(other_magic));
  EXPECT_FALSE(decode_trackpad_datagram(bytes_of("SBT")));
}

TEST(JsonTrackpadDatagram, ValidObjectsAreAppliedWhole) {
  const std::string tokens[] = {"t", std::string(255, 'x')};
  for (const auto& token : tokens) {
    const json message = {{"type", "trackpad.event"}, {"token", token}, {"event", "move"}, {"dx", 3}, {"dy", -1.5}};
    const auto decoded = decode_trackpad_datagram(bytes_of(message.dump()));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->token, token);
    EXPECT_EQ(decoded->message, message);
  }
  const char* accepted[] = {
      R"({"type":"trackpad.mode","token":"t","active":false})",
      R"({"type":"trackpad.event","token":"t","event":"scroll","dx":0,"dy":1,"natural":true})",
      R"({"type":"trackpad.event","token":"t","event":"contact","dx":0,"dy":1})",
      R"({"type":"trackpad.event","token":"t","event":"click","button":"right"})",
      R"({"type":"trackpad.event","token":"t","event":"button","button":"left"})",
      R"({"type":"trackpad.event","token":"t","event":"system_gesture","gesture":"space_left"})",
      R"({"type":"trackpad.event","token":"t","event":"move","dx":-10000,"dy":10000.0,"seq":"anything"})",
  };
  for (const char* text : accepted) EXPECT_TRUE(decode_trackpad_datagram(bytes_of(text))) << text;
}

TEST(JsonTrackpadDatagram, RefusedObjectsDecodeToNothing) {
  const std::string long_token(256, 'x');
  const std::string refused[] = {
      R"({"type":"trackpad.event","token":"t","event":"scroll","dx":0,"dy":1,"natural":null})",
      R"({"type":"trackpad.event","token":"t","event":"reset"})",
      R"({"type":"trackpad.event","token":")" + long_token + R"(","event":"move","dx":1,"dy":1})",
      R"({"type":"trackpad.event","token":"","event":"move","dx":1,"dy":1})",
      R"({"type":"trackpad.event","token":5,"event":"move","dx":1,"dy":1})",
      R"({"type":"trackpad.event","event":"move","dx":1,"dy":1})",
      R"({"type":"gamepad.state","token":"t"})",
      R"({"token":"t","event":"move","dx":1,"dy":1})",
      R"({"type":"trackpad.mode","token":"t","active":"true"})",
      R"({"type":"trackpad.mode","token":"t"})",
      R"({"type":"trackpad.event","token":"t","event":"move","dx":10000.5,"dy":1})",
      R"({"type":"trackpad.event","token":"t","event":"move","dx":1e400,"dy":1})",
      R"({"type":"trackpad.event","token":"t","event":"move","dx":"1","dy":1})",
      R"({"type":"trackpad.event","token":"t","event":"move","dx":1})",
      R"({"type":"trackpad.event","token":"t","event":"click","button":"middle"})",
      R"({"type":"trackpad.event","token":"t","event":"system_gesture","gesture":"up"})",
      R"({"type":"trackpad.event","token":"t","event":7})",
      R"([{"type":"trackpad.mode","token":"t","active":true}])",
      R"({"type":"trackpad.mode","token":"t","active":true} x)",
      "{\"type\":\"trackpad.mode\",\"token\":\"\xff\",\"active\":true}",
      "",
      R"({"type":"trackpad.mode","token":"t","active":true,"x":)" + std::string(128, '[') + std::string(128, ']') + "}",
  };
  for (const auto& text : refused) EXPECT_FALSE(decode_trackpad_datagram(bytes_of(text))) << text;
}

}  // namespace
}  // namespace korvanet::input
