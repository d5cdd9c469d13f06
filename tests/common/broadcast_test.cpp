#include "common/broadcast.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace korvanet {
namespace {

using Kind = Received<int>::Kind;

TEST(Broadcast, EveryReceiverGetsEveryItemSentAfterItSubscribed) {
  BroadcastSender<int> tx(4);
  auto early = tx.subscribe();
  EXPECT_EQ(tx.send(1), 1u);
  auto late = tx.subscribe();
  EXPECT_EQ(tx.send(2), 2u);

  EXPECT_EQ(early.try_recv().value, 1);
  EXPECT_EQ(early.try_recv().value, 2);
  EXPECT_EQ(early.try_recv().kind, Kind::empty);
  EXPECT_EQ(late.try_recv().value, 2);
  EXPECT_EQ(late.try_recv().kind, Kind::empty);
}

TEST(Broadcast, SendWithoutReceiversIsDroppedAndNotSeenLater) {
  BroadcastSender<int> tx(4);
  EXPECT_EQ(tx.send(7), 0u);
  auto rx = tx.subscribe();
  EXPECT_EQ(rx.try_recv().kind, Kind::empty);
}

TEST(Broadcast, LaggingReceiverLearnsHowManyItMissedAndContinuesWithTheNewest) {
  BroadcastSender<int> tx(64);
  auto rx = tx.subscribe();
  for (int i = 0; i < 65; ++i) tx.send(i);
  auto lag = rx.try_recv();
  ASSERT_EQ(lag.kind, Kind::lagged);
  EXPECT_EQ(lag.missed, 1u);
  for (int i = 1; i < 65; ++i) {
    auto got = rx.try_recv();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got.value, i);
  }
  EXPECT_EQ(rx.try_recv().kind, Kind::empty);
}

TEST(Broadcast, ClosesAfterTheLastSenderOnceDrained) {
  std::optional<BroadcastSender<int>> tx(std::in_place, 4);
  auto rx = tx->subscribe();
  {
    auto copy = *tx;
    copy.send(5);
  }
  EXPECT_EQ(rx.try_recv().value, 5);
  EXPECT_EQ(rx.try_recv().kind, Kind::empty);  // one sender left
  tx->send(6);
  tx.reset();
  EXPECT_EQ(rx.try_recv().value, 6);  // what was sent is still delivered
  EXPECT_EQ(rx.try_recv().kind, Kind::closed);
}

TEST(Broadcast, BlockingReceiveWakesOnSendAndTimesOut) {
  BroadcastSender<std::string> tx(8);
  auto rx = tx.subscribe();
  EXPECT_EQ(rx.recv(std::chrono::milliseconds(1)).kind, Received<std::string>::Kind::empty);
  std::thread sender([&] { tx.send("hello"); });
  auto got = rx.recv();
  sender.join();
  EXPECT_EQ(got.value, "hello");
}

TEST(Broadcast, WakerRunsOnSendAndOnClose) {
  std::optional<BroadcastSender<int>> tx(std::in_place, 4);
  auto rx = tx->subscribe();
  int wakes = 0;
  rx.set_waker([&] { ++wakes; });
  tx->send(1);
  tx.reset();
  EXPECT_EQ(wakes, 2);
}

}  // namespace
}  // namespace korvanet
