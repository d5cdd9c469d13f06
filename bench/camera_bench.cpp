// The camera's costs at 1080p: the NV12 to BGRA conversion and the turned frame as the decoder
// thread makes it, the latency from an access unit's arrival to its frame in the bridge channel at
// 30 frames a second in each rotation (libavcodec decoding a 1920 x 1080 stream coded as 1088 rows),
// the same unpaced beside ffmpeg decoding and converting the same stream in a hot loop (both on one
// thread, their rounds alternating), and the fan-out of frames to four bridge readers of which one
// has stopped reading. The last binds 127.0.0.1:35890: run it inside tests/e2e/isolated.sh.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <sys/resource.h>
#include <unistd.h>

#include "async/runtime.hpp"
#include "camera/camera_bridge.hpp"
#include "camera/camera_frames.hpp"
#include "camera/camera_pipeline.hpp"
#include "latency_stats.hpp"

namespace {

using namespace korvanet;
using namespace korvanet::camera;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kWidth = 1920, kCodedHeight = 1088, kHeight = 1080;

platform::Nv12Picture coded_picture(Bytes& storage) {
  storage.resize(kWidth * kCodedHeight * 3 / 2);
  for (std::size_t i = 0; i < storage.size(); ++i) storage[i] = static_cast<std::uint8_t>(i * 7 + (i >> 11));
  return {storage, kWidth, kCodedHeight, kWidth, 0, 0, kWidth, kHeight};
}

void BM_Nv12ToBgra1080p(benchmark::State& state) {
  Bytes storage;
  const auto picture = coded_picture(storage);
  Bytes out(kWidth * kHeight * 4);
  for (auto _ : state) {
    nv12_to_bgra(picture, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_Nv12ToBgra1080p)->Unit(benchmark::kMillisecond);

// What the decoder thread does with each picture: the visible area converted and turned into a
// bridge frame of its pool (conversion included; 0 is the unturned frame), the frame then let go.
void BM_TurnedFrame1080p(benchmark::State& state) {
  Bytes storage;
  const auto picture = coded_picture(storage);
  CameraFramePool pool;
  for (auto _ : state) {
    auto frame = render_camera_frame(picture, static_cast<std::uint32_t>(state.range(0)), pool);
    benchmark::DoNotOptimize(frame.frame->data());
  }
}
BENCHMARK(BM_TurnedFrame1080p)->Arg(0)->Arg(90)->Arg(180)->Arg(270)->Unit(benchmark::kMillisecond);

constexpr int kStreamFrames = 90;

// A 1080p stream made by ffmpeg (one slice a picture), kept in a file for the run.
const std::filesystem::path& stream_file() {
  struct File {
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("korvanet-camera-bench-" + std::to_string(getpid()) + ".h264");
    bool made = false;
    File() {
      const std::string command =
          "ffmpeg -loglevel error -y -f lavfi -i testsrc2=s=1920x1080:r=30 -frames:v " + std::to_string(kStreamFrames) +
          " -c:v libx264 -profile:v baseline -preset ultrafast -tune zerolatency -threads 1 -g 30 -bf 0 "
          "-pix_fmt yuv420p -f h264 '" +
          path.string() + "'";
      made = std::system(command.c_str()) == 0;
    }
    ~File() {
      std::filesystem::remove(path);
      std::filesystem::remove(path.string() + ".4");
    }
  };
  static const File file;
  static const std::filesystem::path none;
  return file.made ? file.path : none;
}

// Its Annex-B access units.
std::vector<Bytes> stream_units() {
  if (stream_file().empty()) return {};
  std::ifstream in(stream_file(), std::ios::binary);
  const Bytes stream((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::size_t> starts;
  for (std::size_t p = 0; p + 3 < stream.size(); ++p) {
    if (stream[p] == 0 && stream[p + 1] == 0 && stream[p + 2] == 1) starts.push_back(p + 3);
  }
  std::vector<Bytes> units;
  std::size_t begin = 0;
  for (std::size_t i = 0; i < starts.size(); ++i) {
    const int type = stream[starts[i]] & 0x1f;
    if (type != 1 && type != 5) continue;
    const std::size_t end = i + 1 < starts.size() ? starts[i + 1] - 3 : stream.size();
    units.emplace_back(stream.begin() + begin, stream.begin() + end);
    begin = end;
  }
  return units;
}

// Milliseconds a frame: wall time and processor time (user and system) of the work over its frames.
struct FrameTime {
  double wall_ms = 0;
  double cpu_ms = 0;
};

// The peer: ffmpeg decoding the same stream on one thread and converting each picture to BGRA
// (its own measure of the work, the stream played four times one after the other).
FrameTime ffmpeg_frame_time() {
  static const std::filesystem::path peer_input = [] {
    auto path = stream_file();
    path += ".4";
    std::ifstream in(stream_file(), std::ios::binary);
    const std::string once((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ofstream out(path, std::ios::binary);
    for (int i = 0; i < 4; ++i) out << once;
    return path;
  }();
  const std::string command = "ffmpeg -hide_banner -loglevel info -benchmark -threads 1 -f h264 -i '" +
                              peer_input.string() + "' -filter_threads 1 -vf format=bgra -f null - 2>&1";
  FILE* out = ::popen(command.c_str(), "r");
  if (out == nullptr) return {};
  std::string text;
  char chunk[4096];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, out)) > 0;) text.append(chunk, n);
  ::pclose(out);
  const auto utime = text.rfind("utime="), stime = text.rfind("stime="), rtime = text.rfind("rtime=");
  const auto frames = text.rfind("frame=");
  if (utime == std::string::npos || stime == std::string::npos || rtime == std::string::npos ||
      frames == std::string::npos) {
    return {};
  }
  const double count = std::atof(text.c_str() + frames + 6);
  if (count <= 0) return {};
  const auto seconds = [&](std::size_t at) { return std::atof(text.c_str() + at + 6); };
  return {seconds(rtime) * 1000 / count, (seconds(utime) + seconds(stime)) * 1000 / count};
}

// This process's processor time, user and system.
double process_cpu_ms() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1000 + t.tv_usec / 1000.0; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

void BM_FfmpegDecodeToBgra1080p(benchmark::State& state) {
  if (stream_file().empty()) return state.SkipWithError("ffmpeg could not make the stream");
  std::vector<double> rounds, cpu;
  for (auto _ : state) {
    const auto time = ffmpeg_frame_time();
    rounds.push_back(time.wall_ms);
    cpu.push_back(time.cpu_ms);
  }
  std::sort(rounds.begin(), rounds.end());
  state.counters["min_ms"] = rounds.front();
  state.counters["median_ms"] = rounds[rounds.size() / 2];
  state.counters["max_ms"] = rounds.back();
  state.counters["cpu_median_ms"] = bench::percentile(cpu, 0.5);
}
BENCHMARK(BM_FfmpegDecodeToBgra1080p)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// The decoder as the decoder thread drives it, in a hot loop over the stream: one access unit in,
// its NV12 picture out (libavcodec on one thread, and the wrapper's work to hand over NV12).
void BM_DecodeToNv12Picture1080p(benchmark::State& state) {
  static const auto units = stream_units();
  if (units.empty()) return state.SkipWithError("ffmpeg could not make the stream");
  auto decoder = platform::create_h264_decoder();
  if (!decoder) return state.SkipWithError("the decoder could not be made");
  std::size_t next = 0;
  for (auto _ : state) {
    platform::Nv12Picture picture;
    if (decoder->decode(units[next++ % units.size()], picture) < 0) return state.SkipWithError("decoding failed");
    benchmark::DoNotOptimize(picture.data.data());
  }
}
BENCHMARK(BM_DecodeToNv12Picture1080p)->Unit(benchmark::kMillisecond);

// The session's look for a key frame in each access unit before queueing it, over the stream's
// units (mostly inter pictures, which are read to their end).
void BM_KeyFrameScan1080p(benchmark::State& state) {
  static const auto units = stream_units();
  if (units.empty()) return state.SkipWithError("ffmpeg could not make the stream");
  std::size_t next = 0;
  for (auto _ : state) benchmark::DoNotOptimize(has_idr_slice(units[next++ % units.size()]));
}
BENCHMARK(BM_KeyFrameScan1080p)->Unit(benchmark::kMicrosecond);

// A camera library that takes every frame and keeps nothing.
struct NullLibrary final : platform::DynamicLibrary {
  static void* create(std::int32_t, std::int32_t, float) { return reinterpret_cast<void*>(1); }
  static std::int32_t send(void*, const std::uint8_t*) { return 0; }
  static void remove(void*) {}
  void* symbol(const char* name) const override {
    const std::string n = name;
    if (n == "scCreateCamera") return reinterpret_cast<void*>(&create);
    if (n == "scSendFrame") return reinterpret_cast<void*>(&send);
    if (n == "scDeleteCamera") return reinterpret_cast<void*>(&remove);
    return nullptr;
  }
};

CameraDecoderSeams bench_seams() {
  CameraDecoderSeams seams;
  seams.library_path = [] { return Result<std::filesystem::path>(std::filesystem::path("null")); };
  seams.load_library = [](const std::filesystem::path&) -> Result<std::shared_ptr<platform::DynamicLibrary>> {
    return std::shared_ptr<platform::DynamicLibrary>(std::make_shared<NullLibrary>());
  };
  return seams;
}

// The decoder thread of a source turned by `rotation`, fed one access unit at a time: each call
// gives the time from the unit's arrival (the session's call) to its frame offered to the bridge
// channel.
class BridgeFramePipeline {
 public:
  explicit BridgeFramePipeline(std::uint32_t rotation)
      : source_(std::make_shared<CameraSourceState>(
            std::make_shared<CameraBridgeState>([] { return CameraExtensionDiagnostics{}; }))) {
    source_->claim_camera_source("phone");
    source_->mark_camera_source_active("phone");
    (*source_->bridge()->receiver->lock())->sourceRotation = rotation;
    decoder_ = CameraDecoderThread::start(source_, bench_seams()).value();
    channel_ = source_->bridge()->frames;
    channel_->set_waker([this] {
      std::lock_guard lock(mutex_);
      offered_ = Clock::now();
      got_ = true;
      arrived_.notify_one();
    });
  }
  ~BridgeFramePipeline() {
    decoder_->stop();
    decoder_->join();
  }

  struct Timing {
    bool published = false;
    double latency_us = 0;
  };

  // The decoder thread's time for its latest frame, recorded just after the frame's offer.
  double work_us() const { return (*source_->bridge()->receiver->lock())->lastDecodeMs * 1000; }

  // Unit `index` of `units`; the stream starts over at its key frame.
  Timing feed(const std::vector<Bytes>& units, std::size_t index) {
    if (index % units.size() == 0) source_->reset_for_key_frame();
    const auto start = Clock::now();
    {
      std::lock_guard lock(mutex_);
      got_ = false;
    }
    (void)source_->receive_camera_packet("phone", units[index % units.size()]);
    Timing timing;
    std::unique_lock lock(mutex_);
    timing.published = arrived_.wait_for(lock, std::chrono::seconds(1), [&] { return got_; });
    if (timing.published) timing.latency_us = bench::micros(offered_ - start);
    lock.unlock();
    bool closed = false;
    (void)channel_->take_all(closed);
    return timing;
  }

 private:
  std::shared_ptr<CameraSourceState> source_;
  std::shared_ptr<CameraDecoderThread> decoder_;
  std::shared_ptr<CameraBridgeChannel> channel_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  Clock::time_point offered_;
  bool got_ = false;
};

// Access unit to bridge frame paced at 30 fps, with the source's rotation as the argument: the
// latency goal at 1080p30. work_p50_ms is the decoder thread's median time from decoding to
// publishing, the rest of p50_ms the queue hand-over and the thread's wake-up. Between frames the
// thread sleeps and its caches cool; the comparison with ffmpeg, which decodes in a hot loop, is the
// unpaced run below.
void BM_AccessUnitToBridgeFrame1080p30(benchmark::State& state) {
  static const auto units = stream_units();
  if (units.empty()) return state.SkipWithError("ffmpeg could not make the stream");
  BridgeFramePipeline pipeline(static_cast<std::uint32_t>(state.range(0)));
  std::vector<double> latencies, work;
  std::size_t next = 0;
  bool published = false;
  for (auto _ : state) {
    if (published) work.push_back(pipeline.work_us());  // the last frame's, its 33 ms over
    const auto start = Clock::now();
    const auto timing = pipeline.feed(units, next++);
    published = timing.published;
    if (published) latencies.push_back(timing.latency_us);
    std::this_thread::sleep_until(start + std::chrono::microseconds(33333));
  }
  if (published) work.push_back(pipeline.work_us());
  state.counters["work_p50_ms"] = bench::percentile(work, 0.5) / 1000;
  state.counters["p50_ms"] = bench::percentile(latencies, 0.5) / 1000;
  state.counters["p99_ms"] = bench::percentile(latencies, 0.99) / 1000;
  state.counters["frames"] = static_cast<double>(latencies.size());
}
BENCHMARK(BM_AccessUnitToBridgeFrame1080p30)
    ->Arg(0)
    ->Arg(90)
    ->Arg(180)
    ->Arg(270)
    ->Iterations(300)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Like for like with ffmpeg: both unpaced, each decoding the stream four times over on one thread
// (libavcodec with one thread and no frame or slice threads in both) and converting every picture
// to BGRA. Ours feeds each unit as soon as the previous frame reached the bridge channel; its
// frame_ms is the wall time of a round over its frames and cpu_ms the process's processor time over
// them, as ffmpeg's. Rounds of ours and of
// ffmpeg alternate so that both see the same machine; the figures are medians over the rounds.
void BM_AccessUnitToBridgeFrame1080pUnpaced(benchmark::State& state) {
  static const auto units = stream_units();
  if (units.empty()) return state.SkipWithError("ffmpeg could not make the stream");
  BridgeFramePipeline pipeline(static_cast<std::uint32_t>(state.range(0)));
  const std::size_t frames = units.size() * 4;
  for (std::size_t i = 0; i < units.size(); ++i) (void)pipeline.feed(units, i);  // warm-up
  std::vector<double> ours, ours_cpu, peer, peer_cpu, latencies;
  for (auto _ : state) {
    std::size_t published = 0;
    const double cpu_start = process_cpu_ms();
    const auto start = Clock::now();
    for (std::size_t i = 0; i < frames; ++i) {
      const auto timing = pipeline.feed(units, i);
      if (!timing.published) continue;
      ++published;
      latencies.push_back(timing.latency_us);
    }
    const double round_ms = bench::micros(Clock::now() - start) / 1000;
    const double count = static_cast<double>(std::max<std::size_t>(published, 1));
    ours.push_back(round_ms / count);
    ours_cpu.push_back((process_cpu_ms() - cpu_start) / count);
    const auto time = ffmpeg_frame_time();
    peer.push_back(time.wall_ms);
    peer_cpu.push_back(time.cpu_ms);
  }
  const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };
  const double ours_ms = bench::percentile(ours, 0.5), peer_ms = bench::percentile(peer, 0.5);
  const double ours_cpu_ms = bench::percentile(ours_cpu, 0.5), peer_cpu_ms = bench::percentile(peer_cpu, 0.5);
  state.counters["frame_ms"] = ours_ms;
  state.counters["cpu_ms"] = ours_cpu_ms;
  state.counters["p50_ms"] = bench::percentile(latencies, 0.5) / 1000;
  state.counters["p99_ms"] = bench::percentile(latencies, 0.99) / 1000;
  state.counters["ffmpeg_ms"] = peer_ms;
  state.counters["ffmpeg_cpu_ms"] = peer_cpu_ms;
  state.counters["over_ffmpeg"] = ratio(ours_ms, peer_ms);
  state.counters["cpu_over_ffmpeg"] = ratio(ours_cpu_ms, peer_cpu_ms);
}
BENCHMARK(BM_AccessUnitToBridgeFrame1080pUnpaced)
    ->Arg(0)
    ->Arg(90)
    ->Arg(180)
    ->Arg(270)
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Frames offered to the bridge at 30 fps reach three reading readers while a fourth reads nothing;
// the latency is from the offer to the last byte at each reader.
void BM_FanOutFourReadersOneStalled(benchmark::State& state) {
  namespace asio = boost::asio;
  server::Runtime runtime;
  auto channel = std::make_shared<CameraBridgeChannel>();
  auto receiver = std::make_shared<CameraReceiver>("camera receiver", CameraBridgeDiagnostics{});
  asio::co_spawn(asio::make_strand(runtime.io()),
                 run_camera_bridge(channel, receiver, {asio::ip::make_address_v4("127.0.0.1"), kCameraBridgePort}),
                 asio::detached);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const Bytes pixels(std::size_t{kWidth} * kHeight * 4, 77);
  const std::size_t frame_bytes = kCameraBridgeHeaderBytes + pixels.size();
  std::mutex mutex;
  std::vector<double> latencies;
  std::atomic<Clock::time_point::rep> offered_at{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  std::vector<asio::ip::tcp::socket> sockets;
  asio::io_context client_io;
  for (int i = 0; i < 4; ++i) {
    sockets.emplace_back(client_io);
    sockets.back().connect({asio::ip::make_address_v4("127.0.0.1"), kCameraBridgePort});
  }
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&, i] {
      Bytes buffer(frame_bytes);
      boost::system::error_code ec;
      while (!done) {
        asio::read(sockets[i], asio::buffer(buffer), ec);
        if (ec) return;
        const auto now = Clock::now().time_since_epoch().count();
        std::lock_guard lock(mutex);
        latencies.push_back(static_cast<double>(now - offered_at.load()) / 1000.0);
      }
    });
  }
  for (auto _ : state) {
    const auto start = Clock::now();
    offered_at = start.time_since_epoch().count();
    (void)channel->offer(make_camera_bridge_frame(kWidth, kHeight, pixels));
    std::this_thread::sleep_until(start + std::chrono::microseconds(33333));
  }
  done = true;
  channel->close();
  for (auto& s : sockets) s.close();
  for (auto& r : readers) r.join();
  state.counters["p50_ms"] = bench::percentile(latencies, 0.5) / 1000;
  state.counters["p99_ms"] = bench::percentile(latencies, 0.99) / 1000;
  state.counters["deliveries"] = static_cast<double>(latencies.size());
  state.counters["readers_left"] = static_cast<double>((*receiver->lock())->connectedClients);
}
BENCHMARK(BM_FanOutFourReadersOneStalled)->Iterations(150)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
