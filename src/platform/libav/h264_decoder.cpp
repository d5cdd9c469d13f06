// The H.264 decoder here is libavcodec's. Its pictures are the coded frames (cropping is not
// applied), repacked from planar 4:2:0 into NV12 with the decoder's row stride, and the stream's
// cropping rectangle becomes the visible area, as the system's decoder reports it.
#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include "platform/video_decoder.hpp"

namespace korvanet::platform {

namespace {

// The answer when the stream offers no NV12-convertible output (a 10-bit or 4:2:2 stream).
constexpr std::int32_t kNoOutputType = static_cast<std::int32_t>(0xC00D36B9u);
constexpr std::uint32_t kMaxDimension = 4096;
constexpr std::uint32_t kMaxStride = 8192;
constexpr int kOutputAttempts = 3;

struct OutputType {
  int format = AV_PIX_FMT_NONE;
  int coded_width = 0;
  int coded_height = 0;
  std::size_t crop[4] = {0, 0, 0, 0};  // top, bottom, left, right
  bool operator==(const OutputType& other) const {
    return format == other.format && coded_width == other.coded_width && coded_height == other.coded_height &&
           std::equal(std::begin(crop), std::end(crop), std::begin(other.crop));
  }
};

class LibavH264Decoder final : public VideoDecoder {
 public:
  bool open() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (codec == nullptr) return false;
    context_ = avcodec_alloc_context3(codec);
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
    if (context_ == nullptr || packet_ == nullptr || frame_ == nullptr) return false;
    context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    context_->apply_cropping = 0;
    context_->thread_count = 1;  // frame threads would hold pictures back
    return avcodec_open2(context_, codec, nullptr) == 0;
  }

  ~LibavH264Decoder() override {
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&context_);
  }

  std::int32_t decode(std::span<const std::uint8_t> unit, Nv12Picture& picture) override {
    if (unit.empty() || unit.size() > kMaxAccessUnitBytes) return kDecodeInvalidArgument;
    // libavcodec reads a little past the end of its input.
    input_.assign(unit.begin(), unit.end());
    input_.resize(unit.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    packet_->data = input_.data();
    packet_->size = static_cast<int>(unit.size());
    int sent = avcodec_send_packet(context_, packet_);
    if (sent == AVERROR(EAGAIN)) {
      // A picture is still held: it comes out first, and the unit goes in after it.
      const std::int32_t held = receive(picture);
      sent = avcodec_send_packet(context_, packet_);
      if (sent < 0 && sent != AVERROR(EAGAIN)) return failure_code(sent);
      if (held != kDecodeNeedMoreInput) return held;
    } else if (sent < 0) {
      return failure_code(sent);
    }
    return receive(picture);
  }

 private:
  static std::int32_t failure_code(int error) { return error == AVERROR(ENOMEM) ? kDecodeOutOfMemory : kDecodeFailed; }

  std::int32_t receive(Nv12Picture& picture) {
    for (int attempt = 0; attempt < kOutputAttempts; ++attempt) {
      const int got = avcodec_receive_frame(context_, frame_);
      if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return kDecodeNeedMoreInput;
      if (got < 0) return failure_code(got);
      const OutputType type{frame_->format,
                            frame_->width,
                            frame_->height,
                            {frame_->crop_top, frame_->crop_bottom, frame_->crop_left, frame_->crop_right}};
      if (!selected_ || !(type == *selected_)) {
        // A stream change: the new output type is selected before its first picture is taken.
        if (const std::int32_t selected = select_output(type); selected != 0) {
          av_frame_unref(frame_);
          return selected;
        }
      }
      repack();
      av_frame_unref(frame_);
      picture.data = nv12_;
      picture.width = width_;
      picture.height = height_;
      picture.stride = stride_;
      picture.crop_x = crop_x_;
      picture.crop_y = crop_y_;
      picture.crop_width = crop_width_;
      picture.crop_height = crop_height_;
      return kDecodePicture;
    }
    return kDecodeNeedMoreInput;
  }

  std::int32_t select_output(const OutputType& type) {
    selected_.reset();
    if (type.format != AV_PIX_FMT_YUV420P && type.format != AV_PIX_FMT_YUVJ420P) return kNoOutputType;
    if (type.coded_width <= 0 || type.coded_height <= 0) return kDecodeInvalidArgument;
    const auto width = static_cast<std::uint32_t>(type.coded_width);
    const auto height = static_cast<std::uint32_t>(type.coded_height);
    if (width > kMaxDimension || height > kMaxDimension || width % 2 != 0 || height % 2 != 0) {
      return kDecodeInvalidArgument;
    }
    const auto stride = static_cast<std::uint32_t>(std::max(frame_->linesize[0], 0));
    if (stride < width || stride > kMaxStride) return kDecodeInvalidArgument;
    width_ = width;
    height_ = height;
    stride_ = stride;
    crop_x_ = 0;
    crop_y_ = 0;
    crop_width_ = width;
    crop_height_ = height;
    const std::size_t top = type.crop[0], bottom = type.crop[1], left = type.crop[2], right = type.crop[3];
    if (top + bottom < height && left + right < width) {
      crop_x_ = static_cast<std::uint32_t>(left);
      crop_y_ = static_cast<std::uint32_t>(top);
      crop_width_ = static_cast<std::uint32_t>(width - left - right);
      crop_height_ = static_cast<std::uint32_t>(height - top - bottom);
    }
    nv12_.assign(static_cast<std::size_t>(stride_) * height_ * 3 / 2, 0);
    selected_ = type;
    return 0;
  }

  // Planar 4:2:0 into NV12 of the selected stride.
  void repack() {
    const std::size_t stride = stride_;
    for (std::uint32_t y = 0; y < height_; ++y) {
      std::memcpy(nv12_.data() + y * stride, frame_->data[0] + static_cast<std::ptrdiff_t>(y) * frame_->linesize[0],
                  width_);
    }
    std::uint8_t* chroma = nv12_.data() + stride * height_;
    const std::uint32_t pairs = width_ / 2;
    for (std::uint32_t y = 0; y < height_ / 2; ++y) {
      const std::uint8_t* cb = frame_->data[1] + static_cast<std::ptrdiff_t>(y) * frame_->linesize[1];
      const std::uint8_t* cr = frame_->data[2] + static_cast<std::ptrdiff_t>(y) * frame_->linesize[2];
      std::uint8_t* row = chroma + y * stride;
      std::uint32_t x = 0;
#if defined(__SSE2__)
      for (; x + 16 <= pairs; x += 16) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cb + x));
        const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cr + x));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(row + 2 * x), _mm_unpacklo_epi8(b, r));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(row + 2 * x + 16), _mm_unpackhi_epi8(b, r));
      }
#endif
      for (; x < pairs; ++x) {
        row[2 * x] = cb[x];
        row[2 * x + 1] = cr[x];
      }
    }
  }

  AVCodecContext* context_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  std::vector<std::uint8_t> input_;
  std::vector<std::uint8_t> nv12_;
  std::optional<OutputType> selected_;
  std::uint32_t width_ = 0, height_ = 0, stride_ = 0;
  std::uint32_t crop_x_ = 0, crop_y_ = 0, crop_width_ = 0, crop_height_ = 0;
};

}  // namespace

}  // namespace korvanet::platform

// The module's one entry, looked up by name when the first camera stream arrives (until then the
// program does not load libavcodec and its codecs). Null when the decoder does not open; the caller
// owns the decoder.
extern "C" __attribute__((visibility("default"))) korvanet::platform::VideoDecoder* korvanet_create_h264_decoder() {
  auto decoder = std::make_unique<korvanet::platform::LibavH264Decoder>();
  if (!decoder->open()) return nullptr;
  return decoder.release();
}
