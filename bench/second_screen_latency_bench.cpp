// Capture-to-packet latency of the running software streamer at 1920x1080 and 2388x1668, 30 fps:
// from the moment the capture asks the X server for the screen (XShmGetImage, or XGetImage without
// shared memory, wrapped in x_screen_load.hpp) to the moment the kind-3 packet carrying that capture
// is taken off a device route on the other side (a broadcast channel of the binary routes' kind and
// capacity). Each capture is stamped: its number is written into the returned pixels as a row of
// black and white blocks, and read back from the decoded packets afterwards, so every packet is
// paired with the very capture it carries. The screen shows the encode benchmark's busy pictures
// (fresh noise over moving gradients, 8 in turn), so every picture is coded afresh.
// Beside each run, the peer: x264 (libavcodec, ultrafast, zerolatency, one thread, the stream's
// bitrate and key-frame spacing) and the streamer's OpenH264 encoder each encode the same busy
// pictures, already converted, one at a time.
// Needs an X display of 2388x1668: run it under `xvfb-run -a -s "-screen 0 2388x1668x24"`.
// Arguments: seconds per size (default 10).
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "second_screen/gdi_capture.hpp"
#include "second_screen/software_encoder.hpp"

// Last: Xlib's macros clash with the project's names.
#include "x_screen_load.hpp"

namespace {

using korvanet::bench::Clock;

constexpr int kStampBits = 16, kStampBlock = 48;  // blocks of 48x48 screen pixels along the top edge

std::mutex stamp_mutex;
std::vector<Clock::time_point> requested;  // when capture number i was asked for

}  // namespace

void on_screen_captured(XImage* image, Clock::time_point requested_at) {
  std::size_t number = 0;
  {
    std::lock_guard lock(stamp_mutex);
    number = requested.size();
    requested.push_back(requested_at);
  }
  if (image->bits_per_pixel != 32 || image->width < kStampBits * kStampBlock || image->height < kStampBlock) return;
  for (int bit = 0; bit < kStampBits; ++bit) {
    const std::uint32_t value = (number >> bit) & 1 ? 0xFFFFFFu : 0;
    for (int y = 0; y < kStampBlock; ++y) {
      auto* row = reinterpret_cast<std::uint32_t*>(image->data + std::size_t(y) * image->bytes_per_line);
      std::fill(row + bit * kStampBlock, row + (bit + 1) * kStampBlock, value);
    }
  }
}

namespace korvanet::bench {
namespace {

// The capture number a decoded picture carries, or -1 when a block reads neither black nor white.
long read_stamp(const AVFrame& picture, const second_screen::FrameFit& fit, int monitor_width, int monitor_height) {
  long number = 0;
  for (int bit = 0; bit < kStampBits; ++bit) {
    const long x = fit.image_x + long(bit * kStampBlock + kStampBlock / 2) * fit.image_width / monitor_width;
    const long y = fit.image_y + long(kStampBlock / 2) * fit.image_height / monitor_height;
    const int luma = picture.data[0][y * picture.linesize[0] + x];
    if (luma > 170) {
      number |= 1L << bit;
    } else if (luma >= 80) {
      return -1;
    }
  }
  return number;
}

struct StampedRun {
  std::vector<double> latency_ms;
  std::size_t packets = 0, captures = 0, unread = 0, out_of_order = 0;
  double seconds = 0;
};

// Streams the primary display, set to width x height (a monitor of the device's size, copied
// unscaled), for `seconds`, then decodes the packets in order and pairs each with the capture its
// stamp names (the stamp lies at the monitor's top-left corner). The first second (encoder
// start-up) is left out of the latencies.
StampedRun measure_stamped_streamer(std::uint32_t width, std::uint32_t height, int seconds) {
  using namespace second_screen;
  if (platform::displays().change_display_settings("\\\\.\\DISPLAY1", platform::DisplayMode{0, 0, width, height},
                                                   platform::kChangeUpdateRegistry) != platform::kChangeSuccessful) {
    std::fprintf(stderr, "the primary monitor did not take %ux%u\n", width, height);
  }
  const auto monitor = enumerate_displays(kPrimaryDisplayId);
  if (!monitor) return {};
  const auto monitor_width = static_cast<int>(monitor->width), monitor_height = static_cast<int>(monitor->height);
  {
    std::lock_guard lock(stamp_mutex);
    requested.clear();
  }
  struct Arrival {
    Clock::time_point at;
    std::vector<std::uint8_t> access_unit;
  };
  std::vector<Arrival> arrivals;
  const auto window = stream_primary_display(width, height, 30, seconds, [&](Clock::time_point at, auto&& payload) {
    arrivals.push_back({at, std::move(payload)});
  });
  if (!window) return {};
  StampedRun run;
  run.seconds = window->seconds;
  run.packets = arrivals.size();
  std::vector<Clock::time_point> asked;
  {
    std::lock_guard lock(stamp_mutex);
    asked = requested;
  }
  run.captures = asked.size();

  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)> decoder(
      avcodec_alloc_context3(codec), [](AVCodecContext* c) { avcodec_free_context(&c); });
  decoder->thread_count = 1;
  decoder->flags |= AV_CODEC_FLAG_LOW_DELAY;
  if (avcodec_open2(decoder.get(), codec, nullptr) < 0) return {};
  std::unique_ptr<AVFrame, void (*)(AVFrame*)> picture(av_frame_alloc(), [](AVFrame* f) { av_frame_free(&f); });
  std::unique_ptr<AVPacket, void (*)(AVPacket*)> packet(av_packet_alloc(), [](AVPacket* p) { av_packet_free(&p); });
  const FrameFit fit = fit_frame(monitor_width, monitor_height, width, height);
  std::vector<long> stamps;  // in decoding order, one a packet
  const auto take_pictures = [&] {
    while (avcodec_receive_frame(decoder.get(), picture.get()) == 0) {
      stamps.push_back(read_stamp(*picture, fit, monitor_width, monitor_height));
      av_frame_unref(picture.get());
    }
  };
  for (auto& arrival : arrivals) {
    arrival.access_unit.resize(arrival.access_unit.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    packet->data = arrival.access_unit.data();
    packet->size = static_cast<int>(arrival.access_unit.size() - AV_INPUT_BUFFER_PADDING_SIZE);
    if (avcodec_send_packet(decoder.get(), packet.get()) < 0) stamps.push_back(-1);  // keeps the pairing
    take_pictures();
  }
  avcodec_send_packet(decoder.get(), nullptr);
  take_pictures();
  if (stamps.size() != arrivals.size()) {
    std::fprintf(stderr, "%zu pictures decoded from %zu packets\n", stamps.size(), arrivals.size());
    return {};
  }
  long last = -1;
  for (std::size_t k = 0; k < arrivals.size(); ++k) {
    const long stamp = stamps[k];
    if (stamp < 0 || static_cast<std::size_t>(stamp) >= asked.size() || asked[stamp] > arrivals[k].at) {
      ++run.unread;
      continue;
    }
    if (stamp <= last) ++run.out_of_order;
    last = stamp;
    if (arrivals[k].at - window->started < std::chrono::seconds(1)) continue;
    run.latency_ms.push_back(micros(arrivals[k].at - asked[stamp]) / 1000.0);
  }
  return run;
}

struct PeerTimes {
  std::vector<double> openh264_ms, x264_ms;
};

// OpenH264 with the streamer's parameters and x264 ultrafast, each encoding the busy pictures at
// width x height (converted beforehand) `count` times in turn, at the stream's bitrate.
PeerTimes measure_peers(std::uint32_t width, std::uint32_t height, int count) {
  using namespace second_screen;
  const std::uint32_t bitrate = stream_bitrate(width, height, 30);
  const std::uint32_t key_interval = key_frame_interval(30);
  std::vector<std::vector<std::uint8_t>> pictures;
  std::mt19937 random(7);
  std::vector<std::uint8_t> bgrx(std::size_t{width} * height * 4);
  for (std::uint32_t f = 0; f < 8; ++f) {
    for (std::uint32_t y = 0; y < height; ++y)
      for (std::uint32_t x = 0; x < width; ++x) {
        const std::uint32_t pixel = busy_pixel(x, y, f, random);
        std::memcpy(bgrx.data() + (std::size_t{y} * width + x) * 4, &pixel, 4);
      }
    pictures.emplace_back(std::size_t{width} * height * 3 / 2);
    convert_bgrx_to_i420(bgrx, width, height, pictures.back());
  }
  PeerTimes times;
  if (auto encoder = create_software_encoder(bitrate, 30)) {
    for (int n = 0; n < count; ++n) {
      const auto t0 = Clock::now();
      auto encoded =
          encode_software_i420(**encoder, pictures[n % pictures.size()], width, height, n % key_interval == 0);
      if (encoded) times.openh264_ms.push_back(micros(Clock::now() - t0) / 1000.0);
    }
  }
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (codec == nullptr) return times;
  std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)> context(
      avcodec_alloc_context3(codec), [](AVCodecContext* c) { avcodec_free_context(&c); });
  context->width = static_cast<int>(width);
  context->height = static_cast<int>(height);
  context->pix_fmt = AV_PIX_FMT_YUV420P;
  context->time_base = {1, 30};
  context->framerate = {30, 1};
  context->bit_rate = bitrate;
  context->gop_size = static_cast<int>(key_interval);
  context->max_b_frames = 0;
  context->thread_count = 1;
  av_opt_set(context->priv_data, "preset", "ultrafast", 0);
  av_opt_set(context->priv_data, "tune", "zerolatency", 0);
  av_log_set_level(AV_LOG_ERROR);
  if (avcodec_open2(context.get(), codec, nullptr) < 0) return times;
  std::unique_ptr<AVFrame, void (*)(AVFrame*)> frame(av_frame_alloc(), [](AVFrame* f) { av_frame_free(&f); });
  std::unique_ptr<AVPacket, void (*)(AVPacket*)> packet(av_packet_alloc(), [](AVPacket* p) { av_packet_free(&p); });
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = static_cast<int>(width);
  frame->height = static_cast<int>(height);
  for (int n = 0; n < count; ++n) {
    auto& i420 = pictures[n % pictures.size()];
    frame->data[0] = i420.data();
    frame->data[1] = i420.data() + std::size_t{width} * height;
    frame->data[2] = i420.data() + std::size_t{width} * height * 5 / 4;
    frame->linesize[0] = static_cast<int>(width);
    frame->linesize[1] = frame->linesize[2] = static_cast<int>(width / 2);
    frame->pts = n;
    frame->pict_type = n % key_interval == 0 ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    const auto t0 = Clock::now();
    if (avcodec_send_frame(context.get(), frame.get()) < 0) break;
    while (avcodec_receive_packet(context.get(), packet.get()) == 0) av_packet_unref(packet.get());
    times.x264_ms.push_back(micros(Clock::now() - t0) / 1000.0);
  }
  return times;
}

}  // namespace
}  // namespace korvanet::bench

int main(int argc, char** argv) {
  using namespace korvanet;
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  // The emulated desktop: one primary monitor at the top-left of the X screen, set to each size in
  // turn; the software path from the start.
  const auto description = std::filesystem::temp_directory_path() / "korvanet-latency-bench-desktop.json";
  std::ofstream(description) << R"({"monitors": [{"deviceName": "\\\\.\\DISPLAY1", "x": 0, "y": 0, "width": 1920,
      "height": 1080, "primary": true, "modes": [{"width": 1920, "height": 1080}, {"width": 2388, "height": 1668}]}]})";
  ::setenv("KORVANET_EMULATED_DESKTOP", description.c_str(), 1);
  ::setenv("KORVANET_WINDOWS_SECOND_SCREEN_BACKEND", "software", 1);
  XInitThreads();
  ::Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "no X display\n");
    return 1;
  }
  const int screen_width = DisplayWidth(display, DefaultScreen(display));
  const int screen_height = DisplayHeight(display, DefaultScreen(display));
  XCloseDisplay(display);
  struct Size {
    std::uint32_t width, height;
  };
  constexpr Size kSizes[] = {{1920, 1080}, {2388, 1668}};
  // The peers first, on an idle machine: the painter and the streamer would take their cores.
  std::vector<bench::PeerTimes> peers;
  for (const auto [width, height] : kSizes) peers.push_back(bench::measure_peers(width, height, 90));
  std::atomic<bool> stop{false};
  std::thread painter([&] { bench::paint_busy_frames(stop); });
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the painter's pictures are ready
  int status = 0;
  for (std::size_t i = 0; i < std::size(kSizes); ++i) {
    const auto [width, height] = kSizes[i];
    const auto run = bench::measure_stamped_streamer(width, height, seconds);
    const auto& peer = peers[i];
    if (run.latency_ms.empty()) {
      std::fprintf(stderr, "%ux%u: no packets paired with their captures\n", width, height);
      status = 1;
      continue;
    }
    const double p99 = bench::percentile(run.latency_ms, 0.99);
    std::printf(
        "%ux%u at 30 fps (monitor of that size on a %dx%d screen): %zu packets from %zu captures in %.1f s (%.1f "
        "packets/s); capture to "
        "packet p50 %.2f ms, p99 %.2f ms, max %.2f ms (%zu packets without a readable stamp, %zu out of order)\n",
        width, height, screen_width, screen_height, run.packets, run.captures, run.seconds, run.packets / run.seconds,
        bench::percentile(run.latency_ms, 0.5), p99, bench::percentile(run.latency_ms, 1.0), run.unread,
        run.out_of_order);
    if (peer.openh264_ms.empty() || peer.x264_ms.empty()) {
      std::printf("  peer: an encoder did not open\n");
      continue;
    }
    const double ours = bench::percentile(peer.openh264_ms, 0.5), x264 = bench::percentile(peer.x264_ms, 0.5);
    std::printf(
        "  the same pictures, encode alone: OpenH264 (the streamer's) p50 %.2f ms, p99 %.2f ms; x264 ultrafast p50 "
        "%.2f ms, p99 %.2f ms; OpenH264 / x264 %.2f; capture to packet p99 / x264 encode p50 %.2f\n",
        ours, bench::percentile(peer.openh264_ms, 0.99), x264, bench::percentile(peer.x264_ms, 0.99), ours / x264,
        p99 / x264);
  }
  stop.store(true);
  painter.join();
  std::filesystem::remove(description);
  return status;
}
