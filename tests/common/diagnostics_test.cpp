#include "common/diagnostics.hpp"

#include "common/log_excerpt.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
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
      ::testing::ExitedWithCode(101), ::testing::MatchesRegex("uncaught exception: disk on fire\n"));
  EXPECT_EXIT(
      {
        install_fatal_handlers();
        std::thread([] { throw 7; }).join();
      },
      ::testing::ExitedWithCode(101), ::testing::MatchesRegex("uncaught exception: unknown exception\n"));
}

TEST_F(FatalHandlers, AFailedAllocationIsOneLineAndExitCode101) {
  EXPECT_EXIT(
      {
        install_fatal_handlers();
        // What operator new calls when the system refuses memory.
        std::get_new_handler()();
      },
      ::testing::ExitedWithCode(101), ::testing::MatchesRegex("memory allocation failed\n"));
}

TEST(ExceptionText, WhatOrUnknown) {
  EXPECT_EQ(exception_text(std::make_exception_ptr(std::runtime_error("bad state"))), "bad state");
  EXPECT_EQ(exception_text(std::make_exception_ptr(42)), "unknown exception");
}

}  // namespace
}  // namespace korvanet

namespace korvanet {
namespace {

TEST(LogExcerpt, ControlsAndBrokenTextAreShownAndLongTextIsCut) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string shown;
  };
  const Case cases[] = {
      {"asset a\n[sablecrest] forged", 100, "asset a\\n[sablecrest] forged"},
      {"a\r\tb\x1b[2Jc\x7f", 100, "a\\r\\tb\\x1b[2Jc\\x7f"},
      {"Léa 日本 🎹", 100, "Léa 日本 🎹"},  // UTF-8 as it is
      {"\xc2\x9b"
       "1m \xff\xc3",
       100, "\\xc2\\x9b1m \\xff\\xc3"},                                       // C1 control, stray bytes
      {"\xe0\x80\xaf \xed\xa0\x80", 100, "\\xe0\\x80\\xaf \\xed\\xa0\\x80"},  // overlong, surrogate
      {"C:\\Users\\x", 100, "C:\\Users\\x"},
      {std::string(10, '9'), 4, "9999... (6 more bytes)"},
      {"ab\ncd", 3, "ab... (3 more bytes)"},  // an escape is never cut in half
  };
  for (const auto& c : cases) EXPECT_EQ(log_excerpt(c.text, c.max), c.shown) << c.text;
}

TEST(LogExcerpt, LogLineWritesOneEscapedBoundedLine) {
  ::testing::internal::CaptureStderr();
  log_line("[asset] unknown asset id: x\n[sablecrest] forged " + std::string(1 << 20, 'y'));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  EXPECT_LT(err.size(), kMaxLogLineBytes + 64);
  EXPECT_TRUE(err.starts_with("[asset] unknown asset id: x\\n[sablecrest] forged yyy")) << err.substr(0, 80);
  EXPECT_TRUE(err.ends_with(" more bytes)\n"));
}

}  // namespace
}  // namespace korvanet
