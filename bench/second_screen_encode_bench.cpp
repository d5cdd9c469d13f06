// Per frame of busy content at 1920x1080 and at the tablet's 2388x1668: the BGRX-to-I420 conversion
// (ours, libyuv's ARGBToI420 and a plain scalar loop; libyuv rounds where ours truncates, so it is a
// speed reference only), the OpenH264 encode with the streamer's parameters and, as the reference
// peer, x264 through libavcodec (ultrafast, zerolatency, one thread) at the same bitrate and
// key-frame spacing. Both encodes include our conversion of the frame; encode_openh264_only encodes
// frames converted beforehand, as the streamer does now that the capture thread converts.
#include <benchmark/benchmark.h>

#include <libyuv/convert.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "second_screen/software_encoder.hpp"

namespace korvanet::second_screen {
namespace {

// The streamer's software bitrate at 30 fps (W x H x 30 / 4 within 4..24 Mbit/s).
int bitrate(std::uint32_t width, std::uint32_t height) {
  return static_cast<int>(std::clamp<std::uint64_t>(std::uint64_t{width} * height * 30 / 4, 4'000'000, 24'000'000));
}

// Busy frames: noise over moving gradients, so neither the conversion nor the encoder has it easy.
// bench/x_screen_load.hpp paints the same pictures for the latency benchmark.
std::vector<std::vector<std::uint8_t>> make_frames(std::uint32_t width, std::uint32_t height) {
  std::vector<std::vector<std::uint8_t>> out;
  std::mt19937 random(7);
  for (int f = 0; f < 8; ++f) {
    std::vector<std::uint8_t> frame(std::size_t{width} * height * 4);
    for (std::uint32_t y = 0; y < height; ++y) {
      for (std::uint32_t x = 0; x < width; ++x) {
        std::uint8_t* p = frame.data() + (std::size_t{y} * width + x) * 4;
        const std::uint32_t noise = random() & 31;
        p[0] = static_cast<std::uint8_t>((x + f * 16) + noise);
        p[1] = static_cast<std::uint8_t>((y * 2 + f * 8) ^ noise);
        p[2] = static_cast<std::uint8_t>((x ^ y) + f * 4);
        p[3] = 255;
      }
    }
    out.push_back(std::move(frame));
  }
  return out;
}
const std::vector<std::vector<std::uint8_t>>& busy(std::uint32_t width, std::uint32_t height) {
  static const auto small = make_frames(1920, 1080);
  static const auto large = make_frames(2388, 1668);
  return width == 1920 && height == 1080 ? small : large;
}

__attribute__((optimize("no-tree-vectorize"))) void scalar_convert(const std::uint8_t* in, std::uint8_t* out,
                                                                   std::uint32_t width, std::uint32_t height) {
  std::uint8_t* y = out;
  std::uint8_t* u = out + width * height;
  std::uint8_t* v = u + width * height / 4;
  for (std::uint32_t row = 0; row < height; ++row) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint8_t* p = in + (std::size_t{row} * width + x) * 4;
      y[row * width + x] = static_cast<std::uint8_t>(((66 * p[2] + 129 * p[1] + 25 * p[0]) >> 8) + 16);
    }
  }
  for (std::uint32_t row = 0; row < height / 2; ++row) {
    for (std::uint32_t x = 0; x < width / 2; ++x) {
      int sum[3] = {};
      for (int dy = 0; dy < 2; ++dy)
        for (int dx = 0; dx < 2; ++dx)
          for (int c = 0; c < 3; ++c) sum[c] += in[((std::size_t{row} * 2 + dy) * width + x * 2 + dx) * 4 + c];
      const int b = sum[0] >> 2, g = sum[1] >> 2, r = sum[2] >> 2;
      u[row * (width / 2) + x] = static_cast<std::uint8_t>(((112 * b - 74 * g - 38 * r) >> 8) + 128);
      v[row * (width / 2) + x] = static_cast<std::uint8_t>(((112 * r - 94 * g - 18 * b) >> 8) + 128);
    }
  }
}

struct Size {
  std::uint32_t width, height;
};
Size size_of(const benchmark::State& state) {
  return {static_cast<std::uint32_t>(state.range(0)), static_cast<std::uint32_t>(state.range(1))};
}

void convert_ours(benchmark::State& state) {
  const auto [width, height] = size_of(state);
  const auto& frames = busy(width, height);
  std::vector<std::uint8_t> i420(width * height * 3 / 2);
  // The vector clones the compiler built must agree with the plain loop on every byte.
  std::vector<std::uint8_t> expected(i420.size());
  for (const auto& frame : frames) {
    convert_bgrx_to_i420(frame, width, height, i420);
    scalar_convert(frame.data(), expected.data(), width, height);
    if (i420 != expected) {
      state.SkipWithError("differs from the scalar loop");
      return;
    }
  }
  std::size_t i = 0;
  for (auto _ : state) {
    convert_bgrx_to_i420(frames[i++ % frames.size()], width, height, i420);
    benchmark::DoNotOptimize(i420.data());
  }
}
void convert_libyuv(benchmark::State& state) {
  const auto [width, height] = size_of(state);
  const auto& frames = busy(width, height);
  std::vector<std::uint8_t> i420(width * height * 3 / 2);
  std::size_t i = 0;
  for (auto _ : state) {
    std::uint8_t* y = i420.data();
    libyuv::ARGBToI420(frames[i++ % frames.size()].data(), width * 4, y, width, y + width * height, width / 2,
                       y + width * height * 5 / 4, width / 2, width, height);
    benchmark::DoNotOptimize(i420.data());
  }
}
void convert_scalar(benchmark::State& state) {
  const auto [width, height] = size_of(state);
  const auto& frames = busy(width, height);
  std::vector<std::uint8_t> i420(width * height * 3 / 2);
  std::size_t i = 0;
  for (auto _ : state) {
    scalar_convert(frames[i++ % frames.size()].data(), i420.data(), width, height);
    benchmark::DoNotOptimize(i420.data());
  }
}
// OpenH264 as the streamer runs it (30 fps at the streamer's bitrate, a key frame every 15
// pictures) over `pictures` in turn; encode(encoder, picture, key) gives the encoded picture.
template <class Pictures, class Encode>
void time_openh264(benchmark::State& state, std::uint32_t width, std::uint32_t height, const Pictures& pictures,
                   Encode encode) {
  auto encoder = create_software_encoder(static_cast<std::uint32_t>(bitrate(width, height)), 30);
  if (!encoder) {
    state.SkipWithError(encoder.error().c_str());
    return;
  }
  std::uint32_t n = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto picture = encode(**encoder, pictures[n % pictures.size()], n % 15 == 0);
    if (picture) bytes += picture->access_unit.size();
    ++n;
  }
  state.counters["kB_per_frame"] = static_cast<double>(bytes) / 1000.0 / static_cast<double>(n);
}
void encode_openh264(benchmark::State& state) {
  const auto [width, height] = size_of(state);
  time_openh264(state, width, height, busy(width, height), [&](auto& encoder, const auto& frame, bool key) {
    return encode_software_frame(encoder, frame, width, height, key);
  });
}
void encode_x264(benchmark::State& state) {
  const auto [width, height] = size_of(state);
  const auto& frames = busy(width, height);
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (codec == nullptr) {
    state.SkipWithError("libavcodec has no libx264 encoder");
    return;
  }
  std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)> context(
      avcodec_alloc_context3(codec), [](AVCodecContext* c) { avcodec_free_context(&c); });
  context->width = width;
  context->height = height;
  context->pix_fmt = AV_PIX_FMT_YUV420P;
  context->time_base = {1, 30};
  context->framerate = {30, 1};
  context->bit_rate = bitrate(width, height);
  context->gop_size = 15;
  context->max_b_frames = 0;
  context->thread_count = 1;
  av_opt_set(context->priv_data, "preset", "ultrafast", 0);
  av_opt_set(context->priv_data, "tune", "zerolatency", 0);
  if (avcodec_open2(context.get(), codec, nullptr) < 0) {
    state.SkipWithError("libx264 did not open");
    return;
  }
  std::unique_ptr<AVFrame, void (*)(AVFrame*)> frame(av_frame_alloc(), [](AVFrame* f) { av_frame_free(&f); });
  std::unique_ptr<AVPacket, void (*)(AVPacket*)> packet(av_packet_alloc(), [](AVPacket* p) { av_packet_free(&p); });
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = width;
  frame->height = height;
  std::vector<std::uint8_t> i420(width * height * 3 / 2);
  std::int64_t n = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    convert_bgrx_to_i420(frames[static_cast<std::size_t>(n) % frames.size()], width, height, i420);
    frame->data[0] = i420.data();
    frame->data[1] = i420.data() + width * height;
    frame->data[2] = i420.data() + width * height * 5 / 4;
    frame->linesize[0] = width;
    frame->linesize[1] = frame->linesize[2] = width / 2;
    frame->pts = n;
    frame->pict_type = n % 15 == 0 ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    if (avcodec_send_frame(context.get(), frame.get()) < 0) {
      state.SkipWithError("libx264 refused a frame");
      return;
    }
    while (avcodec_receive_packet(context.get(), packet.get()) == 0) {
      bytes += static_cast<std::size_t>(packet->size);
      av_packet_unref(packet.get());
    }
    ++n;
  }
  state.counters["kB_per_frame"] = static_cast<double>(bytes) / 1000.0 / static_cast<double>(n);
}
void encode_openh264_only(benchmark::State& state) {
  const auto [width, height] = size_of(state);
  std::vector<std::vector<std::uint8_t>> converted;
  for (const auto& frame : busy(width, height)) {
    converted.emplace_back(std::size_t{width} * height * 3 / 2);
    convert_bgrx_to_i420(frame, width, height, converted.back());
  }
  time_openh264(state, width, height, converted, [&](auto& encoder, const auto& picture, bool key) {
    return encode_software_i420(encoder, picture, width, height, key);
  });
}
#define SIZES Args({1920, 1080})->Args({2388, 1668})->Unit(benchmark::kMillisecond)
BENCHMARK(convert_ours)->SIZES;
BENCHMARK(convert_libyuv)->SIZES;
BENCHMARK(convert_scalar)->SIZES;
BENCHMARK(encode_openh264)->SIZES->UseRealTime();
BENCHMARK(encode_openh264_only)->SIZES->UseRealTime();
BENCHMARK(encode_x264)->SIZES->UseRealTime();

}  // namespace
}  // namespace korvanet::second_screen

BENCHMARK_MAIN();
