// Capture of the program's X screen as the tests paint it (second_screen_capture/x_screen.hpp).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>

#include "second_screen/gdi_capture.hpp"
#include "second_screen/software_encoder.hpp"
#include "second_screen/stream_metrics.hpp"
#include "second_screen_capture/x_screen.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

// Last: Xlib's macros clash with the project's names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>

namespace korvanet::second_screen {
namespace {

using nlohmann::json;

using namespace testing;

GdiCapture capture_of(std::uint32_t id, std::uint32_t width, std::uint32_t height) {
  const auto record = enumerate_displays(id);
  EXPECT_TRUE(record);
  auto capture = create_gdi_capture(id, *record, width, height);
  EXPECT_TRUE(capture) << capture.error();
  return std::move(*capture);
}

class Capture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(screen().display, nullptr) << "no X display";
    screen().pointer_at(10, 1500);  // off both monitors' tested areas
  }
};

TEST_F(Capture, SameSizeIsAPlainExactCopy) {
  auto capture = capture_of(101, 2560, 1600);
  EXPECT_EQ(fit_frame(2560, 1600, 2560, 1600), (FrameFit{0, 0, 2560, 1600, false, false}));
  auto frame = capture_gdi_frame(capture);
  ASSERT_TRUE(frame) << frame.error();
  ASSERT_EQ(frame->size(), 2560u * 1600 * 4);
  std::size_t wrong = 0;
  for (int y = 0; y < 1600; ++y)
    for (int x = 0; x < 2560; ++x) wrong += at(*frame, 2560, x, y) != pattern(1920 + x, y);
  EXPECT_EQ(wrong, 0u);
}

// Every frame pixel against the expected fit: bars are zero bytes; inside the image, a pixel whose
// source point lies well inside a block has that block's colour.
void expect_letterboxed(std::span<const std::uint8_t> frame, std::uint32_t fw, std::uint32_t fh, const FrameFit& fit) {
  std::size_t wrong_bars = 0, wrong_image = 0, checked = 0;
  for (int y = 0; y < static_cast<int>(fh); ++y) {
    for (int x = 0; x < static_cast<int>(fw); ++x) {
      const bool inside = x >= fit.image_x && x < fit.image_x + fit.image_width && y >= fit.image_y &&
                          y < fit.image_y + fit.image_height;
      const std::size_t i = (std::size_t(y) * fw + x) * 4;
      if (!inside) {
        wrong_bars += frame[i] != 0 || frame[i + 1] != 0 || frame[i + 2] != 0 || frame[i + 3] != 0;
        continue;
      }
      const double sx = (x - fit.image_x + 0.5) * 1920.0 / fit.image_width;
      const double sy = (y - fit.image_y + 0.5) * 1080.0 / fit.image_height;
      const double bx = std::fmod(sx, 480.0), by = std::fmod(sy, 270.0);
      if (bx < 3 || bx > 477 || by < 3 || by > 267) continue;
      ++checked;
      wrong_image += at(frame, fw, x, y) != block_colour(static_cast<int>(sx), static_cast<int>(sy));
    }
  }
  EXPECT_EQ(wrong_bars, 0u);
  EXPECT_EQ(wrong_image, 0u);
  EXPECT_GT(checked, std::size_t(fit.image_width) * fit.image_height * 9 / 10);
}

TEST_F(Capture, OtherShapesAreScaledAndLetterboxed) {
  struct Case {
    std::uint32_t width, height;
    FrameFit fit;
  };
  const std::vector<Case> cases = {
      {1280, 960, {0, 120, 1280, 720, true, true}},    // rows 0..119 and 840..959 are bars
      {1920, 1082, {0, 1, 1920, 1080, true, true}},    // two rows more: cleared and scaled
      {2388, 1668, {0, 162, 2388, 1343, true, true}},  // the default tablet size
      {1200, 1920, {0, 622, 1200, 675, true, true}},   // portrait
      {960, 540, {0, 0, 960, 540, false, true}},       // same shape, half size
  };
  for (const auto& c : cases) {
    auto capture = capture_of(100, c.width, c.height);
    EXPECT_EQ(fit_frame(1920, 1080, c.width, c.height), c.fit) << c.width << "x" << c.height;
    auto frame = capture_gdi_frame(capture);
    ASSERT_TRUE(frame) << frame.error();
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    expect_letterboxed(*frame, c.width, c.height, c.fit);
  }
}

TEST_F(Capture, OneRowMoreIsStillCopiedPlainly) {
  EXPECT_EQ(fit_frame(1920, 1080, 1920, 1081), (FrameFit{0, 0, 1920, 1080, true, false}));
  auto capture = capture_of(100, 1920, 1081);
  auto frame = capture_gdi_frame(capture);
  ASSERT_TRUE(frame);
  EXPECT_EQ(at(*frame, 1920, 5, 5), block_colour(5, 5));
  EXPECT_EQ(at(*frame, 1920, 5, 1080), Rgb{});  // the cleared last row
}

// The cursor image as the X server has it, to compare with.
struct CursorImage {
  int width = 0, height = 0, xhot = 0, yhot = 0;
  std::vector<std::uint32_t> argb;
};
CursorImage current_cursor() {
  CursorImage out;
  XFixesCursorImage* image = XFixesGetCursorImage(screen().display);
  if (!image) return out;
  out = {image->width, image->height, image->xhot, image->yhot, {}};
  for (int i = 0; i < image->width * image->height; ++i)
    out.argb.push_back(static_cast<std::uint32_t>(image->pixels[i]));
  XFree(image);
  return out;
}

TEST_F(Capture, CursorIsDrawnAtItsPosition) {
  struct Case {
    int x, y;  // on the primary monitor
  };
  for (const Case c : {Case{1000, 500}, Case{0, 0}, Case{1919, 1079}}) {
    screen().pointer_at(c.x, c.y);
    const auto cursor = current_cursor();
    ASSERT_GT(cursor.width, 0);
    auto capture = capture_of(100, 1920, 1080);
    auto frame = capture_gdi_frame(capture);
    ASSERT_TRUE(frame);
    std::size_t opaque = 0, wrong = 0;
    for (int cy = 0; cy < cursor.height; ++cy) {
      for (int cx = 0; cx < cursor.width; ++cx) {
        const int fx = c.x - cursor.xhot + cx, fy = c.y - cursor.yhot + cy;
        if (fx < 0 || fy < 0 || fx >= 1920 || fy >= 1080) continue;
        const std::uint32_t p = cursor.argb[std::size_t(cy) * cursor.width + cx];
        const std::uint32_t alpha = p >> 24;
        if (alpha == 255) {
          ++opaque;
          wrong += at(*frame, 1920, fx, fy) != Rgb{static_cast<std::uint8_t>(p >> 16),
                                                   static_cast<std::uint8_t>(p >> 8), static_cast<std::uint8_t>(p)};
        } else if (alpha == 0) {
          wrong += at(*frame, 1920, fx, fy) != pattern(fx, fy);
        }
      }
    }
    EXPECT_GT(opaque, 0u) << c.x << "," << c.y;
    EXPECT_EQ(wrong, 0u) << c.x << "," << c.y;
    EXPECT_TRUE(capture.cursor_logged);
  }
}

TEST_F(Capture, CursorOffTheMonitorIsNotDrawn) {
  screen().pointer_at(1920, 500);  // x = monitor_x + monitor_width: on the virtual monitor
  auto capture = capture_of(100, 1920, 1080);
  auto frame = capture_gdi_frame(capture);
  ASSERT_TRUE(frame);
  std::size_t wrong = 0;
  for (int y = 0; y < 1080; ++y)
    for (int x = 0; x < 1920; ++x) wrong += at(*frame, 1920, x, y) != pattern(x, y);
  EXPECT_EQ(wrong, 0u);
  EXPECT_FALSE(capture.cursor_logged);
}

TEST_F(Capture, ScaledCursorLandsAtTheScaledPoint) {
  screen().pointer_at(960, 540);
  const auto cursor = current_cursor();
  auto capture = capture_of(100, 1280, 960);  // scale 2/3, image at (0, 120)
  auto frame = capture_gdi_frame(capture);
  ASSERT_TRUE(frame);
  const int x = 640 - static_cast<int>(std::lround(cursor.xhot * 2.0 / 3.0));
  const int y = 120 + 360 - static_cast<int>(std::lround(cursor.yhot * 2.0 / 3.0));
  const int w = std::max(1, static_cast<int>(std::lround(cursor.width * 2.0 / 3.0)));
  const int h = std::max(1, static_cast<int>(std::lround(cursor.height * 2.0 / 3.0)));
  std::size_t changed = 0, outside = 0;
  for (int fy = 120; fy < 840; ++fy) {
    for (int fx = 560; fx < 720; ++fx) {
      const bool in_sprite = fx >= x && fx < x + w && fy >= y && fy < y + h;
      const double sx = (fx + 0.5) * 1.5, sy = (fy - 120 + 0.5) * 1.5;
      const double bx = std::fmod(sx, 480.0), by = std::fmod(sy, 270.0);
      if (bx < 3 || bx > 477 || by < 3 || by > 267) continue;
      const bool differs = at(*frame, 1280, fx, fy) != block_colour(static_cast<int>(sx), static_cast<int>(sy));
      if (in_sprite)
        changed += differs;
      else
        outside += differs;
    }
  }
  EXPECT_GT(changed, 0u);
  EXPECT_EQ(outside, 0u);
}

TEST_F(Capture, FollowsAMonitorThatChangesWithinHalfASecond) {
  auto capture = capture_of(101, 2560, 1600);
  ASSERT_EQ(platform::displays().change_display_settings("\\\\.\\DISPLAY2", platform::DisplayMode{1920, 0, 1920, 1080},
                                                         platform::kChangeUpdateRegistry),
            platform::kChangeSuccessful);
  ASSERT_TRUE(capture_gdi_frame(capture));
  EXPECT_EQ(capture.monitor_width, 2560);  // looked up less than 0.5 s ago: unchanged
  capture.geometry_checked_at -= std::chrono::milliseconds(500);
  auto frame = capture_gdi_frame(capture);
  ASSERT_TRUE(frame);
  EXPECT_EQ(std::tuple(capture.monitor_x, capture.monitor_y, capture.monitor_width, capture.monitor_height),
            std::tuple(1920, 0, 1920, 1080));
  EXPECT_EQ(at(*frame, 2560, 100, 10), Rgb{});  // a bar of the 2560x1440 image at (0, 80)
  EXPECT_NE(at(*frame, 2560, 100, 100), Rgb{});
  // Detached: the last rectangle stays in use.
  ASSERT_EQ(platform::displays().change_display_settings("\\\\.\\DISPLAY2", platform::DisplayMode{0, 0, 0, 0}, 0), 0);
  capture.geometry_checked_at -= std::chrono::seconds(1);
  ASSERT_TRUE(capture_gdi_frame(capture));
  EXPECT_EQ(capture.monitor_width, 1920);
  ASSERT_EQ(
      platform::displays().change_display_settings("\\\\.\\DISPLAY2", platform::DisplayMode{1920, 0, 2560, 1600}, 0),
      0);
}

TEST_F(Capture, ThreadHandsOverFramesUntilStopped) {
  auto running = std::make_shared<std::atomic<bool>>(true);
  auto slot = std::make_shared<FrameSlot>();
  auto thread = spawn_gdi_capture_thread(running, slot, capture_of(100, 640, 360), frame_interval(60));
  ASSERT_TRUE(thread);
  std::optional<std::vector<std::uint8_t>> frame;
  {
    std::unique_lock lock(slot->mutex);
    while (!slot->frame && running->load()) slot->ready.wait_for(lock, std::chrono::milliseconds(100));
    frame.swap(slot->frame);
  }
  running->store(false);
  thread->join();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->size(), 640u * 360 * 4);
  EXPECT_EQ(at(*frame, 640, 80, 45), block_colour(240, 135));
}

TEST_F(Capture, ThreadConvertsFramesIntoReusedBuffers) {
  // What the streamer's slot gets: each capture converted to I420 on the capture thread, into
  // buffers handed back by the consumer or dropped unseen, never one allocation a frame.
  constexpr std::uint32_t kWidth = 640, kHeight = 360;
  std::vector<std::uint8_t> expected(kWidth * kHeight * 3 / 2);
  {
    auto reference = capture_of(100, kWidth, kHeight);
    auto pixels = capture_gdi_frame(reference);
    ASSERT_TRUE(pixels);
    convert_bgrx_to_i420(*pixels, kWidth, kHeight, expected);
  }
  auto running = std::make_shared<std::atomic<bool>>(true);
  auto slot = std::make_shared<FrameSlot>();
  std::set<const std::uint8_t*> buffers;  // only the capture thread touches it until the join
  slot->convert = [&buffers](std::span<const std::uint8_t> pixels, std::vector<std::uint8_t>& out) {
    out.resize(kWidth * kHeight * 3 / 2);
    convert_bgrx_to_i420(pixels, kWidth, kHeight, out);
    buffers.insert(out.data());
  };
  auto thread = spawn_gdi_capture_thread(running, slot, capture_of(100, kWidth, kHeight), frame_interval(60));
  ASSERT_TRUE(thread);
  std::size_t taken = 0, wrong = 0;
  std::optional<std::vector<std::uint8_t>> frame;
  while (taken < 12 && running->load()) {
    {
      std::unique_lock lock(slot->mutex);
      if (frame) slot->spare.push_back(*std::move(frame));
      frame.reset();
      while (!slot->frame && running->load()) slot->ready.wait_for(lock, std::chrono::milliseconds(100));
      frame.swap(slot->frame);
    }
    if (!frame) continue;
    ++taken;
    wrong += *frame != expected;
    if (taken % 3 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));  // frames get replaced
  }
  running->store(false);
  thread->join();
  EXPECT_EQ(taken, 12u);
  EXPECT_EQ(wrong, 0u);
  EXPECT_LE(buffers.size(), 3u);  // one being encoded, one in the slot, one being written
}

TEST_F(Capture, FailedCaptureStopsTheThread) {
  auto capture = capture_of(100, 640, 360);
  capture.monitor_width = -5;  // a rectangle the copy refuses
  auto running = std::make_shared<std::atomic<bool>>(true);
  auto slot = std::make_shared<FrameSlot>();
  auto thread = spawn_gdi_capture_thread(running, slot, std::move(capture), frame_interval(30));
  ASSERT_TRUE(thread);
  thread->join();
  EXPECT_FALSE(running->load());
  EXPECT_FALSE(slot->frame);
}

TEST_F(Capture, UnwritableTemporaryDirectoryDoesNotStopCapture) {
  korvanet::testing::ScopedEnv tmp{"TMPDIR", std::string("/nonexistent/korvanet")};
  append_stream_metrics("Windows display 100: software H.264 started at 640x360 30 Hz");
  auto capture = capture_of(100, 640, 360);
  EXPECT_TRUE(capture_gdi_frame(capture));
}

TEST_F(Capture, CapturesOneAfterAnother) {
  // A streamer restart makes a new capture right after the old one is released.
  for (int i = 0; i < 4; ++i) {
    auto capture = capture_of(100, 320, 180);
    ASSERT_TRUE(capture.surface) << i;
    EXPECT_TRUE(capture_gdi_frame(capture)) << i;
  }
}

TEST(CaptureCreation, Errors) {
  EXPECT_EQ(create_gdi_capture(100, {"\\\\.\\DISPLAY1", "", 0, 0, 0, 1080, true}, 640, 360).error(),
            "Windows primary display has invalid capture dimensions");
  korvanet::testing::ScopedEnv display{"DISPLAY", std::string(":9999")};
  const auto missing = create_gdi_capture(100, {"\\\\.\\DISPLAY1", "", 0, 0, 1920, 1080, true}, 640, 360);
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().empty());
}

TEST(FrameInterval, OneSecondOverTheRate) {
  EXPECT_EQ(frame_interval(0), std::chrono::seconds(1));
  EXPECT_EQ(frame_interval(1), std::chrono::seconds(1));
  EXPECT_EQ(frame_interval(30), std::chrono::microseconds(33'333));
  EXPECT_EQ(frame_interval(60), std::chrono::microseconds(16'666));
}

}  // namespace
}  // namespace korvanet::second_screen
