// A cable over an in-process socket pair: the desktop end runs the frame reader, the frame writer
// and a cable session on an I/O thread (as a transport would: the socket is shut once the writer
// ends); the test drives the other end as a scripted phone with blocking reads and writes.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <nlohmann/json.hpp>

#include "cable/frame.hpp"
#include "cable/session.hpp"

namespace korvanet::cable::testing {

namespace asio = boost::asio;

// Frames as the phone writes them.
inline std::string frame_bytes(std::string_view payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  std::string out = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)};
  out.append(payload);
  return out;
}

// The phone's end of the socket pair.
class Phone {
 public:
  explicit Phone(int fd) : fd_(fd) {}
  Phone(const Phone&) = delete;
  ~Phone() { close(); }

  void write_raw(std::string_view bytes) {
    while (!bytes.empty()) {
      const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void send(std::string_view payload) { write_raw(frame_bytes(payload)); }
  void send_json(const nlohmann::json& message) { send(message.dump()); }

  // The next frame's payload; none at the end of the stream (or after `wait` without data, a
  // guard against a hanging test only).
  std::optional<std::string> read(int wait_ms = 20000) {
    std::string prefix;
    if (!read_exact(prefix, 4, wait_ms)) return std::nullopt;
    const std::uint32_t n = (std::uint32_t(std::uint8_t(prefix[0])) << 24) |
                            (std::uint32_t(std::uint8_t(prefix[1])) << 16) |
                            (std::uint32_t(std::uint8_t(prefix[2])) << 8) | std::uint32_t(std::uint8_t(prefix[3]));
    std::string payload;
    if (!read_exact(payload, n, wait_ms)) return std::nullopt;
    return payload;
  }
  std::optional<nlohmann::json> read_json(int wait_ms = 20000) {
    auto payload = read(wait_ms);
    if (!payload) return std::nullopt;
    return nlohmann::json::parse(*payload);
  }
  // Message types until the end of the stream.
  std::vector<std::string> types_until_end() {
    std::vector<std::string> types;
    while (auto message = read_json()) types.push_back(message->value("type", ""));
    return types;
  }
  // The next message of that type, skipping keepalives and others; none at the end.
  std::optional<nlohmann::json> next_of(const std::string& type) {
    while (auto message = read_json()) {
      if (message->value("type", "") == type) return message;
    }
    return std::nullopt;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }

 private:
  bool read_exact(std::string& out, std::size_t n, int wait_ms) {
    out.clear();
    out.reserve(n);
    char buffer[65536];
    while (out.size() < n) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, wait_ms) <= 0) return false;
      const auto got = ::recv(fd_, buffer, std::min(sizeof buffer, n - out.size()), 0);
      if (got <= 0) return false;
      out.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
  }
  int fd_;
};

inline std::pair<CableStream, int> desktop_and_phone_fds(asio::io_context& io) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
  CableStream desktop(io);
  desktop.assign(asio::generic::stream_protocol(AF_UNIX, SOCK_STREAM), fds[0]);
  return {std::move(desktop), fds[1]};
}

// One cable, its session running on its own I/O thread.
class Cable {
 public:
  Cable(const server::AppState& state, std::string platform, CableSessionOptions options = {})
      : work_(io_.get_executor()) {
    auto [desktop, phone_fd] = desktop_and_phone_fds(io_);
    desktop_ = std::make_unique<CableStream>(std::move(desktop));
    phone = std::make_unique<Phone>(phone_fd);
    auto channels = make_cable_channels(platform == "ios" ? kIosOutboundCapacity : kAndroidOutboundCapacity);
    asio::co_spawn(io_, read_usb_frames(*desktop_, std::move(channels.inbound_sender)), asio::detached);
    asio::co_spawn(io_, writer(std::move(channels.outbound_receiver)), asio::detached);
    asio::co_spawn(io_,
                   session(server::clone_app_state(state), std::move(channels.inbound_receiver),
                           std::move(channels.outbound_sender), std::move(platform), std::move(options)),
                   asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  Cable(const Cable&) = delete;
  ~Cable() {
    phone->close();
    work_.reset();
    // Whatever is still running ends with the socket.
    asio::post(io_, [this] {
      boost::system::error_code ignored;
      desktop_->close(ignored);
    });
    thread_.join();
  }

  // Blocks until the session has returned.
  void wait_session_end() { session_done_.get_future().wait(); }
  bool session_ended() { return ended_.load(); }
  asio::io_context& io() { return io_; }

  std::unique_ptr<Phone> phone;
  std::optional<CableStatus> writer_result;

 private:
  asio::awaitable<void> writer(PayloadReceiver outbound) {
    auto writing = write_usb_frames(*desktop_, std::move(outbound));
    writer_result = co_await std::move(writing);
    boost::system::error_code ignored;
    desktop_->shutdown(asio::socket_base::shutdown_both, ignored);
    desktop_->close(ignored);
  }
  asio::awaitable<void> session(server::AppState state, PayloadReceiver inbound, PayloadSender outbound,
                                std::string platform, CableSessionOptions options) {
    auto running = run_cable_session(std::move(state), std::move(inbound), std::move(outbound), std::move(platform),
                                     std::move(options));
    co_await std::move(running);
    ended_ = true;
    session_done_.set_value();
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::unique_ptr<CableStream> desktop_;
  std::thread thread_;
  std::promise<void> session_done_;
  std::atomic<bool> ended_{false};
};

}  // namespace korvanet::cable::testing
