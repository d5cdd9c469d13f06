// The cable framing: a 4-byte big-endian length (1 to 12 MiB) and that many payload bytes, one
// device message (JSON text) or one media packet per frame, in both directions. Also the send
// queue that thins second-screen video and puts kind-5 packets first, and the frame reader and
// writer tasks of a stream.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <nlohmann/json.hpp>

#include "cable/channel.hpp"

namespace korvanet::cable {

inline constexpr std::uint32_t kMaxUsbFrameLength = 12 * 1024 * 1024;
inline constexpr std::size_t kUsbFrameHeaderSize = 4;
// The smallest payload the send queue looks into as a media packet.
inline constexpr std::size_t kQueuedMediaHeaderSize = 24;
// The largest frame before the session has accepted the peer (see channel.hpp).
inline constexpr std::uint32_t kUnauthenticatedFrameLimit = 64 * 1024;
inline constexpr std::size_t kInboundCapacity = 128;
inline constexpr std::size_t kIosOutboundCapacity = 64;
inline constexpr std::size_t kAndroidOutboundCapacity = 128;

// A stream of either cable path (a TCP stream to the device, or a local socket in tests).
using CableStream = boost::asio::generic::stream_protocol::socket;

enum class CableErrorKind { timed_out, invalid_data, unexpected_eof, write_zero, io };

struct CableError {
  CableErrorKind kind = CableErrorKind::io;
  std::string text;
};
using CableStatus = std::expected<void, CableError>;

// Payloads the writer has taken from the outbound channel and not yet written, front first.
using UsbSendQueue = std::deque<Payload>;

// Puts one outbound payload into the queue: a second-screen keyframe drops all queued video;
// kind 5 subtype 2 replaces its queued one at the front; kind 5 subtype 0 replaces its queued one
// right behind that (or at the front); everything else goes to the back.
void enqueue_usb_frame(UsbSendQueue& queue, Payload payload);
// Everything already waiting in the channel, queued as above without waiting for more.
void enqueue_waiting_usb_frames(PayloadReceiver& outbound, UsbSendQueue& queue);

// Whether a USB frame can carry the payload (1 to 12 MiB); a diagnostic line when it cannot, since
// the phone would have to drop the cable for such a frame.
bool writable_usb_payload(const Payload& payload);

struct UsbWriteDeadline {
  std::chrono::milliseconds fixed{2000};
  std::uint64_t bytes_per_second = 2 * 1024 * 1024;
};
// fixed + floor(length × 1000 / rate) milliseconds.
std::chrono::milliseconds usb_write_deadline(std::size_t payload_length, const UsbWriteDeadline& rule = {});

// One frame: the length, then the payload.
boost::asio::awaitable<CableStatus> write_usb_frame(CableStream& stream, const Payload& payload);

// The frame writer of one cable: ends with success once the outbound channel is closed and its
// queue is empty; a frame not written within its deadline ends it with "USB write stalled;
// reconnecting" (timed out). A payload longer than a frame is dropped with a diagnostic line.
boost::asio::awaitable<CableStatus> write_usb_frames(CableStream& stream, PayloadReceiver outbound,
                                                     UsbWriteDeadline rule = {});

// The frame reader of one cable: hands every payload to the session, waiting for room; ends with
// success when the session has gone, with an error at the end of the stream ("early eof" inside a
// payload), on a length of 0 or above 12 MiB ("invalid USB frame length") or on a read error.
boost::asio::awaitable<CableStatus> read_usb_frames(CableStream& stream, PayloadSender inbound);

// Sends the value's compact text on the outbound channel, waiting for room; false once the writer
// has ended.
boost::asio::awaitable<bool> send_cable_json(PayloadSender& outbound, const nlohmann::json& value);
boost::asio::awaitable<bool> send_cable_text(PayloadSender& outbound, std::string_view text);

}  // namespace korvanet::cable
