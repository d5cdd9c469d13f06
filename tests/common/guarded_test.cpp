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

// The stamp moves on with every release that could have changed the value, and only then.
TEST(Guarded, TheStampMovesOnOnlyAfterAHolderThatCouldChangeTheValue) {
  Guarded<int> value("state", 5);
  struct Case {
    const char* access;
    void (*run)(Guarded<int>&);
    bool moves;
  };
  const Case cases[] = {
      {"guard", [](Guarded<int>& v) { (void)v.lock(); }, true},
      {"with, not changing", [](Guarded<int>& v) { (void)v.with([](int&) {}); }, true},
      {"with, changing", [](Guarded<int>& v) { (void)v.with([](int& i) { ++i; }); }, true},
      {"lock_or_fatal", [](Guarded<int>& v) { (void)v.lock_or_fatal(); }, true},
      {"read", [](Guarded<int>& v) { (void)v.read([](const int&) {}); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.access);
    const auto before = value.stamp();
    c.run(value);
    EXPECT_EQ(value.stamp() == before, !c.moves);
    EXPECT_EQ(value.stamp().owner, before.owner);
  }
}

TEST(Guarded, AReadSeesTheValueWithTheStampItWasLetGoWith) {
  Guarded<int> value("state", 1);
  (void)value.with([](int& v) { v = 2; });
  const auto after_write = value.stamp();
  GuardedStamp inside;
  EXPECT_EQ(*value.read([&](const int& v) {
    inside = value.stamp();
    return v;
  }),
            2);
  EXPECT_EQ(inside, after_write);
  // Values never share an owner, so a stamp kept for one never matches another.
  Guarded<int> other("state", 2);
  EXPECT_NE(other.stamp().owner, value.stamp().owner);
  EXPECT_NE(other.stamp().owner, 0u);
}

TEST(Guarded, AReadFailsOnAPoisonedLockAndItsOwnExceptionDoesNotPoison) {
  Guarded<int> value("trackpad activity", 0);
  EXPECT_THROW(value.read([](const int&) -> int { throw std::runtime_error("reader failed"); }), std::runtime_error);
  EXPECT_TRUE(value.read([](const int&) {}));
  const auto before = value.stamp();
  EXPECT_THROW(value.with([](int&) -> int { throw std::runtime_error("half-done change"); }), std::runtime_error);
  // The poisoning release moves the stamp, so a reader that kept the old one comes back to the lock.
  EXPECT_NE(value.stamp(), before);
  EXPECT_EQ(value.read([](const int&) {}).error(), "trackpad activity lock poisoned");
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
