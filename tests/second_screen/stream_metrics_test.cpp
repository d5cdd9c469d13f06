#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/files.hpp"
#include "second_screen/stream_metrics.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace korvanet::second_screen {
namespace {

using korvanet::testing::ScopedEnv;
using korvanet::testing::TempDir;

class StreamMetrics : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedEnv tmp{"TMPDIR", dir.path().string()};
  std::filesystem::path log = dir.path() / "Korvanet-stream-metrics.log";

  std::string content() {
    auto bytes = platform::read_whole_file(log);
    return bytes ? std::string(bytes->begin(), bytes->end()) : "<none>";
  }
};

TEST_F(StreamMetrics, AppendsLinesWithALineFeed) {
  append_stream_metrics("Windows display 101: software H.264 started at 2388x1668 60 Hz");
  append_stream_metrics("Windows display 101: hardware H.264 unavailable: no adapter\nsecond line");
  EXPECT_EQ(content(),
            "Windows display 101: software H.264 started at 2388x1668 60 Hz\n"
            "Windows display 101: hardware H.264 unavailable: no adapter\nsecond line\n");
}

TEST_F(StreamMetrics, RestartsOnlyAboveTheLimit) {
  struct Case {
    std::uintmax_t size;
    bool restarted;
  };
  for (const Case c : {Case{999'999, false}, Case{1'000'000, false}, Case{1'000'001, true}}) {
    {
      std::ofstream out(log, std::ios::binary | std::ios::trunc);
      out << std::string(c.size, 'x');
    }
    append_stream_metrics("next");
    if (c.restarted) {
      EXPECT_EQ(content(), "next\n") << c.size;
    } else {
      EXPECT_EQ(std::filesystem::file_size(log), c.size + 5) << c.size;
    }
  }
}

TEST(StreamMetricsFailures, MissingOrBlockedTemporaryDirectoryIsSilent) {
  TempDir dir;
  korvanet::testing::write_text(dir.path() / "file", "");
  for (const auto& place : {dir.path() / "missing", dir.path() / "file"}) {
    ScopedEnv tmp{"TMPDIR", place.string()};
    append_stream_metrics("lost");
    EXPECT_FALSE(std::filesystem::exists(place / "Korvanet-stream-metrics.log"));
  }
}

}  // namespace
}  // namespace korvanet::second_screen
