// Parse of a 1 MB LRC text, and how long `publish_media_snapshot` holds "state lock": its whole
// section runs under the lock except the patch broadcast, which finds no session listening here,
// so its time is the hold time. Cases: a tick that changes nothing, a new position (a patch), and
// a track change whose lyrics come from a cached file (the cache read and parse happen under the
// lock) of 1 KB or 1 MB.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>

#include "async/runtime.hpp"
#include "hub/companion_state.hpp"
#include "media/media_services.hpp"
#include "media/now_playing.hpp"

namespace {

using namespace korvanet;

std::string lrc_text(std::size_t bytes) {
  std::string text;
  for (std::size_t i = 0; text.size() < bytes; ++i) {
    const std::size_t ms = i * 1370;
    text += fmt::format("[{:02}:{:02}.{:02}]Line {} of the song with a few more words <00:{:02}.50>here\r\n",
                        ms / 60000 % 100, ms / 1000 % 60, ms / 10 % 100, i, ms / 1000 % 60);
  }
  return text;
}

void BM_ParseLrc(benchmark::State& state) {
  const std::string text = lrc_text(static_cast<std::size_t>(state.range(0)));
  std::size_t lines = 0;
  for (auto _ : state) {
    auto parsed = media::parse_synced_lyrics(text);
    lines = parsed ? parsed->size() : 0;
    benchmark::DoNotOptimize(parsed);
  }
  state.counters["lines"] = static_cast<double>(lines);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseLrc)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

const std::filesystem::path& bench_dir() {
  static const auto dir = [] {
    auto d = std::filesystem::temp_directory_path() / fmt::format("korvanet-media-bench-{}", ::getpid());
    std::filesystem::create_directories(d / "lyrics");
    std::ofstream(d / "lyrics" / "Band - Small.lrc") << lrc_text(1024);
    std::ofstream(d / "lyrics" / "Band - Large.lrc") << lrc_text(1 << 20);
    return d;
  }();
  return dir;
}

media::MediaSessionSnapshot snapshot(std::string title, std::uint64_t position) {
  media::MediaSessionSnapshot s;
  s.is_available = s.is_playing = true;
  s.title = std::move(title);
  s.artist = "Band";
  s.duration_ms = 240'000;
  s.position_ms = position;
  s.volume_percent = 50;
  s.artwork = media::ArtworkImage{"image/jpeg", std::make_shared<const std::vector<std::uint8_t>>(150'000, 7)};
  return s;
}

// 0: nothing changed; 1: a new position; 2: track change, 1 KB cached lyrics; 3: 1 MB cached lyrics.
void BM_PublishMediaSnapshot(benchmark::State& state) {
  server::Runtime runtime;
  auto companion = server::build_companion_state({bench_dir()});
  if (!companion) {
    state.SkipWithError(companion.error().c_str());
    return;
  }
  server::AppState& app = companion->app;
  auto services =
      media::make_media_services({*net::parse_host_setting("127.0.0.1:9"), *net::parse_host_setting("127.0.0.1:9")});
  services->lyrics_folders = [] { return std::vector<std::filesystem::path>{bench_dir() / "lyrics"}; };
  (void)app.subsystems->provide(std::move(services));
  const auto publish = [&](const media::MediaSessionSnapshot& s) {
    return boost::asio::co_spawn(
               runtime.io(),
               [&]() -> boost::asio::awaitable<Result<bool>> { co_return media::publish_media_snapshot(app, s); },
               boost::asio::use_future)
        .get();
  };
  const std::int64_t mode = state.range(0);
  const std::string title = mode == 3 ? "Large" : "Small";
  publish(snapshot(title, 0));
  std::uint64_t position = 0;
  for (auto _ : state) {
    state.PauseTiming();
    media::MediaSessionSnapshot next = snapshot(title, mode == 1 ? ++position : 0);
    if (mode >= 2) publish(snapshot("Other", 0));
    state.ResumeTiming();
    // Timed inside the call only: the future round trip through the runtime is not counted.
    const auto start = std::chrono::steady_clock::now();
    auto result = media::publish_media_snapshot(app, next);
    const auto took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    if (!result) state.SkipWithError(result.error().c_str());
  }
}
BENCHMARK(BM_PublishMediaSnapshot)->ArgName("case")->DenseRange(0, 3)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
