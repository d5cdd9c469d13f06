// GPU capture over the emulated duplication of this program's X screen: opening and its GDI
// fallback, frames copied with the mapped row pitch, recovery after lost access (at least 50 ms
// between attempts, failing after 60) and the capture thread's end.
#include <gtest/gtest.h>

#include <thread>

#include "platform/display.hpp"
#include "second_screen/display_records.hpp"
#include "second_screen/windows_dxgi_capture.hpp"
#include "second_screen_gpu/gpu_screen.hpp"

namespace korvanet::second_screen {
namespace {

using namespace testing;

GdiCapture primary_capture(std::uint32_t width, std::uint32_t height) {
  auto record = enumerate_displays(kPrimaryDisplayId);
  EXPECT_TRUE(record);
  auto capture = create_gdi_capture(kPrimaryDisplayId, *record, width, height);
  EXPECT_TRUE(capture) << capture.error();
  return std::move(*capture);
}

Rgb at(std::span<const std::uint8_t> frame, int x, int y) {
  const std::size_t i = (std::size_t(y) * kPrimaryWidth + x) * 4;
  return {frame[i + 2], frame[i + 1], frame[i]};
}

class GpuCapture : public ::testing::Test {
 protected:
  GpuScreen& screen = gpu_screen();
  void SetUp() override {
    ASSERT_NE(screen.display, nullptr);
    screen.metrics(true);
    screen.take_journal("dxgi_duplicate");
  }
  void TearDown() override {
    screen.script(json::object());
    screen.paint_primary(0);
  }
  // Captures until a frame comes (the first acquisition always yields one).
  static std::span<const std::uint8_t> next_frame(DxgiCapture& capture) {
    for (int i = 0; i < 200; ++i) {
      auto got = capture_dxgi_frame(capture);
      EXPECT_TRUE(got) << got.error();
      if (!got) return {};
      if (*got) return **got;
    }
    ADD_FAILURE() << "no frame";
    return {};
  }
};

TEST_F(GpuCapture, OtherSizeOrNoDuplicationCapturesWithGdi) {
  struct Case {
    const char* name;
    std::uint32_t width, height;
    json duplication;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"mirror into a smaller stream", 320, 180, json(nullptr),
       "DXGI capture requires native size; monitor is 640x360, stream is 320x180"},
      {"duplication refused",
       kPrimaryWidth,
       kPrimaryHeight,
       {{"error", "0x887A0004"}},
       "DXGI duplication failed: The requested feature is not supported by the graphics device. (0x887A0004)"},
  };
  for (const auto& c : cases) {
    screen.script({{"duplication", c.duplication}});
    ::testing::internal::CaptureStderr();
    CaptureBackend backend = fallback_to_gdi_capture(primary_capture(c.width, c.height));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::holds_alternative<GdiCapture>(backend)) << c.name;
    EXPECT_NE(err.find("[korvanet-streamer] DXGI unavailable; using GDI capture: " + c.error + "\n"), std::string::npos)
        << err;
    GdiCapture gdi = take_back_gdi_capture(std::move(backend));
    release_gdi_capture(gdi);
  }
}

TEST_F(GpuCapture, CopiesRowsWithTheMappedPitch) {
  screen.script({{"duplication", {{"rowPadding", 100}}}});
  screen.paint_primary(40);
  ::testing::internal::CaptureStderr();
  auto capture = new_dxgi_capture(primary_capture(kPrimaryWidth, kPrimaryHeight));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(capture) << capture.error().second;
  EXPECT_NE(err.find("[korvanet-streamer] DXGI display 100 active: 640x360 at 60/1 Hz\n"), std::string::npos);
  EXPECT_EQ(screen.metrics(), std::vector<std::string>{"DXGI display 100 active: 640x360 at 60/1 Hz"});
  const auto frame = next_frame(*capture);
  ASSERT_EQ(frame.size(), std::size_t(kPrimaryWidth) * kPrimaryHeight * 4);
  for (const auto& [x, y] : {std::pair{0, 0}, {639, 0}, {0, 359}, {639, 359}, {321, 183}, {79, 59}, {80, 60}})
    EXPECT_EQ(at(frame, x, y), pattern(x, y, 40)) << x << "," << y;
  // An unchanged desktop with a still pointer gives time-outs, no frame.
  auto idle = capture_dxgi_frame(*capture);
  ASSERT_TRUE(idle);
  EXPECT_FALSE(*idle);
  EXPECT_GE(capture->timeouts, 1u);
  // Moving only the pointer yields a frame with the cursor recomposed.
  screen.pointer_at(200, 100);
  const auto moved = next_frame(*capture);
  EXPECT_FALSE(moved.empty());
  EXPECT_EQ(capture->accumulated, 1u);  // the pointer's frame adds nothing
  screen.pointer_at(kPrimaryWidth + 600, 500);
  GdiCapture gdi = take_back_gdi_capture(std::move(*capture));
  release_gdi_capture(gdi);
}

TEST_F(GpuCapture, IdleDesktopReportsTimeoutsEveryFiveSeconds) {
  auto capture = new_dxgi_capture(primary_capture(kPrimaryWidth, kPrimaryHeight));
  ASSERT_TRUE(capture) << capture.error().second;
  next_frame(*capture);
  screen.metrics(true);
  std::vector<std::string> lines;
  while (lines.empty()) {
    auto got = capture_dxgi_frame(*capture);
    ASSERT_TRUE(got) << got.error();
    EXPECT_FALSE(*got);  // nothing changed
    lines = screen.metrics();
  }
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  EXPECT_TRUE(line.starts_with("DXGI display 100: 0.2 acquired/s, ")) << line;
  EXPECT_TRUE(line.ends_with(" timeouts, 1 accumulated frames")) << line;
  EXPECT_EQ(capture->timeouts, 0u);  // a new window
  EXPECT_EQ(capture->acquired, 0u);
  GdiCapture gdi = take_back_gdi_capture(std::move(*capture));
  release_gdi_capture(gdi);
}

// Milliseconds between successive duplication requests.
std::vector<std::int64_t> request_gaps(const std::vector<json>& requests) {
  std::vector<std::int64_t> gaps;
  for (std::size_t i = 1; i < requests.size(); ++i)
    gaps.push_back(requests[i]["ms"].get<std::int64_t>() - requests[i - 1]["ms"].get<std::int64_t>());
  return gaps;
}

TEST_F(GpuCapture, LostAccessReopensAndRecovers) {
  screen.script({{"duplication", {{"accessLostAfter", 2}, {"failedReopens", 3}}}});
  auto capture = new_dxgi_capture(primary_capture(kPrimaryWidth, kPrimaryHeight));
  ASSERT_TRUE(capture) << capture.error().second;
  next_frame(*capture);
  screen.paint_primary(8);
  next_frame(*capture);
  screen.paint_primary(16);
  next_frame(*capture);  // access lost, three failed reopens, then the new duplication's frame
  EXPECT_EQ(capture->reopen_failures, 0u);
  const auto requests = screen.take_journal("dxgi_duplicate");
  ASSERT_EQ(requests.size(), 5u);  // the open, three failures, the recovery
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(requests[i]["result"], platform::dxgi::kNotCurrentlyAvailable);
  EXPECT_EQ(requests[4]["result"], 0);
  const auto gaps = request_gaps(requests);
  for (std::size_t i = 1; i < gaps.size(); ++i) EXPECT_GE(gaps[i], 50) << i;
  const auto lines = screen.metrics();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1],
            "DXGI display 100 reopening after Access to the desktop duplication was lost; it must be created again. "
            "(0x887A0026)");
  EXPECT_EQ(lines[2], "DXGI display 100 active: 640x360 at 60/1 Hz");
  EXPECT_EQ(lines[3], "DXGI display 100 recovered after a display topology change");
  GdiCapture gdi = take_back_gdi_capture(std::move(*capture));
  release_gdi_capture(gdi);
}

TEST_F(GpuCapture, ModeChangeEndsTheThreadAfter60FailedReopens) {
  GpuCaptureShared shared;
  shared.running = std::make_shared<std::atomic<bool>>(true);
  std::optional<GpuCaptureResult> result;
  std::thread thread([&] {
    result = run_gpu_capture_thread(shared, primary_capture(kPrimaryWidth, kPrimaryHeight), frame_interval(30));
  });
  const auto wait_for_frame = [&] {
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard lock(shared.slot->mutex);
        if (shared.slot->frame) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  ASSERT_TRUE(wait_for_frame());
  screen.take_journal("dxgi_duplicate");
  auto& displays = platform::displays();
  ASSERT_EQ(displays.change_display_settings("\\\\.\\DISPLAY1", platform::DisplayMode{0, 0, 800, 600}, 0),
            platform::kChangeSuccessful);
  thread.join();
  ASSERT_EQ(displays.change_display_settings("\\\\.\\DISPLAY1",
                                             platform::DisplayMode{0, 0, kPrimaryWidth, kPrimaryHeight}, 0),
            platform::kChangeSuccessful);
  ASSERT_TRUE(result);
  EXPECT_TRUE(shared.capture_done->load());
  EXPECT_TRUE(shared.running->load());  // left to the streamer
  ASSERT_TRUE(result->error);
  EXPECT_EQ(*result->error,
            "DXGI recovery failed after 60 attempts: DXGI capture requires native size; monitor is 800x600, stream is "
            "640x360");
  // Native-size failures come before any duplication request.
  EXPECT_TRUE(screen.take_journal("dxgi_duplicate").empty());
  EXPECT_TRUE(std::holds_alternative<DxgiCapture>(result->backend));
  GdiCapture gdi = take_back_gdi_capture(std::move(result->backend));
  release_gdi_capture(gdi);
}

TEST_F(GpuCapture, SixtyFailedReopensInARowEndCapture) {
  screen.script({{"duplication", {{"accessLostAfter", 1}, {"failedReopens", 1000}}}});
  auto capture = new_dxgi_capture(primary_capture(kPrimaryWidth, kPrimaryHeight));
  ASSERT_TRUE(capture) << capture.error().second;
  next_frame(*capture);
  std::optional<std::string> error;
  for (int i = 0; i < 2000 && !error; ++i) {
    auto got = capture_dxgi_frame(*capture);
    if (!got) error = got.error();
  }
  ASSERT_TRUE(error);
  EXPECT_EQ(*error,
            "DXGI recovery failed after 60 attempts: DXGI duplication failed: The desktop duplication resource is not "
            "currently available. (0x887A0022)");
  const auto requests = screen.take_journal("dxgi_duplicate");
  ASSERT_EQ(requests.size(), 61u);
  const auto gaps = request_gaps(requests);
  for (std::size_t i = 1; i < gaps.size(); ++i) EXPECT_GE(gaps[i], 50) << i;
  GdiCapture gdi = take_back_gdi_capture(std::move(*capture));
  release_gdi_capture(gdi);
}

TEST_F(GpuCapture, FrameFaultsEndCapture) {
  struct Case {
    json duplication;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"noResourceAt", 2}}, "DXGI frame had no resource"},
      {{{"mapErrorAt", 2}}, "DXGI readback failed: The graphics device was removed. (0x887A0005)"},
  };
  for (const auto& c : cases) {
    screen.script({{"duplication", c.duplication}});
    auto capture = new_dxgi_capture(primary_capture(kPrimaryWidth, kPrimaryHeight));
    ASSERT_TRUE(capture) << capture.error().second;
    next_frame(*capture);
    screen.paint_primary(static_cast<int>(c.error.size()));
    std::optional<std::string> error;
    for (int i = 0; i < 100 && !error; ++i) {
      auto got = capture_dxgi_frame(*capture);
      if (!got) error = got.error();
    }
    EXPECT_EQ(error, c.error);
    GdiCapture gdi = take_back_gdi_capture(std::move(*capture));
    release_gdi_capture(gdi);
  }
}

}  // namespace
}  // namespace korvanet::second_screen
