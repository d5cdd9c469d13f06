// The decoder thread's two native neighbours: the H.264 decoder's result turned into a frame, no
// frame yet, or the error text the receiver records; and the hand-over of each frame to the
// camera component's in-process library, which presents it to camera applications.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "camera/camera_frames.hpp"
#include "common/result.hpp"
#include "platform/dynamic_library.hpp"
#include "platform/video_decoder.hpp"

namespace korvanet::camera {

// The decoder's picture, checked to hold its layout and a non-empty visible area inside it (valid
// until the decoder's next call), or none when the decoder wants more input; the error is the
// receiver's text. A null decoder (its creation failed) is "Could not allocate the camera decoder".
Result<std::optional<platform::Nv12Picture>> decode_camera_picture(platform::VideoDecoder* decoder,
                                                                   std::span<const std::uint8_t> access_unit);

// The same, converted into a frame of its own.
Result<std::optional<DecodedCameraFrame>> decode_camera_access_unit(platform::VideoDecoder* decoder,
                                                                    std::span<const std::uint8_t> access_unit);

// "Native camera decode failed: 0x80070057" and the like.
std::string native_decode_error(std::int32_t code);

// The camera library's camera, owned by the decoder thread (nothing here is locked). The library
// is loaded once and kept; its camera is created on the first frame, re-created when the size
// changes, and deleted by shutdown() after an idle second.
class CameraLibraryHandOver {
 public:
  using Loader = std::function<Result<std::shared_ptr<platform::DynamicLibrary>>(const std::filesystem::path&)>;
  explicit CameraLibraryHandOver(Loader loader = platform::load_library);
  CameraLibraryHandOver(const CameraLibraryHandOver&) = delete;
  CameraLibraryHandOver& operator=(const CameraLibraryHandOver&) = delete;

  // Hands one BGRA frame over as 3 bytes a pixel; false when the library cannot be loaded, lacks
  // an export, or refuses the camera.
  bool send_frame(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> bgra,
                  const std::filesystem::path& library_path);
  // The same with the 3-byte pixels already made (width x height x 3 bytes).
  bool send_three_byte_frame(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> three_byte,
                             const std::filesystem::path& library_path);
  // Deletes the camera and lets go of the frame buffer kept between frames.
  void shutdown();

 private:
  using CreateCamera = void* (*)(std::int32_t, std::int32_t, float);
  using SendFrame = std::int32_t (*)(void*, const std::uint8_t*);
  using DeleteCamera = void (*)(void*);

  // Loads the library once and keeps a camera of this size; false when either fails.
  bool camera_for(std::uint32_t width, std::uint32_t height, const std::filesystem::path& library_path);

  Loader loader_;
  std::shared_ptr<platform::DynamicLibrary> library_;
  DeleteCamera delete_camera_ = nullptr;
  SendFrame send_frame_ = nullptr;
  void* camera_ = nullptr;
  std::vector<std::uint8_t> rgb_;  // the 3-byte frame, reused
  std::uint32_t camera_width_ = 0;
  std::uint32_t camera_height_ = 0;
};

}  // namespace korvanet::camera
