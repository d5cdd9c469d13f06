#include "camera/camera_bridge.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "async/runtime.hpp"

namespace korvanet::camera {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr std::size_t kBridgeFrameBytes = 1080 * 1920 * 4 + 128;

// A reader of the bridge with a 4 KiB receive buffer, set before the connection's window is agreed.
int connect_small_reader(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int size = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int receive_buffer_size(int fd) {
  int size = 0;
  socklen_t length = sizeof size;
  ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &length);
  return size;
}

struct ReaderEnd {
  std::size_t bytes = 0;
  int error = 0;  // 0: an orderly end
};

// Reads 4 KiB at a time, pausing after each read, until the connection ends.
ReaderEnd read_to_end(int fd, std::chrono::milliseconds pause) {
  ReaderEnd end;
  std::vector<char> buffer(4096);
  for (;;) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n == 0) return end;
    if (n < 0) {
      if (errno == EINTR) continue;
      end.error = errno;
      return end;
    }
    end.bytes += static_cast<std::size_t>(n);
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
  }
}

bool writer_running(CameraBridgeSlot& slot) {
  std::lock_guard lock(slot.mutex);
  return slot.writer_running;
}

// A reader that stalls, or trickles 4 KiB a millisecond (an 8 MB frame would take it 2 s), is
// dropped within the frame's deadline, and dropped with a reset: it is not fed the megabytes of
// the frame already queued, so it sees the end at once and gets no more than it had received.
TEST(CameraBridgeWriterTest, AReaderThatFallsBehindIsResetWithoutTheRestOfTheFrame) {
  struct Case {
    const char* name;
    bool trickles;  // reads while the frame is written; else reads only once the writer ended
  };
  const Case cases[] = {{"stalled", false}, {"trickling", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server::Runtime runtime;
    tcp::acceptor acceptor(runtime.io(), {asio::ip::address_v4::loopback(), 0});
    const int fd = connect_small_reader(acceptor.local_endpoint().port());
    ASSERT_GE(fd, 0);
    auto connection = acceptor.accept(asio::make_strand(runtime.io()));
    auto slot = std::make_shared<CameraBridgeSlot>();
    {
      std::lock_guard lock(slot->mutex);
      slot->frame = std::make_shared<const std::vector<std::uint8_t>>(kBridgeFrameBytes, 0x5A);
      slot->version = 1;
    }
    const auto executor = connection.get_executor();
    asio::co_spawn(executor, write_camera_bridge_frames(std::move(connection), slot), asio::detached);

    ReaderEnd end;
    if (c.trickles) {
      end = read_to_end(fd, std::chrono::milliseconds(1));
    } else {
      while (writer_running(*slot)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      end = read_to_end(fd, std::chrono::milliseconds(0));
    }
    EXPECT_EQ(end.error, ECONNRESET) << end.bytes << " bytes";
    EXPECT_LT(end.bytes, kBridgeFrameBytes);
    if (!c.trickles) {
      EXPECT_LE(end.bytes, static_cast<std::size_t>(receive_buffer_size(fd)));
    }
    while (writer_running(*slot)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ::close(fd);
  }
}

}  // namespace
}  // namespace korvanet::camera
