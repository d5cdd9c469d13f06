#include "camera/camera_decoder.hpp"

#include <fmt/format.h>
#include <libyuv/convert_from_argb.h>

#include <new>

namespace korvanet::camera {

std::string native_decode_error(std::int32_t code) {
  return fmt::format("Native camera decode failed: 0x{:08x}", static_cast<std::uint32_t>(code));
}

Result<std::optional<platform::Nv12Picture>> decode_camera_picture(platform::VideoDecoder* decoder,
                                                                   std::span<const std::uint8_t> access_unit) {
  if (decoder == nullptr) return fail("Could not allocate the camera decoder");
  platform::Nv12Picture picture;
  const std::int32_t code = decoder->decode(access_unit, picture);
  if (code == platform::kDecodeNeedMoreInput) return std::optional<platform::Nv12Picture>();
  if (code != platform::kDecodePicture) return fail(native_decode_error(code));
  // The picture must hold its whole NV12 layout and show a non-empty area inside it.
  const std::size_t layout = static_cast<std::size_t>(picture.stride) * picture.height * 3 / 2;
  const bool area_inside = picture.crop_width > 0 && picture.crop_height > 0 &&
                           std::size_t{picture.crop_x} + picture.crop_width <= picture.width &&
                           std::size_t{picture.crop_y} + picture.crop_height <= picture.height &&
                           picture.width <= picture.stride;
  if (!area_inside || picture.data.size() < layout) return fail(native_decode_error(platform::kDecodeInvalidArgument));
  return std::optional<platform::Nv12Picture>(picture);
}

Result<std::optional<DecodedCameraFrame>> decode_camera_access_unit(platform::VideoDecoder* decoder,
                                                                    std::span<const std::uint8_t> access_unit) {
  auto decoded = decode_camera_picture(decoder, access_unit);
  if (!decoded) return fail(decoded.error());
  if (!*decoded) return std::optional<DecodedCameraFrame>();
  const platform::Nv12Picture& picture = **decoded;
  DecodedCameraFrame frame;
  try {
    frame.pixels.resize(static_cast<std::size_t>(picture.crop_width) * picture.crop_height * 4);
  } catch (const std::bad_alloc&) {
    return fail(native_decode_error(platform::kDecodeOutOfMemory));
  }
  nv12_to_bgra(picture, frame.pixels);
  frame.width = picture.crop_width;
  frame.height = picture.crop_height;
  if (frame.width == 0 || frame.height == 0 ||
      frame.pixels.size() != static_cast<std::size_t>(frame.width) * frame.height * 4) {
    return fail("VideoToolbox returned an invalid BGRA camera frame");
  }
  return std::optional<DecodedCameraFrame>(std::move(frame));
}

CameraLibraryHandOver::CameraLibraryHandOver(Loader loader) : loader_(std::move(loader)) {}

bool CameraLibraryHandOver::camera_for(std::uint32_t width, std::uint32_t height,
                                       const std::filesystem::path& library_path) {
  if (!library_) {
    auto loaded = loader_(library_path);
    if (!loaded) return false;  // the next frame tries again
    library_ = std::move(*loaded);
    delete_camera_ = reinterpret_cast<DeleteCamera>(library_->symbol("scDeleteCamera"));
    send_frame_ = reinterpret_cast<SendFrame>(library_->symbol("scSendFrame"));
  }
  const auto create_camera = reinterpret_cast<CreateCamera>(library_->symbol("scCreateCamera"));
  if (create_camera == nullptr || delete_camera_ == nullptr || send_frame_ == nullptr) return false;
  if (camera_ == nullptr || camera_width_ != width || camera_height_ != height) {
    if (camera_ != nullptr) delete_camera_(camera_);
    camera_ = create_camera(static_cast<std::int32_t>(width), static_cast<std::int32_t>(height), 0.0f);
    camera_width_ = width;
    camera_height_ = height;
    if (camera_ == nullptr) return false;
  }
  return true;
}

bool CameraLibraryHandOver::send_frame(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> bgra,
                                       const std::filesystem::path& library_path) {
  if (!camera_for(width, height, library_path)) return false;
  rgb_.resize(static_cast<std::size_t>(width) * height * 3);
  // Blue, green and red of each pixel kept in that order, alpha dropped.
  libyuv::ARGBToRGB24(bgra.data(), static_cast<int>(width * 4), rgb_.data(), static_cast<int>(width * 3),
                      static_cast<int>(width), static_cast<int>(height));
  (void)send_frame_(camera_, rgb_.data());
  return true;
}

bool CameraLibraryHandOver::send_three_byte_frame(std::uint32_t width, std::uint32_t height,
                                                  std::span<const std::uint8_t> three_byte,
                                                  const std::filesystem::path& library_path) {
  if (three_byte.size() != static_cast<std::size_t>(width) * height * 3) return false;
  if (!camera_for(width, height, library_path)) return false;
  (void)send_frame_(camera_, three_byte.data());
  return true;
}

void CameraLibraryHandOver::shutdown() {
  if (camera_ != nullptr && delete_camera_ != nullptr) delete_camera_(camera_);
  camera_ = nullptr;
  rgb_ = std::vector<std::uint8_t>();
}

}  // namespace korvanet::camera
