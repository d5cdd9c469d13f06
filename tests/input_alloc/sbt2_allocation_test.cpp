// Heap allocations on the trackpad listener's thread while it serves binary datagrams of a paired
// device: none once the device's first datagrams have been served, counted on the threads that
// opt in (support/counting_allocator.cpp). Binds a loopback UDP port, so it runs inside
// tests/e2e/isolated.sh.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "input/sbt2_builder.hpp"
#include "input/trackpad_event.hpp"
#include "input/trackpad_udp_listener.hpp"
#include "support/counting_allocator.hpp"
#include "support/input_handles.hpp"
#include "support/server_fixture.hpp"

namespace korvanet::input {
namespace {

using korvanet::testing::sbt2;
using korvanet::testing::Sbt2Fields;

constexpr std::uint16_t kPort = 4478;

class Sbt2AllocationTest : public server::testing::ServerFixture {
 protected:
  const std::string token = std::string(64, 'a');
  TrackpadReceiver queue = replace_queue();

  TrackpadReceiver replace_queue() {
    auto [sender, receiver] = make_queue<QueuedTrackpadEvent>(kTrackpadQueueCapacity);
    korvanet::testing::input_handles_of(app).trackpad = std::move(sender);
    return std::move(receiver);
  }
};

// Sends one datagram and waits for its answer; whether "SBTA" came.
bool acknowledged(int client, const sockaddr_in& to, const std::vector<std::uint8_t>& datagram) {
  ::sendto(client, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  char reply[8];
  return ::recv(client, reply, sizeof reply, 0) == 4 && std::string_view(reply, 4) == "SBTA";
}

TEST_F(Sbt2AllocationTest, TheListenerThreadAllocatesNothingPerDatagram) {
  locked().paired_devices[token] = security::Device{"id-a", "Phone", "ios", "p", "2000-01-01T00:00:00.000Z", false, {}};

  boost::asio::io_context io;
  boost::asio::co_spawn(io, handle_trackpad_datagram(app, "127.0.0.1:" + std::to_string(kPort)), boost::asio::detached);
  std::thread listener([&io] {
    korvanet::testing::count_allocations_on_this_thread(true);
    io.run();
  });

  const int client = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kPort);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval timeout{2, 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

  // Every kind that carries an event, each with its own fields.
  const Sbt2Fields kinds[] = {
      {.kind = 1, .dx = 0, .dy = 0, .count = 1},
      {.kind = 2, .dx = 2.5f, .dy = -1},
      {.kind = 3, .dx = 0, .dy = 4, .choice = 1},
      {.kind = 4, .choice = 2},
      {.kind = 6, .count = 1, .choice = 0},
      {.kind = 6, .count = 0, .choice = 0},
      {.kind = 7, .dx = -1},
      {.kind = 1, .dx = 3, .dy = 9, .count = 0},
  };
  std::uint64_t seq = 0;
  auto serve_round = [&](int rounds) {
    int answered = 0;
    for (int r = 0; r < rounds; ++r) {
      for (Sbt2Fields fields : kinds) {
        fields.seq = ++seq;
        fields.token = token;
        answered += acknowledged(client, to, sbt2(fields)) ? 1 : 0;
        while (queue.try_recv()) {
        }
      }
    }
    return answered;
  };
  // The first datagrams keep the device's token and warm the socket's operation memory.
  bool up = false;
  for (int i = 0; i < 100 && !up; ++i) up = serve_round(1) > 0;
  ASSERT_TRUE(up) << "the listener did not answer";
  serve_round(4);

  korvanet::testing::reset_counted_allocations();
  constexpr int kRounds = 25;
  EXPECT_EQ(serve_round(kRounds), kRounds * static_cast<int>(std::size(kinds)));
  EXPECT_EQ(korvanet::testing::counted_allocations(), 0u);

  io.stop();
  listener.join();
  ::close(client);
}

// The binary road through the socket: a stranger is not answered, a paired sender is answered and
// its record queued under its token, and its mode switch adds it to the trackpad clients.
TEST_F(Sbt2AllocationTest, TheSocketPathAnswersAndQueuesOnlyForPairedSenders) {
  locked().paired_devices[token] = security::Device{"id-a", "Phone", "ios", "p", "2000-01-01T00:00:00.000Z", false, {}};
  boost::asio::io_context io;
  boost::asio::co_spawn(io, handle_trackpad_datagram(app, "127.0.0.1:" + std::to_string(kPort + 1)),
                        boost::asio::detached);
  std::thread listener([&io] { io.run(); });
  const int client = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kPort + 1);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval timeout{0, 300'000};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

  bool up = false;
  for (int i = 0; i < 20 && !up; ++i) up = acknowledged(client, to, sbt2({.kind = 5, .count = 1, .token = token}));
  ASSERT_TRUE(up);
  // The answer goes out before the switch is applied.
  const auto clients = [&] { return *app.trackpad_clients->lock_or_fatal(); };
  for (int i = 0; i < 200 && clients().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(clients(), std::set<std::string>{token});

  EXPECT_FALSE(acknowledged(client, to, sbt2({.kind = 2, .seq = 3, .dx = 1, .token = std::string(64, 'z')})));
  ASSERT_TRUE(acknowledged(client, to, sbt2({.kind = 4, .seq = 4, .choice = 2, .token = token})));
  std::optional<QueuedTrackpadEvent> item;
  for (int i = 0; i < 200 && !item; ++i) {
    item = queue.try_recv();
    if (!item) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(item);
  EXPECT_EQ(item->owner_token, token);
  const auto* click = std::get_if<trackpad_event::Click>(&item->event);
  ASSERT_TRUE(click);
  EXPECT_EQ(click->button, TrackpadButton::right);
  EXPECT_EQ(click->seq, 4u);
  EXPECT_FALSE(queue.try_recv());  // the stranger's move was never queued

  io.stop();
  listener.join();
  ::close(client);
}

}  // namespace
}  // namespace korvanet::input
