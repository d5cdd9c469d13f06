// Per 1080p frame of busy content: the BGRX-to-I420 conversion (ours, libyuv's ARGBToI420 and a
// plain scalar loop), the OpenH264 encode with the streamer's parameters and, as the reference peer,
// x264 through libavcodec (ultrafast, zerolatency, one thread) at the same bitrate and key-frame
// spacing. Both encodes include our conversion of the frame.
#include <benchmark/benchmark.h>

#include <libyuv/convert.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include <memory>

#include <random>
#include <vector>

#include "second_screen/software_encoder.hpp"

namespace korvanet::second_screen {
namespace {

constexpr std::uint32_t kWidth = 1920, kHeight = 1080;

// Busy frames: noise over moving gradients, so neither the conversion nor the encoder has it easy.
std::vector<std::vector<std::uint8_t>> frames() {
  std::vector<std::vector<std::uint8_t>> out;
  std::mt19937 random(7);
  for (int f = 0; f < 8; ++f) {
    std::vector<std::uint8_t> frame(std::size_t{kWidth} * kHeight * 4);
    for (std::uint32_t y = 0; y < kHeight; ++y) {
      for (std::uint32_t x = 0; x < kWidth; ++x) {
        std::uint8_t* p = frame.data() + (std::size_t{y} * kWidth + x) * 4;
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
const auto& busy() {
  static const auto f = frames();
  return f;
}

__attribute__((optimize("no-tree-vectorize"))) void scalar_convert(const std::uint8_t* in, std::uint8_t* out) {
  std::uint8_t* y = out;
  std::uint8_t* u = out + kWidth * kHeight;
  std::uint8_t* v = u + kWidth * kHeight / 4;
  for (std::uint32_t row = 0; row < kHeight; ++row) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      const std::uint8_t* p = in + (std::size_t{row} * kWidth + x) * 4;
      y[row * kWidth + x] = static_cast<std::uint8_t>(((66 * p[2] + 129 * p[1] + 25 * p[0]) >> 8) + 16);
    }
  }
  for (std::uint32_t row = 0; row < kHeight / 2; ++row) {
    for (std::uint32_t x = 0; x < kWidth / 2; ++x) {
      int sum[3] = {};
      for (int dy = 0; dy < 2; ++dy)
        for (int dx = 0; dx < 2; ++dx)
          for (int c = 0; c < 3; ++c) sum[c] += in[((std::size_t{row} * 2 + dy) * kWidth + x * 2 + dx) * 4 + c];
      const int b = sum[0] >> 2, g = sum[1] >> 2, r = sum[2] >> 2;
      u[row * (kWidth / 2) + x] = static_cast<std::uint8_t>(((112 * b - 74 * g - 38 * r) >> 8) + 128);
      v[row * (kWidth / 2) + x] = static_cast<std::uint8_t>(((112 * r - 94 * g - 18 * b) >> 8) + 128);
    }
  }
}

void convert_ours(benchmark::State& state) {
  std::vector<std::uint8_t> i420(kWidth * kHeight * 3 / 2);
  // The vector clones the compiler built must agree with the plain loop on every byte.
  std::vector<std::uint8_t> expected(i420.size());
  for (const auto& frame : busy()) {
    convert_bgrx_to_i420(frame, kWidth, kHeight, i420);
    scalar_convert(frame.data(), expected.data());
    if (i420 != expected) {
      state.SkipWithError("differs from the scalar loop");
      return;
    }
  }
  std::size_t i = 0;
  for (auto _ : state) {
    convert_bgrx_to_i420(busy()[i++ % busy().size()], kWidth, kHeight, i420);
    benchmark::DoNotOptimize(i420.data());
  }
}
void convert_libyuv(benchmark::State& state) {
  std::vector<std::uint8_t> i420(kWidth * kHeight * 3 / 2);
  std::size_t i = 0;
  for (auto _ : state) {
    std::uint8_t* y = i420.data();
    libyuv::ARGBToI420(busy()[i++ % busy().size()].data(), kWidth * 4, y, kWidth, y + kWidth * kHeight, kWidth / 2,
                       y + kWidth * kHeight * 5 / 4, kWidth / 2, kWidth, kHeight);
    benchmark::DoNotOptimize(i420.data());
  }
}
void convert_scalar(benchmark::State& state) {
  std::vector<std::uint8_t> i420(kWidth * kHeight * 3 / 2);
  std::size_t i = 0;
  for (auto _ : state) {
    scalar_convert(busy()[i++ % busy().size()].data(), i420.data());
    benchmark::DoNotOptimize(i420.data());
  }
}
void encode_openh264(benchmark::State& state) {
  // 1920x1080 in software: 30 fps at 15,552,000 bps, a key frame every 15 pictures.
  auto encoder = create_software_encoder(15'552'000, 30);
  if (!encoder) {
    state.SkipWithError(encoder.error().c_str());
    return;
  }
  std::uint32_t n = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto picture = encode_software_frame(**encoder, busy()[n % busy().size()], kWidth, kHeight, n % 15 == 0);
    if (picture) bytes += picture->access_unit.size();
    ++n;
  }
  state.counters["kB_per_frame"] = static_cast<double>(bytes) / 1000.0 / static_cast<double>(n);
}
void encode_x264(benchmark::State& state) {
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (codec == nullptr) {
    state.SkipWithError("libavcodec has no libx264 encoder");
    return;
  }
  std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)> context(
      avcodec_alloc_context3(codec), [](AVCodecContext* c) { avcodec_free_context(&c); });
  context->width = kWidth;
  context->height = kHeight;
  context->pix_fmt = AV_PIX_FMT_YUV420P;
  context->time_base = {1, 30};
  context->framerate = {30, 1};
  context->bit_rate = 15'552'000;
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
  frame->width = kWidth;
  frame->height = kHeight;
  std::vector<std::uint8_t> i420(kWidth * kHeight * 3 / 2);
  std::int64_t n = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    convert_bgrx_to_i420(busy()[static_cast<std::size_t>(n) % busy().size()], kWidth, kHeight, i420);
    frame->data[0] = i420.data();
    frame->data[1] = i420.data() + kWidth * kHeight;
    frame->data[2] = i420.data() + kWidth * kHeight * 5 / 4;
    frame->linesize[0] = kWidth;
    frame->linesize[1] = frame->linesize[2] = kWidth / 2;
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
BENCHMARK(convert_ours)->Unit(benchmark::kMillisecond);
BENCHMARK(convert_libyuv)->Unit(benchmark::kMillisecond);
BENCHMARK(convert_scalar)->Unit(benchmark::kMillisecond);
BENCHMARK(encode_openh264)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(encode_x264)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace korvanet::second_screen

BENCHMARK_MAIN();
