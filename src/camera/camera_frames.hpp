// Decoded camera frames: the integer NV12 to BGRA conversion of a picture's visible area, the
// clockwise rotation the device's capture settings ask for, and the camera bridge's frame (a
// 128-byte header, then the pixels). The decoder thread makes each picture's bridge frame in one
// pass into a reused buffer (render_camera_frame); the other functions are the same steps apart.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "platform/video_decoder.hpp"

namespace korvanet::camera {

inline constexpr std::uint32_t kMaxCameraFrameDimension = 4096;

// BGRA pixels (alpha 255), rows top to bottom without padding.
struct DecodedCameraFrame {
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Whether width and height lie in 1..4096 and `bytes` is width x height x 4.
bool valid_frame_size(std::uint32_t width, std::uint32_t height, std::size_t bytes);

// Converts the visible area of `picture` (BT.601 studio range; luma below 16 counts as 16) into
// `out`, which must hold crop_width x crop_height x 4 bytes.
void nv12_to_bgra(const platform::Nv12Picture& picture, std::span<std::uint8_t> out);

// Rotates clockwise by 0, 90, 180 or 270 degrees (another value: unchanged). A frame whose size is
// out of range or does not match its bytes gives an empty frame.
DecodedCameraFrame rotate_camera_frame(DecodedCameraFrame frame, std::uint32_t degrees);

// The unit written to each bridge reader, shared between all of them.
using CameraBridgeFrame = std::shared_ptr<const std::vector<std::uint8_t>>;
inline constexpr std::size_t kCameraBridgeHeaderBytes = 128;

// The header for a frame of width x height followed by its BGRA pixels.
CameraBridgeFrame make_camera_bridge_frame(std::uint32_t width, std::uint32_t height,
                                           std::span<const std::uint8_t> pixels);

// The buffers of one decoder thread's frames. A bridge frame taken from the pool comes back when
// its last reader lets go of it, so a steady stream reuses a few buffers instead of fresh pages.
// take() and release() belong to one thread; frames may come back from any thread.
class CameraFramePool {
 public:
  using Buffer = std::vector<std::uint8_t>;
  CameraFramePool();
  // A buffer of `bytes` (contents undefined), shared as a bridge frame.
  std::shared_ptr<Buffer> take(std::size_t bytes);
  // A working buffer of at least `bytes`, kept between frames.
  std::uint8_t* scratch(std::size_t bytes);
  // The 3-byte copy of the latest frame for the camera library, kept between frames.
  std::uint8_t* three_byte(std::size_t bytes);
  // Lets go of the spare buffers and the working buffers (an idle camera keeps no frames).
  void release();

 private:
  struct Spares {
    std::mutex mutex;
    std::vector<std::unique_ptr<Buffer>> buffers;
  };
  std::shared_ptr<Spares> spares_;
  Buffer scratch_;
  Buffer three_byte_;
};

// A bridge frame, the size of its picture and the same pixels as blue, green, red (3 bytes each,
// in the pool's buffer until its next frame).
struct RenderedCameraFrame {
  CameraBridgeFrame frame;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const std::uint8_t> three_byte;
  std::span<const std::uint8_t> pixels() const {
    return {frame->data() + kCameraBridgeHeaderBytes, frame->size() - kCameraBridgeHeaderBytes};
  }
};

// The visible area of a well-formed `picture` converted as nv12_to_bgra and turned as
// rotate_camera_frame, written with its header into a frame of `pool`; each row's 3-byte copy is
// made in the same pass.
RenderedCameraFrame render_camera_frame(const platform::Nv12Picture& picture, std::uint32_t degrees,
                                        CameraFramePool& pool);

}  // namespace korvanet::camera
