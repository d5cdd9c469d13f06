// The H.264 decoder here is libavcodec's. Its pictures are the coded frames (cropping is not
// applied) as NV12 with the decoder's row stride, and the stream's cropping rectangle becomes the
// visible area, as the system's decoder reports it. The decoder writes into buffers laid out by
// this wrapper: the luma plane is already the NV12 picture's, followed by room for the interleaved
// chroma, then the two chroma planes the decoder writes; only the chroma is interleaved per picture.
#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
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
// Planes start and rows are padded to this many bytes, enough for every SIMD width libavcodec uses.
constexpr std::size_t kPlaneAlignment = 64;
// Bytes after the last plane that SIMD reads may touch (as libavcodec's own buffers have).
constexpr std::size_t kTailPadding = 16 + kPlaneAlignment;

std::size_t align_up(std::size_t value, std::size_t to) { return (value + to - 1) / to * to; }

// Where a decoder buffer of one coded size keeps its parts, in bytes from the aligned start.
struct BufferLayout {
  int width = 0, height = 0;  // the coded size it is for
  std::size_t stride = 0;     // of the luma plane and of the NV12 picture
  std::size_t chroma_stride = 0;
  std::size_t u_offset = 0, v_offset = 0;
  std::size_t bytes = 0;  // with the alignment slack and the tail padding
};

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
    // One thread, no frame or slice threads: frame threads would hold pictures back, and the
    // stream is one slice a picture.
    context_->thread_count = 1;
    context_->opaque = this;
    if ((codec->capabilities & AV_CODEC_CAP_DR1) != 0) context_->get_buffer2 = &LibavH264Decoder::get_buffer;
    return avcodec_open2(context_, codec, nullptr) == 0;
  }

  ~LibavH264Decoder() override {
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&context_);
    // Frees the pool once its last buffer is back (none is out after the context is gone).
    av_buffer_pool_uninit(&pool_);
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

  // Planar 4:2:0 pictures get one buffer of this wrapper's layout; other formats libavcodec's own.
  static int get_buffer(AVCodecContext* context, AVFrame* frame, int flags) {
    auto* self = static_cast<LibavH264Decoder*>(context->opaque);
    if ((frame->format != AV_PIX_FMT_YUV420P && frame->format != AV_PIX_FMT_YUVJ420P) || frame->width <= 0 ||
        frame->height <= 0 || frame->width % 2 != 0 || frame->height % 2 != 0) {
      return avcodec_default_get_buffer2(context, frame, flags);
    }
    if (!self->pool_ || self->layout_.width != frame->width || self->layout_.height != frame->height) {
      if (!self->make_layout(frame->width, frame->height)) return avcodec_default_get_buffer2(context, frame, flags);
    }
    AVBufferRef* buffer = av_buffer_pool_get(self->pool_);
    if (buffer == nullptr) return AVERROR(ENOMEM);
    const BufferLayout& layout = self->layout_;
    const auto start = reinterpret_cast<std::uintptr_t>(buffer->data);
    std::uint8_t* base = buffer->data + (align_up(start, kPlaneAlignment) - start);
    frame->buf[0] = buffer;
    frame->data[0] = base;
    frame->data[1] = base + layout.u_offset;
    frame->data[2] = base + layout.v_offset;
    frame->linesize[0] = static_cast<int>(layout.stride);
    frame->linesize[1] = static_cast<int>(layout.chroma_stride);
    frame->linesize[2] = static_cast<int>(layout.chroma_stride);
    frame->extended_data = frame->data;
    return 0;
  }

  // The layout for a coded size, and a pool of its buffers (the old pool goes once its buffers are
  // back). The luma plane and the NV12 chroma after it cover at least the rows libavcodec asks for,
  // so its reads past the last coded row stay inside the buffer.
  bool make_layout(int width, int height) {
    int aligned_width = width, aligned_height = height;
    int linesize_align[AV_NUM_DATA_POINTERS] = {};
    avcodec_align_dimensions2(context_, &aligned_width, &aligned_height, linesize_align);
    std::size_t alignment = kPlaneAlignment;
    for (const int a : linesize_align) alignment = std::max(alignment, static_cast<std::size_t>(std::max(a, 1)));
    if (alignment % kPlaneAlignment != 0) return false;
    BufferLayout layout;
    layout.width = width;
    layout.height = height;
    layout.stride = align_up(static_cast<std::size_t>(aligned_width), alignment);
    if (layout.stride > kMaxStride) return false;
    layout.chroma_stride = align_up(static_cast<std::size_t>(aligned_width + 1) / 2, alignment);
    const std::size_t picture = layout.stride * static_cast<std::size_t>(height) * 3 / 2;
    const std::size_t luma_rows = layout.stride * static_cast<std::size_t>(aligned_height);
    layout.u_offset = align_up(std::max(picture, luma_rows), kPlaneAlignment);
    const std::size_t chroma_plane = layout.chroma_stride * static_cast<std::size_t>(aligned_height + 1) / 2;
    layout.v_offset = layout.u_offset + align_up(chroma_plane, kPlaneAlignment);
    layout.bytes = kPlaneAlignment + layout.v_offset + chroma_plane + kTailPadding;
    av_buffer_pool_uninit(&pool_);
    // Zeroed when first made, as libavcodec's own: the decoder reads (with weight 0) past its planes.
    pool_ = av_buffer_pool_init(layout.bytes, av_buffer_allocz);
    if (pool_ == nullptr) return false;
    layout_ = layout;
    return true;
  }

  // Whether the frame's planes are in one buffer of the current layout, with room for the NV12
  // chroma between its luma and chroma planes.
  bool in_own_buffer(const AVFrame& frame) const {
    if (!pool_ || frame.buf[0] == nullptr || frame.buf[1] != nullptr) return false;
    if (frame.width != layout_.width || frame.height != layout_.height) return false;
    const std::uint8_t* base = frame.data[0];
    const std::uint8_t* begin = frame.buf[0]->data;
    return base >= begin && base + layout_.bytes - kPlaneAlignment <= begin + frame.buf[0]->size &&
           static_cast<std::size_t>(frame.linesize[0]) == layout_.stride &&
           static_cast<std::size_t>(frame.linesize[1]) == layout_.chroma_stride &&
           static_cast<std::size_t>(frame.linesize[2]) == layout_.chroma_stride &&
           frame.data[1] == base + layout_.u_offset && frame.data[2] == base + layout_.v_offset;
  }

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
      // The picture stays in the frame's buffer, held until the next call.
      picture.data = nv12_picture();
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
    nv12_.clear();
    selected_ = type;
    return 0;
  }

  // The frame as NV12 of the selected stride: in place when it is in one of this wrapper's buffers
  // (its chroma interleaved into the room after the luma plane), else copied into a buffer of its own.
  std::span<const std::uint8_t> nv12_picture() {
    const std::size_t stride = stride_;
    const std::size_t bytes = stride * height_ * 3 / 2;
    if (in_own_buffer(*frame_) && static_cast<std::size_t>(frame_->linesize[0]) == stride) {
      interleave_chroma(frame_->data[0] + stride * height_);
      return {frame_->data[0], bytes};
    }
    nv12_.resize(bytes);
    for (std::uint32_t y = 0; y < height_; ++y) {
      std::memcpy(nv12_.data() + y * stride, frame_->data[0] + static_cast<std::ptrdiff_t>(y) * frame_->linesize[0],
                  width_);
    }
    interleave_chroma(nv12_.data() + stride * height_);
    return nv12_;
  }

  // The frame's two chroma planes into interleaved Cb/Cr rows of the selected stride.
  void interleave_chroma(std::uint8_t* chroma) {
    const std::size_t stride = stride_;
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
  std::vector<std::uint8_t> nv12_;  // the copy of a picture not in one of this wrapper's buffers
  AVBufferPool* pool_ = nullptr;
  BufferLayout layout_;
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
