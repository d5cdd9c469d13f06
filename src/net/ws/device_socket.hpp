// One device connection as the session and its outbound task use it, kept apart from the
// WebSocket library so that both can be driven by a scripted connection in tests.
//
// The session reads; after the first messages the outbound task is the only writer. Both run on
// the connection's executor, never at the same time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace korvanet::server {

// An immutable media packet shared by every receiver.
using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

struct IncomingFrame {
  enum class Kind {
    text,
    binary,
    close,  // the device sent a close frame; `data` renders it
    error,  // reading failed; `data` is the error text
    end,    // no more messages
  };
  Kind kind = Kind::end;
  std::string data;  // the message bytes of text and binary frames
};

class DeviceSocket {
 public:
  virtual ~DeviceSocket() = default;

  // The next message; waits until one has arrived. After close, error or end it answers end.
  virtual boost::asio::awaitable<IncomingFrame> read() = 0;
  // The next message only when it has already arrived, or end once everything has been read;
  // never waits.
  virtual std::optional<IncomingFrame> try_read() = 0;
  // Called on the connection's executor after each message arrives and once when reading ends, for
  // a task that waits on other sources beside the connection (it then looks with try_read).
  virtual void set_arrival_waker(std::function<void()> /*waker*/) {}
  // Whether bytes have arrived below the messages read so far (in the socket or the TLS layer) that the reader
  // has not taken yet: another message is then on its way without waiting for the network.
  // A hint only: those bytes may be a control frame, or part of a message still arriving.
  virtual bool more_input_buffered() const { return false; }

  // Each writes one whole frame and answers whether it went out.
  virtual boost::asio::awaitable<bool> write_text(std::string text) = 0;
  virtual boost::asio::awaitable<bool> write_binary(SharedBytes packet) = 0;
  // The same as write_text for a text shared by many receivers, which a connection may send
  // without a copy of its own.
  virtual boost::asio::awaitable<bool> write_shared_text(std::shared_ptr<const std::string> text) {
    auto writing = write_text(*text);
    co_return co_await std::move(writing);
  }
  // A Close frame without status code or reason.
  virtual boost::asio::awaitable<bool> write_close() = 0;
  // While held, frames written are gathered into as few packets as the transport can, to go out
  // together once released; the writer releases before it waits for more to send.
  virtual void hold_writes(bool /*held*/) {}

  // Ends the connection from this side: a closing handshake when none was started, bounded in
  // time, then the transport is shut; the reader sees the end.
  virtual boost::asio::awaitable<void> close_connection() = 0;
  // Shuts the transport at once; pending reads and writes complete with an error.
  virtual void abort_transport() = 0;
};

}  // namespace korvanet::server
