#include "common/guarded.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace korvanet {
namespace {

TEST(Guarded, LockGivesTheValue) {
  Guarded<int> value("state", 3);
  {
    auto guard = value.lock();
    ASSERT_TRUE(guard);
    **guard += 1;
  }
  EXPECT_EQ(*value.with([](int& v) { return v; }), 4);
}

TEST(Guarded, AHolderLeavingByExceptionPoisonsTheLockWithItsName) {
  Guarded<int> value("trackpad activity", 0);
  try {
    auto guard = value.lock();
    **guard = 99;
    throw std::runtime_error("half-done change");
  } catch (const std::runtime_error&) {
  }
  auto again = value.lock();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "trackpad activity lock poisoned");
  EXPECT_EQ(value.with([](int&) {}).error(), "trackpad activity lock poisoned");
}

TEST(Guarded, AnExceptionCaughtInsideTheSectionDoesNotPoison) {
  Guarded<int> value("state", 0);
  {
    auto guard = value.lock();
    try {
      throw std::runtime_error("handled");
    } catch (const std::runtime_error&) {
    }
  }
  EXPECT_TRUE(value.lock());
}

TEST(Guarded, ASectionRunByWithPoisonsOnlyWhenItsExceptionLeavesIt) {
  Guarded<int> value("state", 0);
  EXPECT_TRUE(value.with([](int& v) {
    try {
      throw std::runtime_error("handled");
    } catch (const std::runtime_error&) {
    }
    v = 1;
  }));
  EXPECT_THROW(value.with([](int&) -> int { throw std::runtime_error("half-done change"); }), std::runtime_error);
  EXPECT_EQ(value.with([](int&) {}).error(), "state lock poisoned");
}

// A lock taken while another section unwinds (in a destructor) is not poisoned by that unwinding.
TEST(Guarded, ALockTakenDuringUnwindingIsNotPoisonedByIt) {
  Guarded<int> value("state", 0);
  struct TakesTheLock {
    Guarded<int>& value;
    ~TakesTheLock() {
      auto guard = value.lock();
      if (guard) **guard = 7;
    }
  };
  try {
    TakesTheLock taker{value};
    throw std::runtime_error("unwinding");
  } catch (const std::runtime_error&) {
  }
  auto guard = value.lock();
  ASSERT_TRUE(guard);
  EXPECT_EQ(**guard, 7);
}

#ifndef NDEBUG
TEST(GuardedDeathTest, LocksTakenAgainstTheOrderStopTheProcess) {
  Guarded<int> deck_store(lock_order::store_writer, "deck store");
  Guarded<int> paired_store(lock_order::store_writer, "paired device store");
  Guarded<int> state("state");
  Guarded<int> clients("trackpad client");
  Guarded<int> activity("trackpad activity");
  {
    // In order: a store writer, "state lock", then others (which may be held together).
    auto a = deck_store.lock_or_fatal();
    auto b = state.lock_or_fatal();
    auto c = clients.lock_or_fatal();
    auto d = activity.lock_or_fatal();
  }
  {
    auto later = paired_store.lock_or_fatal();  // released locks no longer count
  }
  const auto stops = [](auto& first, auto& second) {
    EXPECT_EXIT(
        {
          auto held = first.lock_or_fatal();
          auto taken = second.lock_or_fatal();
        },
        ::testing::ExitedWithCode(101), "lock order broken");
  };
  stops(clients, state);
  stops(state, deck_store);
  stops(deck_store, paired_store);
}
#endif

}  // namespace
}  // namespace korvanet
