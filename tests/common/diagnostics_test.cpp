#include "common/diagnostics.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <thread>

namespace korvanet {
namespace {

class FatalHandlers : public ::testing::Test {
 protected:
  // The child re-runs the test alone, so threads of other tests never share its fork.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(FatalHandlers, AnUncaughtExceptionIsOneLineAndExitCode101) {
  EXPECT_EXIT(
      {
        install_fatal_handlers();
        std::thread([] { throw std::runtime_error("disk on fire"); }).join();
      },
      ::testing::ExitedWithCode(101), ::testing::MatchesRegex("uncaught exception: disk on fire \\([^\n]*\\)\n"));
  EXPECT_EXIT(
      {
        install_fatal_handlers();
        std::thread([] { throw 7; }).join();
      },
      ::testing::ExitedWithCode(101), ::testing::MatchesRegex("uncaught exception: unknown exception \\([^\n]*\\)\n"));
}

TEST_F(FatalHandlers, AFailedAllocationIsOneLineAndExitCode101) {
  EXPECT_EXIT(
      {
        install_fatal_handlers();
        // What operator new calls when the system refuses memory.
        std::get_new_handler()();
      },
      ::testing::ExitedWithCode(101), ::testing::MatchesRegex("memory allocation failed \\([^\n]*\\)\n"));
}

TEST(ExceptionText, WhatOrUnknown) {
  EXPECT_EQ(exception_text(std::make_exception_ptr(std::runtime_error("bad state"))), "bad state");
  EXPECT_EQ(exception_text(std::make_exception_ptr(42)), "unknown exception");
}

}  // namespace
}  // namespace korvanet
