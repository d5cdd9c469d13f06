#include "cable/frame.hpp"

#include <random>

#include <gtest/gtest.h>

#include "cable_harness.hpp"

namespace korvanet::cable {
namespace {

namespace asio = boost::asio;
using testing::desktop_and_phone_fds;
using testing::frame_bytes;
using testing::Phone;

Payload media(std::uint8_t kind, std::uint8_t subtype, std::uint16_t flags = 0, std::uint8_t tag = 0,
              std::size_t size = 24) {
  Payload p(size, 0);
  std::memcpy(p.data(), "KVMP", 4);
  p[4] = kind;
  p[5] = subtype;
  p[6] = static_cast<std::uint8_t>(flags >> 8);
  p[7] = static_cast<std::uint8_t>(flags);
  if (size > 8) p[8] = tag;  // tells payloads apart in the tests
  return p;
}
Payload text(std::string_view t) { return Payload(t.begin(), t.end()); }

TEST(UsbSendQueue, Rules) {
  const auto video_a = media(3, 0, 0, 1);
  const auto video_b = media(3, 0, 0, 2);
  const auto json = text(R"({"type":"x"})");
  const auto a = text("A");
  const auto b = text("B");
  const auto old52 = media(5, 2, 0, 1);
  const auto new52 = media(5, 2, 0, 2);
  const auto old50 = media(5, 0, 0, 1);
  const auto new50 = media(5, 0, 0, 2);
  const auto short_video = media(3, 0, 0, 7, 20);
  struct Case {
    const char* name;
    std::vector<Payload> queued;
    Payload added;
    std::vector<Payload> expected;
  };
  const std::vector<Case> cases = {
      {"keyframe by subtype drops queued video", {video_a, video_b, json}, media(3, 1), {json, media(3, 1)}},
      {"keyframe by flag drops queued video", {video_a, video_b, json}, media(3, 0, 1), {json, media(3, 0, 1)}},
      {"new 5/2 replaces the old at the front", {a, old52, b}, new52, {new52, a, b}},
      {"new 5/0 goes behind the 5/2", {new52, a, old50}, new50, {new52, new50, a}},
      {"5/0 without a 5/2 goes first", {a, b}, new50, {new50, a, b}},
      {"short packets are never media", {short_video}, media(3, 1), {short_video, media(3, 1)}},
      {"plain video goes to the back", {a}, video_a, {a, video_a}},
      {"other kind-5 subtypes go to the back", {a}, media(5, 1), {a, media(5, 1)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UsbSendQueue queue(c.queued.begin(), c.queued.end());
    enqueue_usb_frame(queue, c.added);
    EXPECT_EQ(std::vector<Payload>(queue.begin(), queue.end()), c.expected);
  }
}

TEST(UsbWriteDeadline, GrowsWithTheLength) {
  EXPECT_EQ(usb_write_deadline(0).count(), 2000);
  EXPECT_EQ(usb_write_deadline(1'000'000).count(), 2476);
  EXPECT_EQ(usb_write_deadline(1024 * 1024).count(), 2500);
  EXPECT_EQ(usb_write_deadline(kMaxUsbFrameLength).count(), 8000);
}

// Runs the reader over `bytes` written by the phone (in `pieces` writes), then the end of stream.
struct ReadOutcome {
  std::vector<Payload> payloads;
  CableStatus status;
};
ReadOutcome read_stream(const std::string& bytes, std::size_t piece = 0,
                        std::uint32_t frame_limit = kMaxUsbFrameLength) {
  asio::io_context io;
  auto [desktop, phone_fd] = desktop_and_phone_fds(io);
  Phone phone(phone_fd);
  auto [tx, rx] = make_payload_channel(kInboundCapacity, frame_limit);
  std::thread writer([&] {
    if (piece == 0) {
      phone.write_raw(bytes);
    } else {
      for (std::size_t at = 0; at < bytes.size(); at += piece)
        phone.write_raw(std::string_view(bytes).substr(at, piece));
    }
    ::shutdown(phone.fd(), SHUT_WR);
  });
  ReadOutcome out;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto reading = read_usb_frames(desktop, std::move(tx));
        out.status = co_await std::move(reading);
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto next = rx.recv();
          auto payload = co_await std::move(next);
          if (!payload) co_return;
          out.payloads.push_back(std::move(*payload));
        }
      },
      asio::detached);
  io.run();
  writer.join();
  return out;
}

TEST(UsbFrameReader, Lengths) {
  struct Case {
    std::uint32_t length;
    bool valid;
  };
  for (const auto& c :
       {Case{0, false}, Case{1, true}, Case{kMaxUsbFrameLength, true}, Case{kMaxUsbFrameLength + 1, false}}) {
    SCOPED_TRACE(c.length);
    std::string payload(c.valid ? c.length : 0, 'x');
    std::string bytes = frame_bytes(payload);
    bytes[0] = static_cast<char>(c.length >> 24);
    bytes[1] = static_cast<char>(c.length >> 16);
    bytes[2] = static_cast<char>(c.length >> 8);
    bytes[3] = static_cast<char>(c.length);
    const auto out = read_stream(bytes);
    ASSERT_FALSE(out.status);
    if (c.valid) {
      ASSERT_EQ(out.payloads.size(), 1u);
      EXPECT_EQ(out.payloads[0].size(), c.length);
      // Then the stream ended at a frame boundary: still an unexpected end.
      EXPECT_EQ(out.status.error().kind, CableErrorKind::unexpected_eof);
    } else {
      EXPECT_TRUE(out.payloads.empty());
      EXPECT_EQ(out.status.error().kind, CableErrorKind::invalid_data);
      EXPECT_EQ(out.status.error().text, "invalid USB frame length");
    }
  }
}

TEST(UsbFrameReader, SplitAndCoalescedReads) {
  std::string bytes;
  std::vector<Payload> expected;
  for (int i = 1; i <= 20; ++i) {
    std::string payload(static_cast<std::size_t>(i * 37), static_cast<char>('a' + i));
    bytes += frame_bytes(payload);
    expected.push_back(text(payload));
  }
  for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{7}, std::size_t{4096}}) {
    SCOPED_TRACE(piece);
    const auto out = read_stream(bytes, piece);
    EXPECT_EQ(out.payloads, expected);
  }
}

TEST(UsbFrameReader, EndsInsideAFrame) {
  const auto inside_payload = read_stream(frame_bytes("hello").substr(0, 7));
  ASSERT_FALSE(inside_payload.status);
  EXPECT_EQ(inside_payload.status.error().kind, CableErrorKind::unexpected_eof);
  EXPECT_EQ(inside_payload.status.error().text, "early eof");
  const auto inside_length = read_stream(std::string("\0\0", 2));
  ASSERT_FALSE(inside_length.status);
  EXPECT_EQ(inside_length.status.error().kind, CableErrorKind::unexpected_eof);
}

TEST(UsbFrameReader, AFirstFrameOverTheLimitOfAnUnauthenticatedPeerIsSkipped) {
  const std::string big(kUnauthenticatedFrameLimit + 1, 'b');
  const auto out =
      read_stream(frame_bytes(big) + frame_bytes("one") + frame_bytes("two"), 0, kUnauthenticatedFrameLimit);
  EXPECT_EQ(out.payloads, (std::vector<Payload>{text("one"), text("two")}));
}

// What the session answers to the first payload (the hello).
enum class HelloAnswer { accepted, pairing, gone };

TEST(UsbFrameReader, ALongFrameBehindTheFirstWaitsForTheSessionsAnswer) {
  const std::string big(kUnauthenticatedFrameLimit + 1, 'b');
  const std::string bytes = frame_bytes("hello") + frame_bytes(big) + frame_bytes("two");
  struct Case {
    const char* name;
    HelloAnswer answer;
    std::vector<Payload> expected;
  };
  const std::vector<Case> cases = {
      {"accepted: read", HelloAnswer::accepted, {text("hello"), text(big), text("two")}},
      {"pairing: skipped", HelloAnswer::pairing, {text("hello"), text("two")}},
      {"session gone: never read", HelloAnswer::gone, {text("hello")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto [desktop, phone_fd] = desktop_and_phone_fds(io);
    Phone phone(phone_fd);
    std::thread writer([&] {
      phone.write_raw(bytes);
      ::shutdown(phone.fd(), SHUT_WR);
    });
    auto [tx, rx] = make_payload_channel(kInboundCapacity, kUnauthenticatedFrameLimit);
    std::optional<CableStatus> status;
    std::vector<Payload> payloads;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto reading = read_usb_frames(desktop, std::move(tx));
          status = co_await std::move(reading);
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto receiving = rx.recv();
          auto first = co_await std::move(receiving);
          if (!first) co_return;
          payloads.push_back(std::move(*first));
          if (c.answer == HelloAnswer::gone) {
            PayloadReceiver gone = std::move(rx);
            co_return;
          }
          if (c.answer == HelloAnswer::accepted) rx.set_frame_limit(kMaxUsbFrameLength);
          if (c.answer == HelloAnswer::pairing) rx.skip_long_frames();
          for (;;) {
            auto next = rx.recv();
            auto payload = co_await std::move(next);
            if (!payload) co_return;
            payloads.push_back(std::move(*payload));
          }
        },
        asio::detached);
    io.run();
    writer.join();
    EXPECT_EQ(payloads, c.expected);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->has_value(), c.answer == HelloAnswer::gone);  // else the stream's end
  }
}

TEST(UsbFrameReader, EndsWithSuccessOnceTheSessionHasGone) {
  asio::io_context io;
  auto [desktop, phone_fd] = desktop_and_phone_fds(io);
  Phone phone(phone_fd);
  phone.send("first");
  auto [tx, rx] = make_payload_channel(1, kMaxUsbFrameLength);
  std::optional<CableStatus> status;
  { PayloadReceiver gone = std::move(rx); }
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto reading = read_usb_frames(desktop, std::move(tx));
        status = co_await std::move(reading);
      },
      asio::detached);
  io.run();
  ASSERT_TRUE(status);
  EXPECT_TRUE(*status);
}

// Seed replay: random streams of frames, lengths and cuts never make the reader misbehave; every
// whole frame before the first bad length is handed over in order.
TEST(UsbFrameReader, SeedReplay) {
  for (std::uint32_t seed = 1; seed <= 64; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    std::string bytes;
    std::vector<Payload> expected;
    bool broken = false;
    const int frames = static_cast<int>(random() % 12);
    for (int i = 0; i < frames; ++i) {
      const auto roll = random() % 10;
      if (roll == 0) {
        // A random length word.
        std::uint32_t length = random();
        std::string prefix = {static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                              static_cast<char>(length >> 8), static_cast<char>(length)};
        bytes += prefix;
        if (length == 0 || length > kMaxUsbFrameLength) broken = true;
        break;
      }
      std::string payload(1 + random() % 3000, '\0');
      for (auto& c : payload) c = static_cast<char>(random());
      bytes += frame_bytes(payload);
      if (!broken) expected.push_back(text(payload));
    }
    if (random() % 2 == 0 && !bytes.empty()) bytes.resize(random() % bytes.size());
    const auto out = read_stream(bytes, 1 + random() % 512);
    ASSERT_FALSE(out.status);
    ASSERT_LE(out.payloads.size(), expected.size());
    for (std::size_t i = 0; i < out.payloads.size(); ++i) EXPECT_EQ(out.payloads[i], expected[i]);
  }
}

TEST(UsbFrameWriter, WritesQueuedFramesAndEndsWhenTheSessionHasGone) {
  asio::io_context io;
  auto [desktop, phone_fd] = desktop_and_phone_fds(io);
  Phone phone(phone_fd);
  auto [tx, rx] = make_payload_channel(kIosOutboundCapacity, kMaxUsbFrameLength);
  std::optional<CableStatus> status;
  const Payload big(kMaxUsbFrameLength, 0x5A);
  asio::co_spawn(
      io,
      [&, sender = std::move(tx)]() mutable -> asio::awaitable<void> {
        auto one = send_cable_json(sender, {{"type", "one"}});
        co_await std::move(one);
        auto large = sender.send(big);
        co_await std::move(large);
        auto too_large = sender.send(Payload(kMaxUsbFrameLength + 1, 1));  // dropped, never written
        co_await std::move(too_large);
        auto two = send_cable_text(sender, R"({"type":"two"})");
        co_await std::move(two);
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto writing = write_usb_frames(desktop, std::move(rx));
        status = co_await std::move(writing);
        desktop.close();
      },
      asio::detached);
  std::thread runner([&] { io.run(); });
  EXPECT_EQ(phone.read(), R"({"type":"one"})");
  const auto large = phone.read();
  ASSERT_TRUE(large);
  EXPECT_EQ(Payload(large->begin(), large->end()), big);
  EXPECT_EQ(phone.read(), R"({"type":"two"})");
  EXPECT_EQ(phone.read(), std::nullopt);
  runner.join();
  ASSERT_TRUE(status);
  EXPECT_TRUE(*status);
}

TEST(UsbFrameWriter, APeerThatStopsReadingEndsTheWriterAtItsDeadline) {
  asio::io_context io;
  auto [desktop, phone_fd] = desktop_and_phone_fds(io);
  Phone phone(phone_fd);  // never reads
  auto [tx, rx] = make_payload_channel(kIosOutboundCapacity, kMaxUsbFrameLength);
  std::optional<CableStatus> status;
  asio::co_spawn(
      io,
      [&, sender = std::move(tx)]() mutable -> asio::awaitable<void> {
        // More than the socket pair buffers; the writer stalls on the first frame that does not fit.
        for (int i = 0; i < 8; ++i) {
          auto sending = sender.send(Payload(4 * 1024 * 1024, 1));
          if (!co_await std::move(sending)) co_return;
        }
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto writing =
            write_usb_frames(desktop, std::move(rx), UsbWriteDeadline{std::chrono::milliseconds(50), 1u << 30});
        status = co_await std::move(writing);
      },
      asio::detached);
  io.run();
  ASSERT_TRUE(status);
  ASSERT_FALSE(*status);
  EXPECT_EQ(status->error().kind, CableErrorKind::timed_out);
  EXPECT_EQ(status->error().text, "USB write stalled; reconnecting");
}

}  // namespace
}  // namespace korvanet::cable
