// Cable framing and session speed over an in-process socket pair:
//   - frames per second and MB/s through the frame writer and reader, small and 12 MiB frames;
//   - the send queue's enqueue cost with a deep queue;
//   - MB/s of 12 MiB frames through a stream opened by the usbmux Connect request (loopback TCP;
//     run it inside tests/e2e/isolated.sh);
//   - broadcast-to-frame latency (p50, p99) of a cable session while second-screen video flows on
//     the device's binary route.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <thread>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "async/runtime.hpp"
#include "cable/cable_harness.hpp"  // tests/cable
#include "cable/frame.hpp"
#include "cable/ios_transport.hpp"
#include "cable/session.hpp"
#include "cable/usbmux.hpp"
#include "hub/companion_state.hpp"
#include "protocol/media_packet.hpp"

#include "latency_stats.hpp"

namespace {

using namespace korvanet;
using namespace korvanet::cable;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Writer -> socket pair -> reader, `count` frames of `size` bytes per iteration.
void BM_FramesOverSocketPair(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const int count = size > 1024 * 1024 ? 4 : 4096;
  asio::io_context io;
  int fds[2];
  ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
  CableStream writer_end(io), reader_end(io);
  writer_end.assign(asio::generic::stream_protocol(AF_UNIX, SOCK_STREAM), fds[0]);
  reader_end.assign(asio::generic::stream_protocol(AF_UNIX, SOCK_STREAM), fds[1]);
  const Payload payload(size, 0x42);
  for (auto _ : state) {
    auto [out_tx, out_rx] = make_payload_channel(kAndroidOutboundCapacity, kMaxUsbFrameLength);
    auto [in_tx, in_rx] = make_payload_channel(kInboundCapacity, kMaxUsbFrameLength);
    int received = 0;
    asio::co_spawn(io, write_usb_frames(writer_end, std::move(out_rx)), asio::detached);
    asio::co_spawn(io, read_usb_frames(reader_end, std::move(in_tx)), asio::detached);
    asio::co_spawn(
        io,
        [&, sender = std::move(out_tx)]() mutable -> asio::awaitable<void> {
          for (int i = 0; i < count; ++i) {
            auto sending = sender.send(payload);
            co_await std::move(sending);
          }
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&, receiver = std::move(in_rx)]() mutable -> asio::awaitable<void> {
          while (received < count) {
            auto next = receiver.recv();
            if (!co_await std::move(next)) break;
            ++received;
          }
          reader_end.cancel();  // ends the reader
        },
        asio::detached);
    io.run();
    io.restart();
    if (received != count) state.SkipWithError("frames lost");
  }
  state.SetItemsProcessed(state.iterations() * count);
  state.SetBytesProcessed(state.iterations() * count * static_cast<std::int64_t>(size + 4));
}
BENCHMARK(BM_FramesOverSocketPair)->Arg(64)->Arg(1024)->Arg(kMaxUsbFrameLength)->Unit(benchmark::kMillisecond);

// A usbmux service that accepts one Connect and then reads frames as the phone would: 12 MiB
// frames from the desktop's frame writer through the stream the Connect turned into.
void BM_FramesThroughUsbmuxRelay(benchmark::State& state) {
  constexpr int kCount = 4;
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  IosTransportOptions options;
  options.service = acceptor.local_endpoint();
  const Payload payload(kMaxUsbFrameLength, 0x42);
  const std::string accepted =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict><key>MessageType</key>"
      "<string>Result</string><key>Number</key><integer>0</integer></dict></plist>";
  for (auto _ : state) {
    int received = 0;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto peer = co_await acceptor.async_accept(asio::use_awaitable);
          std::array<std::uint8_t, kUsbmuxHeaderSize> header{};
          co_await asio::async_read(peer, asio::buffer(header), asio::use_awaitable);
          std::string body(header[0] | (header[1] << 8) | (header[2] << 16), '\0');
          body.resize(body.size() - kUsbmuxHeaderSize);
          co_await asio::async_read(peer, asio::buffer(body), asio::use_awaitable);
          const auto reply = usbmux_request(accepted);
          co_await asio::async_write(peer, asio::buffer(reply), asio::use_awaitable);
          auto phone = std::make_shared<CableStream>(std::move(peer));
          auto [in_tx, in_rx] = make_payload_channel(kInboundCapacity, kMaxUsbFrameLength);
          asio::co_spawn(
              io,
              [phone, tx = std::move(in_tx)]() mutable -> asio::awaitable<void> {
                auto reading = read_usb_frames(*phone, std::move(tx));
                co_await std::move(reading);
              },
              asio::detached);
          while (received < kCount) {
            auto next = in_rx.recv();
            if (!co_await std::move(next)) break;
            ++received;
          }
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto connecting = connect_usbmux_device(UsbmuxDeviceEntry{"U1", 1, UsbmuxConnectionKind::usb, {}}, options);
          auto stream = co_await std::move(connecting);
          if (!stream) co_return;
          auto [out_tx, out_rx] = make_payload_channel(kIosOutboundCapacity, kMaxUsbFrameLength);
          asio::co_spawn(
              io,
              [&, sender = std::move(out_tx)]() mutable -> asio::awaitable<void> {
                for (int i = 0; i < kCount; ++i) {
                  auto sending = sender.send(payload);
                  co_await std::move(sending);
                }
              },
              asio::detached);
          auto writing = write_usb_frames(*stream, std::move(out_rx));
          co_await std::move(writing);
        },
        asio::detached);
    io.run();
    io.restart();
    if (received != kCount) state.SkipWithError("the relay ended early");
  }
  state.SetBytesProcessed(state.iterations() * kCount * static_cast<std::int64_t>(payload.size()));
}
BENCHMARK(BM_FramesThroughUsbmuxRelay)->Unit(benchmark::kMillisecond);

Payload media(std::uint8_t kind, std::uint8_t subtype) {
  Payload p(64, 0);
  std::memcpy(p.data(), "KVMP", 4);
  p[4] = kind;
  p[5] = subtype;
  return p;
}

// One enqueue into a queue of `depth` payloads (video and texts), by what is enqueued.
void BM_EnqueueDeepQueue(benchmark::State& state) {
  const auto depth = static_cast<std::size_t>(state.range(0));
  const int what = static_cast<int>(state.range(1));  // 0 text, 1 kind 5/0, 2 keyframe
  UsbSendQueue base;
  for (std::size_t i = 0; i < depth; ++i) base.push_back(i % 2 ? media(3, 0) : Payload(64, '{'));
  const Payload added = what == 0 ? Payload(64, '{') : what == 1 ? media(5, 0) : media(3, 1);
  for (auto _ : state) {
    state.PauseTiming();
    UsbSendQueue queue = base;
    state.ResumeTiming();
    enqueue_usb_frame(queue, added);
    benchmark::DoNotOptimize(queue.size());
  }
}
BENCHMARK(BM_EnqueueDeepQueue)->ArgsProduct({{64, 1024}, {0, 1, 2}});

// A paired phone on a cable session; each iteration broadcasts one patch and waits for its frame
// while 64 KiB video packets flow on the device's binary route.
void BM_BroadcastToFrameWhileVideoFlows(benchmark::State& state) {
  static server::Runtime runtime;
  std::string pattern = (std::filesystem::temp_directory_path() / "korvanet-cable-bench-XXXXXX").string();
  const std::filesystem::path dir = ::mkdtemp(pattern.data());
  auto companion = server::build_companion_state({dir}).value();
  auto& app = companion.app;
  const std::string token(64, 'c');
  app.state->lock_or_fatal()->paired_devices[token] = security::Device{"c", "Phone", "android", "t", {}, {}, {}};
  std::vector<double> latencies;
  {
    testing::Cable cable(app, "android");
    cable.phone->send_json(nlohmann::json{{"type", "client.hello"}, {"token", token}});
    cable.phone->next_of("state.snapshot");
    std::atomic<bool> flowing{true};
    std::thread video([&] {
      server::MediaPacket frame;
      frame.kind = 3;
      frame.payload = Payload(64 * 1024, 1);
      frame.payload_length = static_cast<std::uint32_t>(frame.payload.size());
      const auto packet = std::make_shared<const std::vector<std::uint8_t>>(server::encode_media_packet(frame));
      while (flowing) {
        server::publish_binary_route(app, token, packet);
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
    });
    int sequence = 0;
    for (auto _ : state) {
      const std::string marker = "m" + std::to_string(++sequence);
      const auto sent = Clock::now();
      server::broadcast_message(app, {{"type", "state.patch"}, {"state", {{"activeProfileId", marker}}}});
      for (;;) {
        const auto payload = cable.phone->read();
        if (!payload) {
          state.SkipWithError("cable ended");
          break;
        }
        if (payload->find(marker) != std::string::npos) break;
      }
      latencies.push_back(bench::micros(Clock::now() - sent));
    }
    flowing = false;
    video.join();
  }
  std::filesystem::remove_all(dir);
  state.counters["p50_us"] = bench::percentile(latencies, 0.5);
  state.counters["p99_us"] = bench::percentile(latencies, 0.99);
}
BENCHMARK(BM_BroadcastToFrameWhileVideoFlows)->Iterations(500)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
