#include "second_screen/software_encoder.hpp"

#include <wels/codec_api.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace korvanet::second_screen {

namespace {

// The conversion is the hottest loop of the stream: built for AVX-512 and AVX2 as well where the
// compiler can pick per machine (not under the sanitizers, whose start-up runs after such a pick).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define KORVANET_VECTOR_CLONES __attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#else
#define KORVANET_VECTOR_CLONES
#endif

std::uint32_t word(const std::uint8_t* pixel) {
  std::uint32_t w;
  std::memcpy(&w, pixel, 4);  // one load; B in bits 0-7, G 8-15, R 16-23
  return w;
}

constexpr std::uint32_t kBlueRed = 0x00FF00FF;

// 66R + 25B comes from one multiply: B and R sit 16 bits apart, so (B + R<<16) * (66 + 25<<16)
// holds 66R + 25B in its upper half (below 2^16, and the lower half 66B never carries into it).
std::uint8_t luma(std::uint32_t p) {
  const std::uint32_t blue_red = ((p & kBlueRed) * 0x00190042u) >> 16;
  return static_cast<std::uint8_t>(((blue_red + ((p >> 8) & 255) * 129) >> 8) + 16);
}

// One pass over two rows, a 2x2 block per step: four Y, one U, one V. Indices are 64-bit so the
// compiler sees plain consecutive loads (32-bit ones could wrap and turn into gathers); the block's
// channel sums come two at a time from the masked words (each sum at most 1020).
KORVANET_VECTOR_CLONES
void convert_row_pair(const std::uint8_t* __restrict top, const std::uint8_t* __restrict bottom, std::size_t width,
                      std::uint8_t* __restrict y_top, std::uint8_t* __restrict y_bottom, std::uint8_t* __restrict u,
                      std::uint8_t* __restrict v) {
  for (std::size_t x = 0; x < width / 2; ++x) {
    const std::uint32_t a = word(top + 8 * x), b = word(top + 8 * x + 4);
    const std::uint32_t c = word(bottom + 8 * x), d = word(bottom + 8 * x + 4);
    y_top[2 * x] = luma(a);
    y_top[2 * x + 1] = luma(b);
    y_bottom[2 * x] = luma(c);
    y_bottom[2 * x + 1] = luma(d);
    const std::uint32_t blue_red = (a & kBlueRed) + (b & kBlueRed) + (c & kBlueRed) + (d & kBlueRed);
    const std::uint32_t green = ((a >> 8) & 255) + ((b >> 8) & 255) + ((c >> 8) & 255) + ((d >> 8) & 255);
    const auto blue = static_cast<std::int32_t>((blue_red & 0xFFFF) >> 2);
    const auto red = static_cast<std::int32_t>(blue_red >> 18);
    const auto g = static_cast<std::int32_t>(green >> 2);
    // Arithmetic shifts of signed values, then modulo 256.
    u[x] = static_cast<std::uint8_t>(((112 * blue - 74 * g - 38 * red) >> 8) + 128);
    v[x] = static_cast<std::uint8_t>(((112 * red - 94 * g - 18 * blue) >> 8) + 128);
  }
}

#if defined(__x86_64__) && defined(__GNUC__)
#define KORVANET_AVX2 __attribute__((target("avx2")))

KORVANET_AVX2 __m256i load32(const std::uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }

// Luma of 32 pixels: their bytes go signed (v - 128) so 129 fits a multiply of unsigned by signed
// bytes; the weighted sum then stays within 16 bits and the bias (220 * 128 + 16 * 256) is added back.
KORVANET_AVX2 void luma_row(const __m256i* px, std::uint8_t* out) {
  const __m256i flip = _mm256_set1_epi8(static_cast<char>(0x80));
  const __m256i weights = _mm256_set1_epi32(0x00428119);  // B 25, G 129, R 66, X 0
  const __m256i bias = _mm256_set1_epi16(static_cast<short>(32256));
  __m256i t[4];
  for (int i = 0; i < 4; ++i) t[i] = _mm256_maddubs_epi16(weights, _mm256_xor_si256(px[i], flip));
  const __m256i low = _mm256_srli_epi16(_mm256_add_epi16(_mm256_hadd_epi16(t[0], t[1]), bias), 8);
  const __m256i high = _mm256_srli_epi16(_mm256_add_epi16(_mm256_hadd_epi16(t[2], t[3]), bias), 8);
  _mm256_storeu_si256(
      reinterpret_cast<__m256i*>(out),
      _mm256_permutevar8x32_epi32(_mm256_packus_epi16(low, high), _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)));
}

// The same values as the loop above, 32 pixels of two rows a step. Chroma: the 2x2 sums in 16 bits,
// truncated to bytes, then one multiply of unsigned by signed bytes per plane. Returns how many
// pixels of the row it converted (a multiple of 32); the plain loop does the rest.
KORVANET_AVX2 std::size_t convert_row_pair_avx2(const std::uint8_t* top, const std::uint8_t* bottom, std::size_t width,
                                                std::uint8_t* y_top, std::uint8_t* y_bottom, std::uint8_t* u,
                                                std::uint8_t* v) {
  // Within each 4-pixel lane: B0 B1 G0 G1 R0 R1 X0 X1 B2 B3 ..., so adjacent bytes add up per channel.
  const __m256i pairs = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15, 0, 4, 1, 5, 2, 6, 3, 7,
                                         8, 12, 9, 13, 10, 14, 11, 15);
  const __m256i ones = _mm256_set1_epi8(1);
  const __m256i u_weights = _mm256_set1_epi32(static_cast<int>(0x00DAB670));  // 112, -74, -38, 0
  const __m256i v_weights = _mm256_set1_epi32(static_cast<int>(0x0070A2EE));  // -18, -94, 112, 0
  const __m256i chroma_bias = _mm256_set1_epi16(128);
  // After the packs the blocks sit as 0 1 4 5 8 9 12 13 2 3 6 7 ...; this puts them back in order.
  const __m256i blocks = _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15, 0, 1, 8, 9, 2, 3, 10,
                                          11, 4, 5, 12, 13, 6, 7, 14, 15);
  std::size_t x = 0;
  for (; x + 32 <= width; x += 32) {
    __m256i a[4], b[4], sums[4];
    for (int i = 0; i < 4; ++i) {
      a[i] = load32(top + 4 * (x + 8 * i));
      b[i] = load32(bottom + 4 * (x + 8 * i));
    }
    luma_row(a, y_top + x);
    luma_row(b, y_bottom + x);
    for (int i = 0; i < 4; ++i) {
      const __m256i s = _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_shuffle_epi8(a[i], pairs), ones),
                                         _mm256_maddubs_epi16(_mm256_shuffle_epi8(b[i], pairs), ones));
      sums[i] = _mm256_srli_epi16(s, 2);
    }
    const __m256i avg01 = _mm256_packus_epi16(sums[0], sums[1]);
    const __m256i avg23 = _mm256_packus_epi16(sums[2], sums[3]);
    const __m256i us =
        _mm256_hadd_epi16(_mm256_maddubs_epi16(avg01, u_weights), _mm256_maddubs_epi16(avg23, u_weights));
    const __m256i vs =
        _mm256_hadd_epi16(_mm256_maddubs_epi16(avg01, v_weights), _mm256_maddubs_epi16(avg23, v_weights));
    const __m256i uv = _mm256_packus_epi16(_mm256_add_epi16(_mm256_srai_epi16(us, 8), chroma_bias),
                                           _mm256_add_epi16(_mm256_srai_epi16(vs, 8), chroma_bias));
    const __m256i planes = _mm256_shuffle_epi8(_mm256_permute4x64_epi64(uv, 0xD8), blocks);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(u + x / 2), _mm256_castsi256_si128(planes));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(v + x / 2), _mm256_extracti128_si256(planes, 1));
  }
  return x;
}

bool has_avx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#else
std::size_t convert_row_pair_avx2(const std::uint8_t*, const std::uint8_t*, std::size_t, std::uint8_t*, std::uint8_t*,
                                  std::uint8_t*, std::uint8_t*) {
  return 0;
}
bool has_avx2() { return false; }
#endif

std::string call_failed(const char* call, int code) {
  return fmt::format("OpenH264 {} failed with code {}", call, code);
}

void fill_parameters(ISVCEncoder& encoder, SEncParamExt& p, std::uint32_t width, std::uint32_t height,
                     std::uint32_t bitrate, std::uint32_t fps) {
  encoder.GetDefaultParams(&p);
  p.iUsageType = CAMERA_VIDEO_REAL_TIME;
  p.iPicWidth = static_cast<int>(width);
  p.iPicHeight = static_cast<int>(height);
  p.iTargetBitrate = static_cast<int>(bitrate);
  p.iRCMode = RC_BITRATE_MODE;
  p.fMaxFrameRate = static_cast<float>(fps);
  p.iTemporalLayerNum = 1;
  p.iSpatialLayerNum = 1;
  SSpatialLayerConfig& layer = p.sSpatialLayers[0];
  layer.iVideoWidth = static_cast<int>(width);
  layer.iVideoHeight = static_cast<int>(height);
  layer.fFrameRate = static_cast<float>(fps);
  layer.iSpatialBitrate = static_cast<int>(bitrate);
  layer.iMaxSpatialBitrate = static_cast<int>(bitrate);
  layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
  layer.sSliceArgument.uiSliceNum = 1;
  // The stream says what the conversion makes: studio range and the BT.601 matrix (SMPTE 170M),
  // over the desktop's own sRGB primaries and transfer.
  layer.bVideoSignalTypePresent = true;
  layer.bFullRange = false;
  layer.bColorDescriptionPresent = true;
  layer.uiColorPrimaries = CP_BT709;
  layer.uiTransferCharacteristics = TRC_IEC61966_2_1;
  layer.uiColorMatrix = CM_SMPTE170M;
  p.iComplexityMode = LOW_COMPLEXITY;
  p.uiIntraPeriod = 0;  // key frames are forced by the streamer
  p.eSpsPpsIdStrategy = CONSTANT_ID;
  p.bEnableFrameSkip = false;
  p.iMaxQp = 51;
  p.iMinQp = 0;
  p.bEnableLongTermReference = false;
  p.iLtrMarkPeriod = 30;
  p.iMultipleThreadIdc = 4;
  p.iLoopFilterDisableIdc = 0;
  p.bEnableDenoise = false;
  p.bEnableBackgroundDetection = false;
  p.bEnableAdaptiveQuant = false;
  p.bEnableSceneChangeDetect = false;
}

}  // namespace

void convert_bgrx_to_i420(std::span<const std::uint8_t> bgrx, std::uint32_t width, std::uint32_t height,
                          std::span<std::uint8_t> i420) {
  const std::size_t luma = std::size_t{width} * height;
  std::uint8_t* y = i420.data();
  std::uint8_t* u = y + luma;
  std::uint8_t* v = u + luma / 4;
  const std::size_t stride = std::size_t{width} * 4;
  const bool vector = has_avx2();
  for (std::uint32_t row = 0; row + 1 < height; row += 2) {
    const std::uint8_t* top = bgrx.data() + row * stride;
    const std::uint8_t* bottom = top + stride;
    std::uint8_t* y_top = y + std::size_t{row} * width;
    std::uint8_t* y_bottom = y_top + width;
    std::uint8_t* u_row = u + std::size_t{row / 2} * (width / 2);
    std::uint8_t* v_row = v + std::size_t{row / 2} * (width / 2);
    const std::size_t done = vector ? convert_row_pair_avx2(top, bottom, width, y_top, y_bottom, u_row, v_row) : 0;
    convert_row_pair(top + 4 * done, bottom + 4 * done, width - done, y_top + done, y_bottom + done, u_row + done / 2,
                     v_row + done / 2);
  }
}

SoftwareH264Encoder::SoftwareH264Encoder(ISVCEncoder* encoder, std::uint32_t bitrate, std::uint32_t fps)
    : encoder_(encoder), bitrate_(bitrate), fps_(fps) {}

SoftwareH264Encoder::~SoftwareH264Encoder() {
  if (initialised_) encoder_->Uninitialize();
  WelsDestroySVCEncoder(encoder_);
}

Result<std::unique_ptr<SoftwareH264Encoder>> create_software_encoder(std::uint32_t bitrate, std::uint32_t fps) {
  ISVCEncoder* encoder = nullptr;
  if (const int code = WelsCreateSVCEncoder(&encoder); code != 0 || !encoder) {
    return fail(call_failed("WelsCreateSVCEncoder", code));
  }
  // Quiet before initialisation too: the library takes the trace level at any time, and otherwise its
  // parameter check warns on standard error about the frame-skip setting the stream relies on.
  int trace = WELS_LOG_QUIET;
  if (const int code = encoder->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace); code != 0) {
    WelsDestroySVCEncoder(encoder);
    return fail(call_failed("SetOption(trace level)", code));
  }
  return std::unique_ptr<SoftwareH264Encoder>(new SoftwareH264Encoder(encoder, bitrate, fps));
}

struct EncodedPictureWriter {
  static Result<EncodedPicture> convert_and_encode(SoftwareH264Encoder& e, std::span<const std::uint8_t> pixels,
                                                   std::uint32_t width, std::uint32_t height, bool force_key) {
    e.i420_.resize(std::size_t{width} * height * 3 / 2);
    convert_bgrx_to_i420(pixels, width, height, e.i420_);
    return encode(e, e.i420_, width, height, force_key);
  }

  static Result<EncodedPicture> encode(SoftwareH264Encoder& e, std::span<const std::uint8_t> i420, std::uint32_t width,
                                       std::uint32_t height, bool force_key) {
    const std::size_t luma = std::size_t{width} * height;
    ISVCEncoder& encoder = *e.encoder_;
    if (force_key) encoder.ForceIntraFrame(true);
    if (!e.initialised_ || width != e.width_ || height != e.height_) {
      if (std::max(width, height) > kMaxEncodedLongSide || std::min(width, height) > kMaxEncodedShortSide) {
        return fail("Encoder max resolution 3840x2160 horizontal or 2160x3840 vertical");
      }
      SEncParamExt parameters;
      fill_parameters(encoder, parameters, width, height, e.bitrate_, e.fps_);
      if (!e.initialised_) {
        if (const int code = encoder.InitializeExt(&parameters); code != 0)
          return fail(call_failed("InitializeExt", code));
        e.initialised_ = true;
        int trace = WELS_LOG_QUIET;
        if (const int code = encoder.SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace); code != 0)
          return fail(call_failed("SetOption(trace level)", code));
        int format = videoFormatI420;
        if (const int code = encoder.SetOption(ENCODER_OPTION_DATAFORMAT, &format); code != 0)
          return fail(call_failed("SetOption(data format)", code));
      } else {
        if (const int code = encoder.SetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &parameters); code != 0)
          return fail(call_failed("SetOption(parameters)", code));
        encoder.ForceIntraFrame(true);
      }
      e.width_ = width;
      e.height_ = height;
    }
    SSourcePicture picture{};
    picture.iColorFormat = videoFormatI420;
    picture.iPicWidth = static_cast<int>(width);
    picture.iPicHeight = static_cast<int>(height);
    picture.iStride[0] = static_cast<int>(width);
    picture.iStride[1] = picture.iStride[2] = static_cast<int>(width / 2);
    // The library only reads the planes; its interface takes them as mutable pointers.
    auto* planes = const_cast<std::uint8_t*>(i420.data());
    picture.pData[0] = planes;
    picture.pData[1] = planes + luma;
    picture.pData[2] = planes + luma + luma / 4;
    picture.uiTimeStamp = 0;
    SFrameBSInfo info{};
    if (const int code = encoder.EncodeFrame(&picture, &info); code != 0) return fail(call_failed("EncodeFrame", code));
    EncodedPicture out;
    std::size_t total = 0;
    for (int layer = 0; layer < info.iLayerNum; ++layer) {
      const SLayerBSInfo& l = info.sLayerInfo[layer];
      for (int nal = 0; nal < l.iNalCount; ++nal) total += static_cast<std::size_t>(l.pNalLengthInByte[nal]);
    }
    out.access_unit.reserve(total);
    for (int layer = 0; layer < info.iLayerNum; ++layer) {
      const SLayerBSInfo& l = info.sLayerInfo[layer];
      std::size_t bytes = 0;
      for (int nal = 0; nal < l.iNalCount; ++nal) bytes += static_cast<std::size_t>(l.pNalLengthInByte[nal]);
      out.access_unit.insert(out.access_unit.end(), l.pBsBuf, l.pBsBuf + bytes);
    }
    out.key_frame = info.eFrameType == videoFrameTypeIDR || info.eFrameType == videoFrameTypeI;
    return out;
  }
};

Result<EncodedPicture> encode_software_frame(SoftwareH264Encoder& encoder, std::span<const std::uint8_t> pixels,
                                             std::uint32_t width, std::uint32_t height, bool force_key) {
  return EncodedPictureWriter::convert_and_encode(encoder, pixels, width, height, force_key);
}

Result<EncodedPicture> encode_software_i420(SoftwareH264Encoder& encoder, std::span<const std::uint8_t> i420,
                                            std::uint32_t width, std::uint32_t height, bool force_key) {
  return EncodedPictureWriter::encode(encoder, i420, width, height, force_key);
}

}  // namespace korvanet::second_screen
