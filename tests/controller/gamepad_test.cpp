// The virtual controller: state checks, report values, ownership, the mailbox and late activations.
#include "input/gamepad.hpp"

#include <gtest/gtest.h>

#include "controller/controller_support.hpp"
#include "input/input_release.hpp"
#include "platform/emulated/controller_model.hpp"

namespace korvanet::input {
namespace {

using testing::FakeBus;
using testing::JournalMark;

nlohmann::json state_message(nlohmann::json changes = nlohmann::json::object()) {
  nlohmann::json m = {{"type", "gamepad.state"},
                      {"buttons", nlohmann::json::array()},
                      {"leftX", 0},
                      {"leftY", 0},
                      {"rightX", 0},
                      {"rightY", 0},
                      {"leftTrigger", 0},
                      {"rightTrigger", 0}};
  for (auto& [key, value] : changes.items()) {
    if (value.is_null()) {
      m.erase(key);
    } else {
      m[key] = value;
    }
  }
  return m;
}

TEST(ControllerState, ChecksInOrderWithTheirTexts) {
  struct Case {
    nlohmann::json changes;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {{{"buttons", nullptr}}, "controller state is missing buttons"},
      {{{"buttons", "a"}}, "controller state is missing buttons"},
      {{{"buttons", {"a", "z"}}}, "controller state contains an unknown button"},
      {{{"buttons", {"A"}}}, "controller state contains an unknown button"},
      {{{"buttons", {1}}}, "controller state contains an unknown button"},
      {{{"buttons", {"a", "z"}}, {"leftX", 5}}, "controller state contains an unknown button"},
      {{{"rightY", nullptr}}, "controller state is missing rightY"},
      {{{"leftX", "0.5"}}, "controller state is missing leftX"},
      {{{"leftTrigger", -0.1}}, "controller leftTrigger is outside its valid range"},
      {{{"leftX", 1.5}}, "controller leftX is outside its valid range"},
      {{{"rightTrigger", 1.0000001}}, "controller rightTrigger is outside its valid range"},
      {{{"leftX", -1.5}, {"rightY", nullptr}}, "controller leftX is outside its valid range"},
      {{{"leftX", -1}, {"leftTrigger", 0}, {"rightTrigger", 1}}, ""},
      {{{"buttons", {"a", "a", "reserved", "guide"}}}, ""},
      {{{"seq", -3}}, ""},
      {{{"seq", 2.5}}, ""},
  };
  for (const auto& c : cases) {
    auto read = read_controller_state(state_message(c.changes));
    if (c.error.empty()) {
      EXPECT_TRUE(read) << c.changes.dump() << ": " << read.error();
    } else {
      ASSERT_FALSE(read) << c.changes.dump();
      EXPECT_EQ(read.error(), c.error) << c.changes.dump();
    }
  }
  EXPECT_FALSE(read_controller_state(state_message({{"seq", -3}}))->seq);
  EXPECT_FALSE(read_controller_state(state_message({{"seq", 2.5}}))->seq);
  EXPECT_EQ(read_controller_state(state_message({{"seq", 7}}))->seq, 7u);

  // NaN and infinities cannot be written in JSON text but can reach the check as values.
  auto nan = state_message();
  nan["rightX"] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(read_controller_state(nan).error(), "controller rightX is outside its valid range");
}

TEST(ControllerReport, ScalesAxesAndTriggers) {
  struct Case {
    double value;
    std::int16_t axis;
    std::uint8_t trigger;
  };
  const std::vector<Case> cases = {
      {1, 32767, 255}, {-1, -32768, 0}, {0.5, 16384, 128}, {-0.5, -16384, 0}, {0.002, 66, 1}, {0.001, 33, 0}, {0, 0, 0},
  };
  for (const auto& c : cases) {
    auto state = read_controller_state(state_message({{"leftX", c.value},
                                                      {"leftY", c.value},
                                                      {"rightX", c.value},
                                                      {"rightY", c.value},
                                                      {"leftTrigger", std::max(c.value, 0.0)},
                                                      {"rightTrigger", std::max(c.value, 0.0)}}));
    ASSERT_TRUE(state) << c.value;
    const auto report = controller_report(*state);
    EXPECT_EQ(report.thumb_lx, c.axis) << c.value;
    EXPECT_EQ(report.thumb_ry, c.axis) << c.value;
    EXPECT_EQ(report.left_trigger, c.trigger) << c.value;
    EXPECT_EQ(report.right_trigger, c.trigger) << c.value;
  }
  auto buttons = read_controller_state(
      state_message({{"buttons", {"dpad_up", "start", "left_bumper", "guide", "a", "y", "reserved", "a"}}}));
  EXPECT_EQ(controller_report(*buttons).buttons, 0x0001 | 0x0010 | 0x0100 | 0x0400 | 0x1000 | 0x8000);
}

class GamepadWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = start_gamepad_worker(bus_);
    ASSERT_TRUE(started) << started.error();
    owner_ = std::move(*started);
    worker_ = owner_->handle();
  }
  // The worker handles commands in order: an activation of the owner answers after all before it.
  void settle(const std::string& owner) { ASSERT_TRUE(activate_gamepad(worker_, owner)); }

  std::shared_ptr<FakeBus> bus_ = std::make_shared<FakeBus>();
  std::unique_ptr<GamepadWorker> owner_;
  GamepadHandle worker_;
};

TEST_F(GamepadWorkerTest, ARequesterThatGivesUpIsToldTheControllerDidNotBecomeReady) {
  bus_->control->hold_ready = true;
  auto late = activate_gamepad(worker_, "A", std::chrono::nanoseconds(0));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "virtual controller did not become ready");
  bus_->release();
  ASSERT_TRUE(activate_gamepad(worker_, "B"));  // A holds nothing, whenever its activation ran
}

TEST_F(GamepadWorkerTest, OneDeviceAtATimeOwnsTheController) {
  ASSERT_TRUE(activate_gamepad(worker_, "A"));
  auto second = activate_gamepad(worker_, "B");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "the virtual controller is already in use by another paired device");
  EXPECT_TRUE(activate_gamepad(worker_, "A"));  // the owner again: no replug
  EXPECT_EQ(bus_->events(), (std::vector<std::string>{"connect", "plug 045e:028e", "ready"}));

  // B's states are dropped; A's reach the bus.
  ASSERT_TRUE(apply_gamepad_state(worker_, state_message({{"leftX", 1}}), "B"));
  ASSERT_TRUE(apply_gamepad_state(worker_, state_message({{"buttons", {"b"}}}), "A"));
  settle("A");
  ASSERT_EQ(bus_->reports().size(), 1u);
  EXPECT_EQ(bus_->reports()[0].buttons, 0x2000);

  // A lets go: a neutral report, unplugged; B can take it.
  release_gamepad_owner(worker_, "B");  // not the owner: nothing happens
  release_gamepad_owner(worker_, "A");
  ASSERT_TRUE(activate_gamepad(worker_, "B"));
  EXPECT_EQ(bus_->events(), (std::vector<std::string>{"connect", "plug 045e:028e", "ready", "update", "update",
                                                      "unplug", "connect", "plug 045e:028e", "ready"}));
  EXPECT_EQ(bus_->reports().back(), platform::XusbReport{});
}

TEST_F(GamepadWorkerTest, BusFailuresLeaveNothingPlugged) {
  struct Case {
    std::optional<std::string> FakeBus::Control::*step;
    std::string error;
  };
  const std::vector<Case> cases = {
      {&FakeBus::Control::connect_error, "ViGEmBus is not installed or unavailable: no driver"},
      {&FakeBus::Control::plug_error, "could not attach virtual Xbox controller: no driver"},
      {&FakeBus::Control::ready_error, "virtual Xbox controller did not become ready: no driver"},
  };
  for (const auto& c : cases) {
    (*bus_->control).*c.step = "no driver";
    auto activated = activate_gamepad(worker_, "A");
    (*bus_->control).*c.step = std::nullopt;
    ASSERT_FALSE(activated);
    EXPECT_EQ(activated.error(), c.error);
    // Unowned: another device gets it at once, then lets it go again.
    ASSERT_TRUE(activate_gamepad(worker_, "B")) << c.error;
    release_gamepad_owner(worker_, "B");
  }
}

TEST_F(GamepadWorkerTest, AnActivationThatCompletesAfterTheWaitIsUndone) {
  bus_->control->hold_ready = true;
  auto reply = request_gamepad_activation(worker_, "A");
  ASSERT_TRUE(reply);
  ASSERT_TRUE(bus_->wait_blocked());                       // the worker waits for readiness
  EXPECT_FALSE(reply->wait(std::chrono::nanoseconds(0)));  // the requester gives up first
  bus_->release();

  // A was told it failed, so it must not hold the controller: B gets it, and A's states are dropped.
  ASSERT_TRUE(activate_gamepad(worker_, "B"));
  ASSERT_TRUE(apply_gamepad_state(worker_, state_message({{"buttons", {"x"}}}), "A"));
  settle("B");
  EXPECT_EQ(bus_->events(), (std::vector<std::string>{"connect", "plug 045e:028e", "ready", "update", "unplug",
                                                      "connect", "plug 045e:028e", "ready"}));
}

TEST_F(GamepadWorkerTest, TheMailboxKeepsOnlyTheNewestState) {
  ASSERT_TRUE(activate_gamepad(worker_, "A"));
  bus_->control->hold_update = true;
  ASSERT_TRUE(apply_gamepad_state(worker_, state_message({{"seq", 1}}), "A"));
  ASSERT_TRUE(bus_->wait_blocked());
  for (int seq = 2; seq <= 11; ++seq) {
    ASSERT_TRUE(apply_gamepad_state(worker_, state_message({{"seq", seq}, {"leftTrigger", seq / 20.0}}), "A"));
  }
  // Not newer than the pending one: dropped in the mailbox.
  ASSERT_TRUE(apply_gamepad_state(worker_, state_message({{"seq", 5}, {"leftTrigger", 1}}), "A"));
  bus_->release();
  settle("A");
  const auto reports = bus_->reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1].left_trigger, 140);  // seq 11: 0.55 of 255

  // Older than the applied seq 11: dropped by the worker; without "seq": applied, 11 stays the last.
  ASSERT_TRUE(apply_gamepad_state(worker_, state_message({{"seq", 10}}), "A"));
  settle("A");
  ASSERT_TRUE(apply_gamepad_state(worker_, state_message({{"buttons", {"y"}}}), "A"));
  settle("A");
  ASSERT_TRUE(apply_gamepad_state(worker_, state_message({{"seq", 11}, {"buttons", {"a"}}}), "A"));
  settle("A");
  ASSERT_EQ(bus_->reports().size(), 3u);
  EXPECT_EQ(bus_->reports()[2].buttons, 0x8000);
}

TEST_F(GamepadWorkerTest, TheShareButtonTapsPrintScreenOncePerPress) {
  const JournalMark mark;
  ASSERT_TRUE(activate_gamepad(worker_, "A"));
  for (const auto& buttons : std::vector<nlohmann::json>{
           {"reserved"}, {"reserved", "a"}, {"reserved"}, nlohmann::json::array(), {"reserved"}}) {
    ASSERT_TRUE(apply_gamepad_state(worker_, state_message({{"buttons", buttons}}), "A"));
    settle("A");
  }
  EXPECT_EQ(testing::key_texts(mark.lines("key_input")),
            (std::vector<std::string>{"0x2C down", "0x2C up", "0x2C down", "0x2C up"}));
  EXPECT_EQ(bus_->reports().size(), 5u);
}

TEST(EmulatedControllerBus, StatesBecomeReportsInTheJournal) {
  auto started = start_gamepad_worker();
  ASSERT_TRUE(started) << started.error();
  const GamepadHandle* worker = &(*started)->handle();
  const JournalMark mark;
  ASSERT_TRUE(activate_gamepad(*worker, "phone"));
  struct Case {
    nlohmann::json changes;
    nlohmann::json report;  // the journalled fields
  };
  const std::vector<Case> cases = {
      {{{"buttons", {"a", "dpad_left"}}, {"leftX", 1}, {"leftY", -1}, {"rightTrigger", 0.5}},
       {{"buttons", 0x1004}, {"thumbLX", 32767}, {"thumbLY", -32768}, {"rightTrigger", 128}, {"leftTrigger", 0}}},
      {{{"rightX", 0.5}, {"rightY", -0.5}, {"leftTrigger", 0.002}},
       {{"buttons", 0}, {"thumbRX", 16384}, {"thumbRY", -16384}, {"leftTrigger", 1}, {"rightTrigger", 0}}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(apply_gamepad_state(*worker, state_message(c.changes), "phone"));
    ASSERT_TRUE(activate_gamepad(*worker, "phone"));
  }
  release_gamepad_owner(*worker, "phone");
  const auto unplugged = mark.await_lines("controller_unplugged", 1);
  ASSERT_EQ(unplugged.size(), 1u);

  const auto plugged = mark.lines("controller_plugged");
  ASSERT_EQ(plugged.size(), 1u);
  EXPECT_EQ(plugged[0]["vendorId"], 0x045E);
  EXPECT_EQ(plugged[0]["productId"], 0x028E);
  const auto reports = mark.lines("controller_report");
  ASSERT_EQ(reports.size(), cases.size() + 1);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    for (auto& [key, value] : cases[i].report.items()) EXPECT_EQ(reports[i][key], value) << i << " " << key;
  }
  EXPECT_EQ(reports.back()["buttons"], 0);  // neutral before unplugging
  EXPECT_EQ(reports.back()["thumbLX"], 0);
  EXPECT_EQ(unplugged[0]["serial"], plugged[0]["serial"]);
  for (const auto& c : platform::emulated::plugged_controllers()) EXPECT_NE(c.serial, plugged[0]["serial"]);
}

}  // namespace
}  // namespace korvanet::input
