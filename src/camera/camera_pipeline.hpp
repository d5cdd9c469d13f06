// The camera's main road after the sessions: the decoder thread "korvanet-camera-decode" takes
// the queued access units, drops what is stale (an old epoch, or more than 100 ms queued, which
// resets the queue), decodes, rotates as the source's capture settings ask and publishes each
// frame to the camera library and then to the camera bridge. The epoch is compared before
// decoding and again before publishing, so a frame of a source that changed is never published.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <thread>

#include "camera/camera_decoder.hpp"
#include "camera/camera_source.hpp"
#include "hub/subsystems.hpp"
#include "platform/video_decoder.hpp"

namespace korvanet::camera {

inline constexpr std::size_t kMaxCameraAccessUnitBytes = 12 * 1024 * 1024;
inline constexpr std::chrono::milliseconds kMaxCameraQueueWait{100};
inline constexpr std::chrono::milliseconds kCameraRecoveryInterval{250};
inline constexpr std::chrono::seconds kCameraDecoderIdle{1};

// An IDR slice (NAL type 5) after a 4-byte or a 3-byte start code.
bool has_idr_slice(std::span<const std::uint8_t> access_unit);

// What the decoder thread uses of the system; tests give their own.
struct CameraDecoderSeams {
  std::function<std::unique_ptr<platform::VideoDecoder>()> create_decoder = platform::create_h264_decoder;
  std::function<Result<std::filesystem::path>()> library_path;  // the camera library's path
  CameraLibraryHandOver::Loader load_library = platform::load_library;
};

// The seams of the program: the system's decoder, the resolved camera library path.
CameraDecoderSeams default_decoder_seams();

// Hands one frame (a bridge frame: header, then width x height BGRA pixels) to the camera library,
// then offers it to the bridge channel as it is; false when it went nowhere. A frame the library
// refuses records "Korvanet Camera could not load its bundled component or create the camera
// publisher." and does not reach the bridge.
bool publish_camera_frame(CameraBridgeState& bridge, CameraLibraryHandOver& library,
                          const std::function<Result<std::filesystem::path>()>& library_path,
                          const RenderedCameraFrame& frame);

// The decoder thread's work, one step at a time (the thread owns it; nothing here is locked).
class CameraDecoderLoop {
 public:
  CameraDecoderLoop(std::shared_ptr<CameraSourceState> source, CameraDecoderSeams seams);
  // The end of the thread: the decoder and the library's camera go.
  ~CameraDecoderLoop();
  // One unit taken from the queue at `now`.
  void handle(CameraAccessUnit unit, std::chrono::steady_clock::time_point now);
  // A second without units: the decoder, the library's camera and the spare frames go, a key
  // frame is awaited.
  void idle();
  bool has_decoder() const { return decoder_ != nullptr; }

 private:
  void free_decoder();

  std::shared_ptr<CameraSourceState> source_;
  CameraDecoderSeams seams_;
  CameraLibraryHandOver library_;
  CameraFramePool frames_;
  std::unique_ptr<platform::VideoDecoder> decoder_;
  std::uint64_t decoder_epoch_ = 0;
};

// Owns "korvanet-camera-decode": stop() closes the decoder queue, so the thread drains it and
// ends; join() waits for it.
class CameraDecoderThread final : public server::OwnedWorker {
 public:
  static Result<std::shared_ptr<CameraDecoderThread>> start(std::shared_ptr<CameraSourceState> source,
                                                            CameraDecoderSeams seams);
  ~CameraDecoderThread() override;
  void stop() override;
  void join() override;

 private:
  explicit CameraDecoderThread(std::shared_ptr<CameraSourceState> source) : source_(std::move(source)) {}
  std::shared_ptr<CameraSourceState> source_;
  std::thread thread_;
};

}  // namespace korvanet::camera
