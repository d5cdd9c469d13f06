#include "camera/camera_frames.hpp"

#include <libyuv/convert_from_argb.h>
#include <libyuv/rotate.h>
#include <libyuv/rotate_argb.h>

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define KORVANET_CAMERA_AVX2 1
#endif

namespace korvanet::camera {

namespace {

// Frames in flight: two in the bridge channel, one with the fan-out and its readers, one being made.
constexpr std::size_t kSpareFrames = 4;
// What the 3-byte writes may pass the end of their frame by.
constexpr std::size_t kThreeByteSlack = 16;
// Rows of a turned frame made at a time: their turned planes (1.5 bytes a pixel, 26 KB for a frame
// 1080 wide) stay in the first-level cache until they are converted.
constexpr std::uint32_t kTurnBandRows = 16;

std::uint8_t clamp_channel(int value) { return static_cast<std::uint8_t>(std::clamp(value, 0, 255)); }

void put_u32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void write_header(std::uint8_t* header, std::uint32_t width, std::uint32_t height, std::size_t pixel_bytes) {
  std::memset(header, 0, kCameraBridgeHeaderBytes);
  std::memcpy(header, "TLOQ", 4);
  put_u32(header + 4, 1);
  put_u32(header + 8, width);
  put_u32(header + 12, height);
  put_u32(header + 16, width * 4);
  std::memcpy(header + 20, "ARGB", 4);
  put_u32(header + 48, static_cast<std::uint32_t>(pixel_bytes));
}

libyuv::RotationMode rotation_mode(std::uint32_t degrees) {
  return degrees == 90 ? libyuv::kRotate90 : degrees == 180 ? libyuv::kRotate180 : libyuv::kRotate270;
}

bool turns(std::uint32_t degrees) { return degrees == 90 || degrees == 180 || degrees == 270; }

// BT.601 studio range in integers: C = 298 (max(Y, 16) - 16) + 128, each channel shifted down by 8
// and clamped. cb and cr are already centred on 0.
void bgra_pixel(int y, int cb, int cr, std::uint8_t* dst) {
  const int c = 298 * (std::max(y, 16) - 16) + 128;
  dst[0] = clamp_channel((c + 516 * cb) >> 8);
  dst[1] = clamp_channel((c - 100 * cb - 208 * cr) >> 8);
  dst[2] = clamp_channel((c + 409 * cr) >> 8);
  dst[3] = 255;
}

// Chroma pair k of a row: interleaved (NV12) or in two planes (I420).
struct InterleavedChroma {
  const std::uint8_t* uv;
  int cb(std::size_t k) const { return uv[2 * k] - 128; }
  int cr(std::size_t k) const { return uv[2 * k + 1] - 128; }
#if defined(__SSE2__)
  // Pairs k..k+3 as cb, cr bytes in the low half.
  __m128i four(std::size_t k) const { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(uv + 2 * k)); }
  // Pairs k..k+7.
  __m128i eight(std::size_t k) const { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(uv + 2 * k)); }
#endif
};

struct PlanarChroma {
  const std::uint8_t* u;
  const std::uint8_t* v;
  int cb(std::size_t k) const { return u[k] - 128; }
  int cr(std::size_t k) const { return v[k] - 128; }
#if defined(__SSE2__)
  __m128i four(std::size_t k) const {
    std::int32_t cbs, crs;
    std::memcpy(&cbs, u + k, 4);
    std::memcpy(&crs, v + k, 4);
    return _mm_unpacklo_epi8(_mm_cvtsi32_si128(cbs), _mm_cvtsi32_si128(crs));
  }
  __m128i eight(std::size_t k) const {
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(u + k)),
                             _mm_loadl_epi64(reinterpret_cast<const __m128i*>(v + k)));
  }
#endif
};

#if defined(__SSE2__)
// Eight pixels of the same formula: 32-bit sums from pairs of 16-bit terms, an arithmetic shift,
// and the clamp by saturating packs, so every result equals bgra_pixel's.
void bgra_eight(const std::uint8_t* luma, __m128i chroma_bytes, std::uint8_t* dst) {
  const __m128i zero = _mm_setzero_si128();
  __m128i y = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(luma)), zero);
  y = _mm_sub_epi16(_mm_max_epi16(y, _mm_set1_epi16(16)), _mm_set1_epi16(16));
  // (Y', 1) . (298, 128) for pixels 0..3 and 4..7.
  const __m128i luma_terms = _mm_set_epi16(128, 298, 128, 298, 128, 298, 128, 298);
  const __m128i ones = _mm_set1_epi16(1);
  const __m128i c_lo = _mm_madd_epi16(_mm_unpacklo_epi16(y, ones), luma_terms);
  const __m128i c_hi = _mm_madd_epi16(_mm_unpackhi_epi16(y, ones), luma_terms);
  const __m128i chroma = _mm_sub_epi16(_mm_unpacklo_epi8(chroma_bytes, zero), _mm_set1_epi16(128));
  // (cb, cr) . coefficients for each of the four pairs, then each pair's term for its two pixels.
  const auto channel = [&](__m128i coefficients) {
    const __m128i term = _mm_madd_epi16(chroma, coefficients);
    const __m128i lo = _mm_srai_epi32(_mm_add_epi32(c_lo, _mm_unpacklo_epi32(term, term)), 8);
    const __m128i hi = _mm_srai_epi32(_mm_add_epi32(c_hi, _mm_unpackhi_epi32(term, term)), 8);
    return _mm_packs_epi32(lo, hi);
  };
  const __m128i blue = channel(_mm_set_epi16(0, 516, 0, 516, 0, 516, 0, 516));
  const __m128i green = channel(_mm_set_epi16(-208, -100, -208, -100, -208, -100, -208, -100));
  const __m128i red = channel(_mm_set_epi16(409, 0, 409, 0, 409, 0, 409, 0));
  const __m128i bg = _mm_packus_epi16(blue, green);                       // B0..B7 G0..G7
  const __m128i ra = _mm_packus_epi16(red, _mm_set1_epi16(255));          // R0..R7 A..A
  const __m128i bg_pairs = _mm_unpacklo_epi8(bg, _mm_srli_si128(bg, 8));  // B0 G0 B1 G1 ...
  const __m128i ra_pairs = _mm_unpacklo_epi8(ra, _mm_srli_si128(ra, 8));  // R0 A R1 A ...
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_unpacklo_epi16(bg_pairs, ra_pairs));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16), _mm_unpackhi_epi16(bg_pairs, ra_pairs));
}
#endif

#if defined(KORVANET_CAMERA_AVX2)
// Two 16-bit values side by side in each 32-bit lane.
__attribute__((target("avx2"))) __m256i pairs(int low, int high) {
  return _mm256_set1_epi32(
      static_cast<int>(static_cast<std::uint16_t>(low) | (std::uint32_t{static_cast<std::uint16_t>(high)} << 16)));
}

// Sixteen pixels, as bgra_eight: the in-lane steps keep pixels 0..7 in the low lane and 8..15 in
// the high one until the two stores.
__attribute__((target("avx2"))) void bgra_sixteen(const std::uint8_t* luma, __m128i chroma_bytes, std::uint8_t* dst,
                                                  std::uint8_t* three) {
  __m256i y = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(luma)));
  y = _mm256_sub_epi16(_mm256_max_epi16(y, _mm256_set1_epi16(16)), _mm256_set1_epi16(16));
  const __m256i luma_terms = pairs(298, 128);
  const __m256i ones = _mm256_set1_epi16(1);
  const __m256i c_lo = _mm256_madd_epi16(_mm256_unpacklo_epi16(y, ones), luma_terms);
  const __m256i c_hi = _mm256_madd_epi16(_mm256_unpackhi_epi16(y, ones), luma_terms);
  const __m256i chroma = _mm256_sub_epi16(_mm256_cvtepu8_epi16(chroma_bytes), _mm256_set1_epi16(128));
  const auto channel = [&](__m256i coefficients) __attribute__((target("avx2"))) {
    const __m256i term = _mm256_madd_epi16(chroma, coefficients);
    const __m256i lo = _mm256_srai_epi32(_mm256_add_epi32(c_lo, _mm256_unpacklo_epi32(term, term)), 8);
    const __m256i hi = _mm256_srai_epi32(_mm256_add_epi32(c_hi, _mm256_unpackhi_epi32(term, term)), 8);
    return _mm256_packs_epi32(lo, hi);
  };
  const __m256i blue = channel(pairs(516, 0));
  const __m256i green = channel(pairs(-100, -208));
  const __m256i red = channel(pairs(0, 409));
  const __m256i bg = _mm256_packus_epi16(blue, green);
  const __m256i ra = _mm256_packus_epi16(red, _mm256_set1_epi16(255));
  const __m256i bg_pairs = _mm256_unpacklo_epi8(bg, _mm256_srli_si256(bg, 8));
  const __m256i ra_pairs = _mm256_unpacklo_epi8(ra, _mm256_srli_si256(ra, 8));
  const __m256i lo = _mm256_unpacklo_epi16(bg_pairs, ra_pairs);  // pixels 0..3 and 8..11
  const __m256i hi = _mm256_unpackhi_epi16(bg_pairs, ra_pairs);  // pixels 4..7 and 12..15
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), _mm256_permute2x128_si256(lo, hi, 0x20));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 32), _mm256_permute2x128_si256(lo, hi, 0x31));
  if (three == nullptr) return;
  // Alpha dropped: 12 bytes from each group of four pixels; each 16-byte store's last 4 bytes are
  // overwritten by the next store (the last one's by what follows, or the buffer's slack).
  const __m256i drop_alpha = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0, 1, 2, 4, 5, 6,
                                              8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  const __m256i lo3 = _mm256_shuffle_epi8(lo, drop_alpha);
  const __m256i hi3 = _mm256_shuffle_epi8(hi, drop_alpha);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(three), _mm256_castsi256_si128(lo3));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(three + 12), _mm256_castsi256_si128(hi3));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(three + 24), _mm256_extracti128_si256(lo3, 1));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(three + 36), _mm256_extracti128_si256(hi3, 1));
}

template <class Chroma>
__attribute__((target("avx2"))) std::size_t bgra_sixteens(const std::uint8_t* luma, const Chroma& chroma, std::size_t x,
                                                          std::size_t end, std::uint8_t*& dst, std::uint8_t*& three) {
  for (; x + 16 <= end; x += 16, dst += 64) {
    bgra_sixteen(luma + x, chroma.eight(x / 2), dst, three);
    if (three != nullptr) three += 48;
  }
  return x;
}

bool has_avx2() {
  static const bool present = __builtin_cpu_supports("avx2");
  return present;
}
#endif

// Blue, green and red of `count` BGRA pixels.
void three_byte_copy(const std::uint8_t* bgra, std::size_t count, std::uint8_t* three) {
  for (std::size_t i = 0; i < count; ++i) std::memcpy(three + 3 * i, bgra + 4 * i, 3);
}

// Columns x..end of one row; luma[x] is the pixel's luma and chroma pair x / 2 its colour. With
// `three`, the row's 3-byte pixels too (the buffer needs kThreeByteSlack bytes after the last row).
template <class Chroma>
void bgra_row(const std::uint8_t* luma, const Chroma& chroma, std::size_t x, std::size_t end, std::uint8_t* dst,
              std::uint8_t* three = nullptr) {
  const auto pixel = [&] {
    bgra_pixel(luma[x], chroma.cb(x / 2), chroma.cr(x / 2), dst);
    if (three != nullptr) {
      three_byte_copy(dst, 1, three);
      three += 3;
    }
    ++x;
    dst += 4;
  };
  if (x < end && (x & 1) != 0) pixel();
#if defined(KORVANET_CAMERA_AVX2)
  if (has_avx2()) x = bgra_sixteens(luma, chroma, x, end, dst, three);
#endif
#if defined(__SSE2__)
  for (; x + 8 <= end; x += 8, dst += 32) {
    bgra_eight(luma + x, chroma.four(x / 2), dst);
    if (three != nullptr) {
      three_byte_copy(dst, 8, three);
      three += 24;
    }
  }
#endif
  while (x < end) pixel();
}

}  // namespace

bool valid_frame_size(std::uint32_t width, std::uint32_t height, std::size_t bytes) {
  return width >= 1 && width <= kMaxCameraFrameDimension && height >= 1 && height <= kMaxCameraFrameDimension &&
         bytes == static_cast<std::size_t>(width) * height * 4;
}

void nv12_to_bgra(const platform::Nv12Picture& picture, std::span<std::uint8_t> out) {
  const std::size_t stride = picture.stride;
  const std::uint8_t* luma = picture.data.data();
  const std::uint8_t* chroma = luma + stride * picture.height;
  const std::size_t row_bytes = std::size_t{picture.crop_width} * 4;
  for (std::uint32_t r = 0; r < picture.crop_height; ++r) {
    const std::size_t y_row = picture.crop_y + r;
    bgra_row(luma + y_row * stride, InterleavedChroma{chroma + (y_row / 2) * stride}, picture.crop_x,
             std::size_t{picture.crop_x} + picture.crop_width, out.data() + r * row_bytes);
  }
}

DecodedCameraFrame rotate_camera_frame(DecodedCameraFrame frame, std::uint32_t degrees) {
  const std::uint32_t w = frame.width;
  const std::uint32_t h = frame.height;
  if (!valid_frame_size(w, h, frame.pixels.size())) return {};
  if (!turns(degrees)) return frame;
  DecodedCameraFrame out;
  out.pixels.resize(frame.pixels.size());
  out.width = degrees == 180 ? w : h;
  out.height = degrees == 180 ? h : w;
  libyuv::ARGBRotate(frame.pixels.data(), static_cast<int>(w * 4), out.pixels.data(), static_cast<int>(out.width * 4),
                     static_cast<int>(w), static_cast<int>(h), rotation_mode(degrees));
  return out;
}

CameraBridgeFrame make_camera_bridge_frame(std::uint32_t width, std::uint32_t height,
                                           std::span<const std::uint8_t> pixels) {
  auto frame = std::make_shared<std::vector<std::uint8_t>>(kCameraBridgeHeaderBytes + pixels.size());
  write_header(frame->data(), width, height, pixels.size());
  std::memcpy(frame->data() + kCameraBridgeHeaderBytes, pixels.data(), pixels.size());
  return frame;
}

CameraFramePool::CameraFramePool() : spares_(std::make_shared<Spares>()) {}

std::shared_ptr<CameraFramePool::Buffer> CameraFramePool::take(std::size_t bytes) {
  std::unique_ptr<Buffer> buffer;
  {
    std::lock_guard lock(spares_->mutex);
    if (!spares_->buffers.empty()) {
      buffer = std::move(spares_->buffers.back());
      spares_->buffers.pop_back();
    }
  }
  if (!buffer) buffer = std::make_unique<Buffer>();
  buffer->resize(bytes);
  // The deleter runs where the last reader lets go; the spares outlive the pool while frames are out.
  return std::shared_ptr<Buffer>(buffer.release(), [spares = spares_](Buffer* done) {
    std::unique_ptr<Buffer> owned(done);
    std::lock_guard lock(spares->mutex);
    if (spares->buffers.size() < kSpareFrames) spares->buffers.push_back(std::move(owned));
  });
}

std::uint8_t* CameraFramePool::scratch(std::size_t bytes) {
  if (scratch_.size() < bytes) scratch_.resize(bytes);
  return scratch_.data();
}

std::uint8_t* CameraFramePool::three_byte(std::size_t bytes) {
  if (three_byte_.size() < bytes) three_byte_.resize(bytes);
  return three_byte_.data();
}

void CameraFramePool::release() {
  std::vector<std::unique_ptr<Buffer>> spare;
  {
    std::lock_guard lock(spares_->mutex);
    spare.swap(spares_->buffers);
  }
  scratch_ = Buffer();
  three_byte_ = Buffer();
}

RenderedCameraFrame render_camera_frame(const platform::Nv12Picture& picture, std::uint32_t degrees,
                                        CameraFramePool& pool) {
  const bool quarter = degrees == 90 || degrees == 270;
  const std::uint32_t cw = picture.crop_width, ch = picture.crop_height;
  const std::uint32_t w = quarter ? ch : cw, h = quarter ? cw : ch;
  const std::size_t pixel_bytes = std::size_t{w} * h * 4;
  auto frame = pool.take(kCameraBridgeHeaderBytes + pixel_bytes);
  write_header(frame->data(), w, h, pixel_bytes);
  std::uint8_t* pixels = frame->data() + kCameraBridgeHeaderBytes;
  std::uint8_t* three = pool.three_byte(std::size_t{w} * h * 3 + kThreeByteSlack);
  const std::size_t stride = picture.stride;
  const std::uint8_t* luma = picture.data.data();
  const std::uint8_t* chroma = luma + stride * picture.height;
  const bool even = ((picture.crop_x | picture.crop_y | cw | ch) & 1) == 0;
  if (!turns(degrees)) {
    for (std::uint32_t r = 0; r < h; ++r) {
      const std::size_t y_row = picture.crop_y + r;
      bgra_row(luma + y_row * stride, InterleavedChroma{chroma + (y_row / 2) * stride}, picture.crop_x,
               std::size_t{picture.crop_x} + cw, pixels + std::size_t{r} * w * 4, three + std::size_t{r} * w * 3);
    }
  } else if (even) {
    // The planes are turned first (1.5 bytes a pixel moved instead of 4), a band of rows at a time
    // so that each turned band is still in the cache when it is converted. With an even area every
    // pixel keeps its chroma pair, so the result is the same as converting first.
    const std::uint32_t band = std::min(kTurnBandRows, h);
    std::uint8_t* turned_y = pool.scratch(std::size_t{w} * band * 3 / 2);
    std::uint8_t* turned_u = turned_y + std::size_t{w} * band;
    std::uint8_t* turned_v = turned_u + std::size_t{w / 2} * (band / 2);
    for (std::uint32_t r0 = 0; r0 < h; r0 += band) {
      const std::uint32_t rows = std::min(band, h - r0);
      // The part of the picture that becomes rows r0.. of the frame: columns for a quarter turn
      // (from the left for 90 degrees, from the right for 270), rows from the bottom for a half.
      std::uint32_t x = picture.crop_x, y = picture.crop_y, part_w = cw, part_h = ch;
      if (degrees == 90) {
        x += r0;
        part_w = rows;
      } else if (degrees == 270) {
        x += cw - r0 - rows;
        part_w = rows;
      } else {
        y += ch - r0 - rows;
        part_h = rows;
      }
      libyuv::NV12ToI420Rotate(
          luma + std::size_t{y} * stride + x, static_cast<int>(stride), chroma + std::size_t{y / 2} * stride + x,
          static_cast<int>(stride), turned_y, static_cast<int>(w), turned_u, static_cast<int>(w / 2), turned_v,
          static_cast<int>(w / 2), static_cast<int>(part_w), static_cast<int>(part_h), rotation_mode(degrees));
      for (std::uint32_t r = 0; r < rows; ++r) {
        const std::size_t half = std::size_t{r / 2} * (w / 2);
        const std::size_t out = std::size_t{r0 + r} * w;
        bgra_row(turned_y + std::size_t{r} * w, PlanarChroma{turned_u + half, turned_v + half}, 0, w, pixels + out * 4,
                 three + out * 3);
      }
    }
  } else {
    std::uint8_t* upright = pool.scratch(pixel_bytes);
    nv12_to_bgra(picture, {upright, pixel_bytes});
    libyuv::ARGBRotate(upright, static_cast<int>(cw * 4), pixels, static_cast<int>(w * 4), static_cast<int>(cw),
                       static_cast<int>(ch), rotation_mode(degrees));
    libyuv::ARGBToRGB24(pixels, static_cast<int>(w * 4), three, static_cast<int>(w * 3), static_cast<int>(w),
                        static_cast<int>(h));
  }
  return {std::move(frame), w, h, {three, std::size_t{w} * h * 3}};
}

}  // namespace korvanet::camera
