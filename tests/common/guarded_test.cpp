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

}  // namespace
}  // namespace korvanet
