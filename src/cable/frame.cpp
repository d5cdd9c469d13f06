#include "cable/frame.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/diagnostics.hpp"

namespace korvanet::cable {

namespace asio = boost::asio;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kSkipChunk = 64 * 1024;

// What the queue reads of a payload: only one of at least 24 bytes that begins with "KVMP".
struct QueuedHead {
  bool media = false;
  std::uint8_t kind = 0;
  std::uint8_t subtype = 0;
  std::uint16_t flags = 0;
};

QueuedHead head_of(const Payload& payload) {
  if (payload.size() < kQueuedMediaHeaderSize || std::memcmp(payload.data(), "KVMP", 4) != 0) return {};
  return {true, payload[4], payload[5], static_cast<std::uint16_t>((payload[6] << 8) | payload[7])};
}

bool is_media_of(const Payload& payload, std::uint8_t kind) {
  const auto head = head_of(payload);
  return head.media && head.kind == kind;
}

bool is_media_of(const Payload& payload, std::uint8_t kind, std::uint8_t subtype) {
  const auto head = head_of(payload);
  return head.media && head.kind == kind && head.subtype == subtype;
}

CableError io_error(const boost::system::error_code& ec) { return {CableErrorKind::io, ec.message()}; }

// Reads and drops `length` bytes, so the stream stays in step without holding them.
asio::awaitable<CableStatus> skip_bytes(CableStream& stream, std::uint32_t length) {
  std::array<std::uint8_t, kSkipChunk> scratch;
  for (std::size_t left = length; left > 0;) {
    const std::size_t chunk = std::min(left, scratch.size());
    auto [ec, n] = co_await asio::async_read(stream, asio::buffer(scratch.data(), chunk), kTuple);
    if (ec == asio::error::eof) co_return std::unexpected(CableError{CableErrorKind::unexpected_eof, "early eof"});
    if (ec) co_return std::unexpected(io_error(ec));
    left -= n;
  }
  co_return CableStatus{};
}

}  // namespace

bool writable_usb_payload(const Payload& payload) {
  if (!payload.empty() && payload.size() <= kMaxUsbFrameLength) return true;
  log_line("[korvanet-usb] dropping an outbound payload of " + std::to_string(payload.size()) +
           " bytes: not a valid USB frame length");
  return false;
}

void enqueue_usb_frame(UsbSendQueue& queue, Payload payload) {
  const auto head = head_of(payload);
  if (!head.media) {
    queue.push_back(std::move(payload));
  } else if (head.kind == 3 && (head.subtype == 1 || (head.flags & 1) != 0)) {
    std::erase_if(queue, [](const Payload& p) { return is_media_of(p, 3); });
    queue.push_back(std::move(payload));
  } else if (head.kind == 5 && head.subtype == 2) {
    std::erase_if(queue, [](const Payload& p) { return is_media_of(p, 5, 2); });
    queue.push_front(std::move(payload));
  } else if (head.kind == 5 && head.subtype == 0) {
    std::erase_if(queue, [](const Payload& p) { return is_media_of(p, 5, 0); });
    const auto first = std::find_if(queue.begin(), queue.end(), [](const Payload& p) { return is_media_of(p, 5, 2); });
    queue.insert(first == queue.end() ? queue.begin() : std::next(first), std::move(payload));
  } else {
    queue.push_back(std::move(payload));
  }
}

void enqueue_waiting_usb_frames(PayloadReceiver& outbound, UsbSendQueue& queue) {
  for (Payload next; outbound.try_recv(next) == ChannelRead::value;) enqueue_usb_frame(queue, std::move(next));
}

std::chrono::milliseconds usb_write_deadline(std::size_t payload_length, const UsbWriteDeadline& rule) {
  const auto rate = rule.bytes_per_second == 0 ? 1 : rule.bytes_per_second;
  return rule.fixed + std::chrono::milliseconds(static_cast<std::uint64_t>(payload_length) * 1000 / rate);
}

asio::awaitable<CableStatus> write_usb_frame(CableStream& stream, const Payload& payload) {
  const auto length = static_cast<std::uint32_t>(payload.size());
  const std::array<std::uint8_t, kUsbFrameHeaderSize> prefix = {
      static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
      static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  const std::array<asio::const_buffer, 2> frame = {asio::buffer(prefix), asio::buffer(payload)};
  // async_write goes on after partial writes; a stream that takes nothing reports it as an error.
  auto [ec, n] = co_await asio::async_write(stream, frame, kTuple);
  if (ec) co_return std::unexpected(io_error(ec));
  if (n != prefix.size() + payload.size()) {
    co_return std::unexpected(CableError{CableErrorKind::write_zero, "failed to write whole USB frame"});
  }
  co_return CableStatus{};  // a socket keeps nothing back to flush
}

asio::awaitable<CableStatus> write_usb_frames(CableStream& stream, PayloadReceiver outbound, UsbWriteDeadline rule) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  UsbSendQueue queue;
  for (;;) {
    auto receiving = outbound.recv();
    auto first = co_await std::move(receiving);
    if (!first) co_return CableStatus{};
    enqueue_usb_frame(queue, std::move(*first));
    enqueue_waiting_usb_frames(outbound, queue);
    while (!queue.empty()) {
      Payload payload = std::move(queue.front());
      queue.pop_front();
      if (!writable_usb_payload(payload)) {
        enqueue_waiting_usb_frames(outbound, queue);
        continue;
      }
      timer.expires_after(usb_write_deadline(payload.size(), rule));
      auto race = write_usb_frame(stream, payload) || timer.async_wait(asio::use_awaitable);
      auto outcome = co_await std::move(race);
      if (outcome.index() == 1) {
        co_return std::unexpected(CableError{CableErrorKind::timed_out, "USB write stalled; reconnecting"});
      }
      if (auto& written = std::get<0>(outcome); !written) co_return written;
      enqueue_waiting_usb_frames(outbound, queue);
    }
  }
}

asio::awaitable<CableStatus> read_usb_frames(CableStream& stream, PayloadSender inbound) {
  for (;;) {
    std::array<std::uint8_t, kUsbFrameHeaderSize> prefix{};
    auto [ec, n] = co_await asio::async_read(stream, asio::buffer(prefix), kTuple);
    if (ec == asio::error::eof) {
      co_return std::unexpected(CableError{CableErrorKind::unexpected_eof, "USB stream ended"});
    }
    if (ec) co_return std::unexpected(io_error(ec));
    const std::uint32_t length = (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) |
                                 (std::uint32_t{prefix[2]} << 8) | std::uint32_t{prefix[3]};
    if (length == 0 || length > kMaxUsbFrameLength) {
      co_return std::unexpected(CableError{CableErrorKind::invalid_data, "invalid USB frame length"});
    }
    auto admitting = inbound.admit(length);
    const auto admission = co_await std::move(admitting);
    if (admission == FrameAdmission::closed) co_return CableStatus{};
    if (admission == FrameAdmission::skip) {
      auto skipping = skip_bytes(stream, length);
      if (auto skipped = co_await std::move(skipping); !skipped) co_return skipped;
      if (inbound.is_closed()) co_return CableStatus{};
      continue;
    }
    Payload payload(length);
    auto [payload_ec, got] = co_await asio::async_read(stream, asio::buffer(payload), kTuple);
    if (payload_ec == asio::error::eof) {
      co_return std::unexpected(CableError{CableErrorKind::unexpected_eof, "early eof"});
    }
    if (payload_ec) co_return std::unexpected(io_error(payload_ec));
    auto handing = inbound.send(std::move(payload));
    if (!co_await std::move(handing)) co_return CableStatus{};
  }
}

// Plain functions, not coroutines: the payload is made before they return, so a temporary
// argument cannot dangle while the send waits.
asio::awaitable<bool> send_cable_text(PayloadSender& outbound, std::string_view text) {
  return outbound.send(Payload(text.begin(), text.end()));
}

asio::awaitable<bool> send_cable_json(PayloadSender& outbound, const nlohmann::json& value) {
  return send_cable_text(outbound, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace korvanet::cable
