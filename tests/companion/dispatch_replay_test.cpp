// Seed replay of the device message parser and every family handler: valid messages of each type,
// then deterministic corruptions of them (cuts, byte changes, inserted syntax, swapped value
// types), each dispatched over both transports. Run under the sanitizers, any memory or undefined
// behaviour fault fails the run; every answer must still be one JSON object with a "type".
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "async/runtime.hpp"
#include "companion/companion.hpp"
#include "deck/deck_state.hpp"
#include "hub/dispatcher.hpp"
#include "input/input_subsystem.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace korvanet::companion {
namespace {

using nlohmann::json;

// One message of each type with the members its handler reads, then one naming only the type.
std::vector<json> seed_messages() {
  std::vector<json> messages = {
      {{"type", "button.invoke"}, {"buttonId", "copy"}},
      {{"type", "button.invoke"}, {"buttonId", "mute"}},
      {{"type", "deck.page.select"}, {"pageId", "main"}},
      {{"type", "media.control"}, {"command", "volume_up"}},
      {{"type", "blackberry.media.get"}},
      {{"type", "clipboard.update"}, {"id", "abcdefgh"}, {"text", "hello"}, {"source", "ios"}},
      {{"type", "device.heartbeat"}, {"at", 1}},
      {{"type", "display.status"}},
      {{"type", "display.control"}, {"action", "start"}, {"width", 1000}, {"orientation", "landscape"}},
      {{"type", "display.control"}, {"action", "stop"}},
      {{"type", "display.usb.request"}},
      {{"type", "touch.input"}, {"touches", {{{"x", 1.5}, {"y", 2}}}}, {"seq", 3}},
      {{"type", "camera.status"}, {"active", true}, {"capture", {{"modes", json::array()}}}},
      {{"type", "camera.audio.status"}, {"sessionId", 4294967296.0}, {"error", "x"}},
      {{"type", "camera.audio.request"}, {"microphone", false}, {"speaker", true}},
      {{"type", "client.hello"}, {"token", "t"}, {"computerId", "c"}},
      {{"type", "computer.pointer"}, {"computerId", "c"}, {"dx", 1}},
      {{"type", "computer.route"}, {"targetId", "t"}, {"event", {{"type", "computer.key"}, {"computerId", "c"}}}},
      {{"type", "computer.layout"},
       {"computerId", "c"},
       {"computerName", "n"},
       {"layout", {{"computers", json::array()}}}},
      {{"type", "computer.displays.get"}, {"topology", {{"width", 1}, {"height", 1}, {"monitors", json::array()}}}},
      {{"type", "computer.control.takeover"}, {"computerId", "c"}},
      {{"type", "camera.status"},
       {"active", true},
       {"cameraPosition", "back"},
       {"cameraLensId", "wide"},
       {"sessionId", 1},
       {"diagnostics", {{"fps", 30}}},
       {"error", "x"}},
      {{"type", "trackpad.event"}, {"event", "move"}, {"dx", 1}, {"dy", 2}, {"seq", 1}, {"dt", 0.01}},
      {{"type", "trackpad.mode"}, {"active", true}},
      {{"type", "keyboard.event"}, {"event", "key"}, {"key", "a"}, {"text", "a"}, {"modifiers", {"shift"}}},
      {{"type", "gamepad.state"}, {"buttons", {{"a", true}}}, {"leftX", 0.5}, {"seq", 2}},
      {{"type", "gamepad.mode"}, {"active", true}},
      {{"type", "display.status"}, {"active", true}, {"sessionId", "s"}, {"state", "streaming"}, {"error", "e"}},
      {{"type", "display.control"}, {"action", "move"}, {"position", "left"}, {"mode", "extended"}},
      {{"type", "computer.peers"}, {"peers", json::array({{{"computerId", "p"}}})}},
      {{"type", "computer.key"}, {"computerId", "c"}, {"key", "a"}},
      {{"type", "computer.media"}, {"computerId", "c"}, {"command", "play"}},
  };
  for (auto type : server::kDeviceMessageTypes) messages.push_back({{"type", type}});
  return messages;
}

std::vector<std::string> seeds() {
  std::vector<std::string> out;
  for (const auto& m : seed_messages()) out.push_back(m.dump());
  return out;
}

// A small deterministic generator, so every run replays the same inputs.
struct Mutator {
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  std::uint64_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
  std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(next() % n); }

  std::string mutate(const std::string& seed) {
    static const std::vector<std::string> fragments = {"{",
                                                       "}",
                                                       "[",
                                                       "]",
                                                       "\"",
                                                       ",",
                                                       ":",
                                                       "\\u0000",
                                                       "\\ud800",
                                                       "1e999999",
                                                       "-0",
                                                       "null",
                                                       "true",
                                                       "18446744073709551616",
                                                       "\xff",
                                                       "\xc3",
                                                       std::string(1, '\0'),
                                                       std::string(600, '['),
                                                       "\"type\":\"button.invoke\""};
    std::string text = seed;
    switch (below(6)) {
      case 0:
        text.resize(below(text.size() + 1));
        break;
      case 1:
        for (std::size_t i = 0, n = 1 + below(4); i < n && !text.empty(); ++i) {
          text[below(text.size())] = static_cast<char>(next() & 0xff);
        }
        break;
      case 2:
        text.insert(below(text.size() + 1), fragments[below(fragments.size())]);
        break;
      case 3:
        if (!text.empty()) text.erase(below(text.size()), 1 + below(8));
        break;
      default: {
        // Every value of the object replaced by one of another JSON type.
        auto value = json::parse(seed);
        static const std::vector<json> others = {nullptr, 42, -1.5, "text", true, json::array({1}), json::object()};
        for (auto& [key, member] : value.items()) {
          if (key != "type" || below(4) == 0) member = others[below(others.size())];
        }
        text = value.dump();
        break;
      }
      case 5: {
        // A member nested around the limit of the JSON readers, or far past it.
        static const std::size_t levels[] = {127, 128, 129, 16384};
        const std::size_t n = levels[below(std::size(levels))];
        const std::string deep = below(2) ? std::string(n, '[') + std::string(n, ']') : std::string(n, '[');
        const auto open = text.find('{');
        text.insert(open == std::string::npos ? 0 : open + 1, "\"deep\":" + deep + ",");
      }
    }
    return text;
  }
};

class DispatchReplay : public ::testing::Test {
 protected:
  void SetUp() override {
    companion.app.dispatcher = build_dispatcher();
    ASSERT_TRUE(deck::install_deck(companion.app, dir.path()));
    ASSERT_TRUE(input::install_input(companion.app));
    auto& s = *companion.app.state->lock_or_fatal();
    s.paired_devices["phone"] = security::Device{"p", "Phone", "ios", "t", {}, {}, {}};
    s.paired_devices["link"] = security::Device{"c", "Study", "computer", "t", {}, {}, {}};
  }

  korvanet::testing::TempDir dir;
  korvanet::testing::ScopedEnv config_env{"KORVANET_CONFIG_DIR", dir.path().string()};
  server::Runtime runtime;
  server::CompanionState companion = server::build_companion_state({dir.path()}).value();
  BroadcastReceiver<std::string> rx = companion.app.device_broadcast.subscribe();
};

TEST_F(DispatchReplay, CorruptedMessagesAreAnsweredOrDroppedCleanly) {
  Mutator mutator;
  std::size_t answers = 0;
  const auto all = seeds();
  for (std::size_t round = 0; round < 40; ++round) {
    for (const auto& seed : all) {
      const std::string text = round == 0 ? seed : mutator.mutate(seed);
      for (const char* token : {"phone", "link"}) {
        boost::asio::co_spawn(runtime.io(), server::handle_device_message({companion.app, token, text, round % 2 == 1}),
                              boost::asio::use_future)
            .get();
      }
      for (auto item = rx.try_recv(); item.has_value(); item = rx.try_recv()) {
        const auto answer = json::parse(item.value, nullptr, false);
        ASSERT_TRUE(answer.is_object()) << item.value;
        ASSERT_TRUE(answer.contains("type")) << item.value;
        ++answers;
      }
    }
  }
  EXPECT_GT(answers, 0u);
}

// Each member of each seed, "type" included, nested 60,000 deep (a message that once took the
// desktop down by the recursion of copying it): every one is refused unread, with the answer to a
// text that is not JSON, over both transports.
TEST_F(DispatchReplay, EveryMemberNestedTooDeepIsAnsweredAsUnreadable) {
  const std::string deep = std::string(60000, '[') + std::string(60000, ']');
  std::size_t messages = 0;
  for (const auto& seed : seed_messages()) {
    for (const auto& [key, value] : seed.items()) {
      json shallow = seed;
      shallow[key] = 0;  // a placeholder of known text, replaced below
      std::string text = shallow.dump();
      const std::string placeholder = json(key).dump() + ":0";
      text.replace(text.find(placeholder), placeholder.size(), json(key).dump() + ":" + deep);
      for (bool cable : {false, true}) {
        for (const char* token : {"phone", "link"}) {
          boost::asio::co_spawn(runtime.io(), server::handle_device_message({companion.app, token, text, cable}),
                                boost::asio::use_future)
              .get();
          std::vector<json> answers;
          for (auto item = rx.try_recv(); item.has_value(); item = rx.try_recv())
            answers.push_back(json::parse(item.value));
          ASSERT_EQ(answers.size(), 1u) << seed.dump() << " with " << key;
          EXPECT_EQ(answers[0].at("code"), "bad_message") << seed.dump() << " with " << key;
          ++messages;
        }
      }
    }
  }
  EXPECT_GT(messages, 4 * server::kDeviceMessageTypes.size());
}

}  // namespace
}  // namespace korvanet::companion
