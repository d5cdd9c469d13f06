#include "camera/camera_pipeline.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "camera/camera_bridge.hpp"
#include "camera/camera_frames.hpp"

namespace korvanet::camera {
namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

const Bytes kIdr = {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x65, 0x88};
const Bytes kSlice = {0, 0, 0, 1, 0x41, 0x9a};

std::shared_ptr<CameraSourceState> streaming_source(const std::string& token = "phone") {
  auto source = std::make_shared<CameraSourceState>(
      std::make_shared<CameraBridgeState>([] { return CameraExtensionDiagnostics{}; }));
  source->claim_camera_source(token);
  source->mark_camera_source_active(token);
  return source;
}

CameraBridgeDiagnostics receiver_of(CameraSourceState& source) { return **source.bridge()->receiver->lock(); }

TEST(CameraAccessUnitTest, IdrSlicesAfterEitherStartCode) {
  const std::vector<std::pair<Bytes, bool>> cases = {
      {{0, 0, 0, 1, 0x65}, true},         // at the first byte
      {{0, 0, 1, 0x25}, true},            // another reference level, 3-byte start code
      {{9, 0, 0, 1, 0x65, 0}, true},      // inside
      {{0, 0, 0, 1, 0x41, 0x65}, false},  // type 1, and 0x65 not after a start code
      {{0, 0, 0, 1}, false},              // a start code with nothing after it
      {{0, 0, 2, 0x65}, false},
      {{1, 1, 0, 1, 0x65, 0, 0, 1, 0x45}, true},  // after 01 bytes that start nothing, the last one
      {{0, 0, 1, 0x41, 0, 0, 1}, false},          // the last start code cut off
      {{0, 1, 0x65, 0, 0}, false},
      {{}, false},
  };
  for (const auto& [bytes, idr] : cases) EXPECT_EQ(has_idr_slice(bytes), idr) << bytes.size();
}

TEST(CameraAccessUnitTest, OnlyTheActiveSourceIsQueuedAndKeyFramesComeFirst) {
  auto source = std::make_shared<CameraSourceState>(
      std::make_shared<CameraBridgeState>([] { return CameraExtensionDiagnostics{}; }));
  EXPECT_EQ(source->receive_camera_packet("phone", kIdr).value(), false);  // no source
  source->claim_camera_source("phone");
  EXPECT_EQ(source->receive_camera_packet("phone", kIdr).value(), false);  // not reported running
  source->mark_camera_source_active("phone");
  EXPECT_EQ(source->receive_camera_packet("tablet", kIdr).value(), false);  // another device
  EXPECT_EQ(receiver_of(*source).encodedPacketsReceived, 0u);

  EXPECT_EQ(source->receive_camera_packet("phone", kSlice).value(), false);  // a key frame is awaited
  EXPECT_EQ(source->receive_camera_packet("phone", kIdr).value(), true);
  EXPECT_FALSE(source->needs_key_frame());
  EXPECT_EQ(source->receive_camera_packet("phone", kSlice).value(), true);
  EXPECT_EQ(receiver_of(*source).encodedPacketsReceived, 3u);  // the dropped one counts too
}

TEST(CameraAccessUnitTest, SizeLimitAndFullQueue) {
  auto source = streaming_source();
  Bytes largest(kMaxCameraAccessUnitBytes, 0);
  std::copy(kIdr.begin(), kIdr.end(), largest.begin());
  EXPECT_EQ(source->receive_camera_packet("phone", largest).value(), true);
  largest.push_back(0);
  EXPECT_EQ(source->receive_camera_packet("phone", largest).error(), "Invalid camera access unit");
  EXPECT_EQ(source->receive_camera_packet("phone", Bytes{}).error(), "Invalid camera access unit");
  EXPECT_EQ(receiver_of(*source).encodedPacketsReceived, 3u);

  // Five more fill the queue of six; the seventh resets it.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(source->receive_camera_packet("phone", kSlice).value());
  const auto epoch = source->epoch();
  EXPECT_FALSE(source->receive_camera_packet("phone", kSlice).value());
  EXPECT_EQ(source->epoch(), epoch + 1);
  EXPECT_TRUE(source->needs_key_frame());
  EXPECT_TRUE(source->recovery_pending());
  EXPECT_EQ(receiver_of(*source).queueResets, 1u);

  // The six queued units are of the old epoch: the decoder drops each without decoding.
  auto queue = source->take_decoder_queue().value();
  CameraDecoderSeams seams;
  int created = 0;
  seams.create_decoder = [&]() -> std::unique_ptr<platform::VideoDecoder> {
    ++created;
    return nullptr;
  };
  CameraDecoderLoop loop(source, seams);
  for (int i = 0; i < 6; ++i) loop.handle(queue.try_recv().value(), Clock::now());
  EXPECT_EQ(created, 0);
  EXPECT_EQ(receiver_of(*source).decodeFailures, 0u);
}

TEST(CameraAccessUnitTest, KeyFrameRequestsAreThrottled) {
  auto source = streaming_source();
  EXPECT_FALSE(source->take_camera_recovery_request());
  source->reset_for_key_frame();
  EXPECT_TRUE(source->take_camera_recovery_request());
  EXPECT_FALSE(source->take_camera_recovery_request());  // consumed
  source->reset_for_key_frame();
  EXPECT_FALSE(source->take_camera_recovery_request());  // within 250 ms of the grant: still pending
  EXPECT_TRUE(source->recovery_pending());
  std::this_thread::sleep_for(kCameraRecoveryInterval + std::chrono::milliseconds(10));
  EXPECT_TRUE(source->take_camera_recovery_request());
  EXPECT_EQ(receiver_of(*source).recoveryRequests, 2u);
  // An IDR unit clears a pending request.
  source->reset_for_key_frame();
  ASSERT_TRUE(source->receive_camera_packet("phone", kIdr).value());
  EXPECT_FALSE(source->recovery_pending());
}

// A decoder that answers a scripted code or a solid grey picture of the given size.
class ScriptedDecoder final : public platform::VideoDecoder {
 public:
  ScriptedDecoder(std::uint32_t width, std::uint32_t height, std::function<void()> during = {})
      : width_(width), height_(height), during_(std::move(during)), data_(width * height * 3 / 2, 128) {}
  std::int32_t code = platform::kDecodePicture;
  std::int32_t decode(std::span<const std::uint8_t>, platform::Nv12Picture& picture) override {
    if (during_) during_();
    if (code != platform::kDecodePicture) return code;
    picture = {data_, width_, height_, width_, 0, 0, width_, height_};
    return code;
  }

 private:
  std::uint32_t width_, height_;
  std::function<void()> during_;
  Bytes data_;
};

struct LoopFixture {
  std::shared_ptr<CameraSourceState> source = streaming_source();
  QueueReceiver<CameraAccessUnit> queue = source->take_decoder_queue().value();
  std::int32_t code = platform::kDecodePicture;
  std::function<void()> during;
  bool library_loads = true;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> library_frames;

  CameraDecoderSeams seams(std::uint32_t width, std::uint32_t height) {
    CameraDecoderSeams s;
    s.create_decoder = [this, width, height]() -> std::unique_ptr<platform::VideoDecoder> {
      auto decoder = std::make_unique<ScriptedDecoder>(width, height, during);
      decoder->code = code;
      return decoder;
    };
    s.library_path = [] { return Result<std::filesystem::path>(std::filesystem::path("camera.so")); };
    s.load_library = [this](const std::filesystem::path&) -> Result<std::shared_ptr<platform::DynamicLibrary>> {
      if (!library_loads) return fail("not loadable");
      return std::shared_ptr<platform::DynamicLibrary>(std::make_shared<RecordingLibrary>(this));
    };
    return s;
  }

  CameraAccessUnit unit(Clock::time_point queued_at = Clock::now()) { return {kIdr, queued_at, source->epoch()}; }

  // The library's three exports over this fixture.
  struct RecordingLibrary final : platform::DynamicLibrary {
    explicit RecordingLibrary(LoopFixture* f) { fixture = f; }
    static inline LoopFixture* fixture = nullptr;
    struct Camera {
      std::int32_t width, height;
    };
    static void* create(std::int32_t w, std::int32_t h, float) { return new Camera{w, h}; }
    static std::int32_t send(void* camera, const std::uint8_t*) {
      auto* c = static_cast<Camera*>(camera);
      fixture->library_frames.emplace_back(c->width, c->height);
      return 0;
    }
    static void remove(void* camera) { delete static_cast<Camera*>(camera); }
    void* symbol(const char* name) const override {
      const std::string n = name;
      if (n == "scCreateCamera") return reinterpret_cast<void*>(&create);
      if (n == "scSendFrame") return reinterpret_cast<void*>(&send);
      if (n == "scDeleteCamera") return reinterpret_cast<void*>(&remove);
      return nullptr;
    }
  };

  std::vector<CameraBridgeFrame> bridge_frames() {
    bool closed = false;
    auto frames = source->bridge()->frames->take_all(closed);
    return {frames.begin(), frames.end()};
  }
};

TEST(CameraDecoderLoopTest, QueueAgeDecidesBetweenDecodingAndAReset) {
  LoopFixture f;
  CameraDecoderLoop loop(f.source, f.seams(64, 48));
  const auto queued = Clock::now();
  loop.handle(f.unit(queued), queued + kMaxCameraQueueWait);  // exactly 100 ms: decoded
  EXPECT_EQ(f.bridge_frames().size(), 1u);
  const auto epoch = f.source->epoch();
  loop.handle(f.unit(queued), queued + kMaxCameraQueueWait + std::chrono::milliseconds(1));
  EXPECT_TRUE(f.bridge_frames().empty());
  EXPECT_EQ(f.source->epoch(), epoch + 1);
  EXPECT_TRUE(f.source->needs_key_frame());
  EXPECT_TRUE(f.source->recovery_pending());
  const auto receiver = receiver_of(*f.source);
  EXPECT_EQ(receiver.queueResets, 1u);
  EXPECT_EQ(receiver.framesPublished, 1u);
  EXPECT_EQ(receiver.bytesPublished, 128u + 64 * 48 * 4);
  EXPECT_EQ(receiver.lastResolution, std::make_pair(64u, 48u));
}

TEST(CameraDecoderLoopTest, ErrorsResetTheEpochAndAreRecorded) {
  struct Case {
    std::int32_t code;
    bool decoder;
    std::string error;
  };
  const std::vector<Case> cases = {
      {platform::kDecodeInvalidArgument, true, "Native camera decode failed: 0x80070057"},
      {platform::kDecodeFailed, true, "Native camera decode failed: 0x80004005"},
      {0, false, "Could not allocate the camera decoder"},
  };
  for (const auto& c : cases) {
    LoopFixture f;
    f.code = c.code;
    auto seams = f.seams(64, 48);
    if (!c.decoder) seams.create_decoder = [] { return std::unique_ptr<platform::VideoDecoder>(); };
    CameraDecoderLoop loop(f.source, seams);
    const auto epoch = f.source->epoch();
    loop.handle(f.unit(), Clock::now());
    const auto receiver = receiver_of(*f.source);
    EXPECT_EQ(receiver.decodeFailures, 1u) << c.error;
    EXPECT_EQ(receiver.lastError, c.error);
    EXPECT_EQ(f.source->epoch(), epoch + 1);
    EXPECT_TRUE(f.source->recovery_pending());
    EXPECT_FALSE(loop.has_decoder());
  }
}

TEST(CameraDecoderLoopTest, NoFrameYetChangesNothing) {
  LoopFixture f;
  f.code = platform::kDecodeNeedMoreInput;
  CameraDecoderLoop loop(f.source, f.seams(64, 48));
  const auto epoch = f.source->epoch();
  loop.handle(f.unit(), Clock::now());
  EXPECT_TRUE(loop.has_decoder());
  EXPECT_EQ(f.source->epoch(), epoch);
  EXPECT_EQ(receiver_of(*f.source).decodeFailures, 0u);
  EXPECT_TRUE(f.bridge_frames().empty());
}

TEST(CameraDecoderLoopTest, RotationFollowsTheSourceSettings) {
  LoopFixture f;
  (*f.source->bridge()->receiver->lock())->sourceRotation = 90;
  CameraDecoderLoop loop(f.source, f.seams(640, 480));
  loop.handle(f.unit(), Clock::now());
  const auto frames = f.bridge_frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(receiver_of(*f.source).lastResolution, std::make_pair(480u, 640u));
  EXPECT_EQ(f.library_frames, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{480, 640}}));
}

TEST(CameraDecoderLoopTest, TheBridgeSharesTheFrameAsMadeAndItsBufferServesAgain) {
  LoopFixture f;
  CameraDecoderLoop loop(f.source, f.seams(64, 48));
  loop.handle(f.unit(), Clock::now());
  auto frames = f.bridge_frames();
  ASSERT_EQ(frames.size(), 1u);
  const auto* buffer = frames[0]->data();
  EXPECT_EQ(frames[0]->size(), 128u + 64 * 48 * 4);
  frames.clear();  // the bridge lets go of it
  loop.handle(f.unit(), Clock::now());
  frames = f.bridge_frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]->data(), buffer);
}

TEST(CameraDecoderLoopTest, AFrameOfAChangedSourceIsNeverPublished) {
  LoopFixture f;
  f.during = [&f] { f.source->release_camera_source("phone"); };
  CameraDecoderLoop loop(f.source, f.seams(64, 48));
  loop.handle(f.unit(), Clock::now());
  EXPECT_TRUE(f.bridge_frames().empty());
  EXPECT_TRUE(f.library_frames.empty());
  EXPECT_EQ(receiver_of(*f.source).framesPublished, 0u);
}

TEST(CameraDecoderLoopTest, AnUnloadableLibraryKeepsFramesFromTheBridge) {
  LoopFixture f;
  f.library_loads = false;
  CameraDecoderLoop loop(f.source, f.seams(64, 48));
  loop.handle(f.unit(), Clock::now());
  EXPECT_TRUE(f.bridge_frames().empty());
  const auto receiver = receiver_of(*f.source);
  EXPECT_EQ(receiver.lastError, "Korvanet Camera could not load its bundled component or create the camera publisher.");
  EXPECT_EQ(receiver.framesPublished, 0u);
}

TEST(CameraDecoderLoopTest, AFullBridgeChannelDropsWithoutCounting) {
  LoopFixture f;
  CameraDecoderLoop loop(f.source, f.seams(64, 48));
  for (int i = 0; i < 3; ++i) loop.handle(f.unit(), Clock::now());
  EXPECT_EQ(f.bridge_frames().size(), kCameraBridgeChannelCapacity);
  EXPECT_EQ(receiver_of(*f.source).framesPublished, kCameraBridgeChannelCapacity);
  EXPECT_EQ(f.library_frames.size(), 3u);  // the library got every frame
}

TEST(CameraDecoderLoopTest, AnIdleSecondWantsAKeyFrame) {
  LoopFixture f;
  CameraDecoderLoop loop(f.source, f.seams(64, 48));
  loop.handle(f.unit(), Clock::now());
  ASSERT_TRUE(f.source->receive_camera_packet("phone", kIdr).value());
  EXPECT_FALSE(f.source->needs_key_frame());
  const auto epoch = f.source->epoch();
  loop.idle();
  EXPECT_FALSE(loop.has_decoder());
  EXPECT_TRUE(f.source->needs_key_frame());
  EXPECT_EQ(f.source->epoch(), epoch);
}

}  // namespace
}  // namespace korvanet::camera
