// The keyboard and controller device messages as the dispatcher hands them over.
#include "input/controller_keyboard_messages.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "async/runtime.hpp"
#include "controller/controller_support.hpp"
#include "hub/dispatcher.hpp"
#include "hub/trackpad_activity.hpp"
#include "input/gamepad.hpp"
#include "input/remote_keyboard.hpp"
#include "support/input_handles.hpp"

namespace korvanet::input {
namespace {

class ControllerMessagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dispatcher = std::make_shared<server::Dispatcher>();
    install_controller_keyboard_message_handlers(*dispatcher);
    companion_.app().dispatcher = dispatcher;
    rx_.emplace(companion_.app().device_broadcast.subscribe());
  }

  std::vector<nlohmann::json> send(const std::string& token, const nlohmann::json& message) {
    boost::asio::co_spawn(runtime_.io(),
                          server::handle_device_message({companion_.app(), token, message.dump(), false}),
                          boost::asio::use_future)
        .get();
    std::vector<nlohmann::json> out;
    for (auto r = rx_->try_recv(); r.has_value(); r = rx_->try_recv()) out.push_back(nlohmann::json::parse(r.value));
    return out;
  }
  static nlohmann::json status(const std::string& token, bool active, bool available, nlohmann::json message) {
    return {{"type", "gamepad.status"},
            {"targetToken", token},
            {"active", active},
            {"available", available},
            {"message", std::move(message)}};
  }

  server::Runtime runtime_;
  testing::TestCompanion companion_{{{"phone", "ios"}, {"tablet", "android"}}};
  std::optional<BroadcastReceiver<std::string>> rx_;
};

TEST_F(ControllerMessagesTest, GamepadModeAnswersWithTheControllerStatus) {
  const nlohmann::json on = {{"type", "gamepad.mode"}, {"active", true}};
  EXPECT_EQ(send("phone", on), std::vector{status("phone", true, true, nullptr)});
  EXPECT_EQ(
      send("tablet", on),
      std::vector{status("tablet", false, false, "the virtual controller is already in use by another paired device")});
  // "active" that is not a JSON boolean counts as off: the phone lets go, the tablet can take it.
  EXPECT_EQ(send("phone", {{"type", "gamepad.mode"}, {"active", "true"}}),
            std::vector{status("phone", false, true, nullptr)});
  EXPECT_EQ(send("tablet", on), std::vector{status("tablet", true, true, nullptr)});
  EXPECT_EQ(send("tablet", {{"type", "gamepad.mode"}}), std::vector{status("tablet", false, true, nullptr)});
}

TEST_F(ControllerMessagesTest, AControllerThatCannotBeMadeReadyIsReportedUnavailable) {
  auto bus = std::make_shared<testing::FakeBus>();
  bus->control->connect_error = "driver missing";
  auto worker = start_gamepad_worker(bus);
  ASSERT_TRUE(worker);
  korvanet::testing::input_handles_of(companion_.app()).gamepad = (*worker)->handle();
  EXPECT_EQ(send("phone", {{"type", "gamepad.mode"}, {"active", true}}),
            std::vector{status("phone", false, false, "ViGEmBus is not installed or unavailable: driver missing")});
}

TEST_F(ControllerMessagesTest, InputMessagesAnswerNothingAndLogTheirFailures) {
  struct Case {
    nlohmann::json message;
    std::string log;
  };
  const std::vector<Case> cases = {
      {{{"type", "keyboard.event"}, {"event", "text"}, {"text", std::string(65, 'x')}},
       "[sablecrest] keyboard.event failed: keyboard text is empty or too long\n"},
      {{{"type", "keyboard.event"}, {"event", "press"}},
       "[sablecrest] keyboard.event failed: unsupported remote keyboard event\n"},
      {{{"type", "gamepad.state"}, {"buttons", {"z"}}},
       "[sablecrest] gamepad.state failed: controller state contains an unknown button\n"},
      {{{"type", "gamepad.state"},
        {"buttons", nlohmann::json::array()},
        {"leftX", 0},
        {"leftY", 0},
        {"rightX", 0},
        {"rightY", 0},
        {"leftTrigger", 0},
        {"rightTrigger", 0}},
       ""},  // not the owner: dropped silently
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    const auto replies = send("phone", c.message);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.log) << c.message.dump();
    EXPECT_TRUE(replies.empty()) << c.message.dump();
  }
}

TEST_F(ControllerMessagesTest, KeyboardEventsMarkTrackpadActivityAndReachTheKeyboard) {
  const testing::JournalMark mark;
  EXPECT_TRUE(send("phone", {{"type", "keyboard.event"}, {"event", "key"}, {"key", "q"}}).empty());
  EXPECT_EQ(testing::key_texts(mark.await_lines("key_input", 2)), (std::vector<std::string>{"0x51 down", "0x51 up"}));
  auto active = server::trackpad_recently_active(companion_.app());
  ASSERT_TRUE(active);
  EXPECT_TRUE(*active);
}

TEST_F(ControllerMessagesTest, AKeyboardEventReachesTheKeyboardWithoutTheDevicesToken) {
  auto [tx, rx] = make_queue<RemoteKeyboardCommand>(8);
  korvanet::testing::input_handles_of(companion_.app()).keyboard = tx;
  const std::vector<nlohmann::json> events = {
      {{"type", "keyboard.event"}, {"event", "key_down"}, {"key", "a"}},
      {{"type", "keyboard.event"}, {"event", "key_up"}, {"key", "a"}},
      {{"type", "keyboard.event"}, {"event", "text"}, {"text", "hi"}},
      {{"type", "keyboard.event"}, {"event", "reset"}},
  };
  for (const auto& message : events) {
    EXPECT_TRUE(send("phone", message).empty()) << message.dump();
    auto queued = rx.try_recv();
    ASSERT_TRUE(queued) << message.dump();
    EXPECT_EQ(queued->sender, "") << message.dump();
  }
}

}  // namespace
}  // namespace korvanet::input
