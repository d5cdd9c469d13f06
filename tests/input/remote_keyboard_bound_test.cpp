// The remote keyboard's queue bound: past it, an up passes only for a key that a queued or
// carried-out press still holds; an up of a key no one holds is load, and is dropped.
#include <gtest/gtest.h>

#include "input/input_release.hpp"
#include "input/remote_keyboard.hpp"

namespace korvanet::input::remote_keyboard_bound_tests {
namespace {

nlohmann::json key_event(const char* kind, const char* key) { return {{"event", kind}, {"key", key}}; }

TEST(RemoteKeyboardQueueBound, PastTheBoundOnlyUpsOfHeldKeysPass) {
  auto [tx, rx] = make_queue<RemoteKeyboardCommand>(1);
  ASSERT_TRUE(handle_remote_keyboard_event(tx, key_event("key_down", "a"), "phone"));
  ASSERT_FALSE(handle_remote_keyboard_event(tx, key_event("key_down", "s"), "pc"));  // full
  struct Case {
    const char* key;
    bool kept;
  };
  const Case cases[] = {
      {"b", false},  // never pressed
      {"a", true},   // pressed by the queued down
      {"a", false},  // released already
      {"s", false},  // its press was refused, so nothing holds it
  };
  for (const auto& c : cases) {
    auto queued = handle_remote_keyboard_event(tx, key_event("key_up", c.key), "phone");
    EXPECT_EQ(queued.has_value(), c.kept) << c.key;
    if (!c.kept) {
      EXPECT_EQ(queued.error(), "remote keyboard worker unavailable: too many queued events");
    }
  }
  std::size_t ups = 0;
  while (auto item = rx.try_recv()) {
    if (const auto* state = std::get_if<keyboard_command::KeyState>(&item->command); state && !state->down) ++ups;
  }
  EXPECT_EQ(ups, 1u);
}

TEST(RemoteKeyboardQueueBound, AResetOrASendersReleaseLeavesNothingHeldToPassTheBound) {
  struct Case {
    const char* name;
    nlohmann::json release;
    std::string sender;
  };
  const Case cases[] = {{"reset", {{"event", "reset"}}, "phone"}, {"the sender's release", nullptr, "phone"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = make_queue<RemoteKeyboardCommand>(1);
    ASSERT_TRUE(handle_remote_keyboard_event(tx, key_event("key_down", "a"), c.sender));
    if (c.release.is_null()) {
      release_remote_keys_of_device(tx, c.sender);
    } else {
      ASSERT_TRUE(handle_remote_keyboard_event(tx, c.release, c.sender));
    }
    EXPECT_FALSE(handle_remote_keyboard_event(tx, key_event("key_up", "a"), c.sender));
  }
}

// Each queue keeps its own account: a key held through one worker's queue does not open another's.
TEST(RemoteKeyboardQueueBound, EachQueueKeepsItsOwnHeldKeys) {
  auto [first, first_rx] = make_queue<RemoteKeyboardCommand>(1);
  auto [second, second_rx] = make_queue<RemoteKeyboardCommand>(1);
  ASSERT_TRUE(handle_remote_keyboard_event(first, key_event("key_down", "a"), "phone"));
  ASSERT_TRUE(handle_remote_keyboard_event(second, key_event("key_down", "b"), "phone"));
  EXPECT_FALSE(handle_remote_keyboard_event(second, key_event("key_up", "a"), "phone"));
  EXPECT_TRUE(handle_remote_keyboard_event(first, key_event("key_up", "a"), "phone"));
}

}  // namespace
}  // namespace korvanet::input::remote_keyboard_bound_tests
