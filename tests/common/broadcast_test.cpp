#include "common/broadcast.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

// Receivers that look without waiting and sleep until their waker runs, as async tasks do, while
// several senders race: none misses an item or its wake, and all see one order.
TEST(Broadcast, RacingSendersAndReceiversAllSeeEveryItemInOneOrder) {
  constexpr int kSenders = 4;
  constexpr int kReceivers = 6;
  constexpr int kPerSender = 3000;
  std::optional<BroadcastSender<int>> tx(std::in_place, kSenders * kPerSender);  // nobody can lag
  struct Reader {
    BroadcastReceiver<int> rx;
    std::mutex mutex;
    std::condition_variable cv;
    bool woken = false;
    std::vector<int> got;
    bool closed = false;
  };
  std::vector<std::unique_ptr<Reader>> readers;
  for (int r = 0; r < kReceivers; ++r) {
    readers.push_back(std::make_unique<Reader>(tx->subscribe()));
    auto* reader = readers.back().get();
    reader->rx.set_waker([reader] {
      std::lock_guard lock(reader->mutex);
      reader->woken = true;
      reader->cv.notify_one();
    });
  }
  std::vector<std::thread> threads;
  for (auto& reader : readers) {
    threads.emplace_back([reader = reader.get()] {
      for (;;) {
        auto item = reader->rx.try_recv();
        if (item.kind == Kind::value) {
          reader->got.push_back(item.value);
        } else if (item.kind == Kind::closed) {
          reader->closed = true;
          return;
        } else if (item.kind == Kind::empty) {
          std::unique_lock lock(reader->mutex);
          reader->cv.wait(lock, [&] { return reader->woken; });
          reader->woken = false;
        } else {
          return;  // a lag: the check below fails
        }
      }
    });
  }
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([copy = *tx, s] {
      for (int i = 0; i < kPerSender; ++i) copy.send(s * kPerSender + i);
    });
  }
  for (auto& t : senders) t.join();
  tx.reset();  // the last sender: the channel closes
  for (auto& t : threads) t.join();

  const auto& first = readers.front()->got;
  ASSERT_EQ(first.size(), static_cast<std::size_t>(kSenders * kPerSender));
  std::vector<int> next(kSenders, 0);  // each sender's items come in the order it sent them
  for (int v : first) {
    const int s = v / kPerSender;
    ASSERT_EQ(v % kPerSender, next[s]++);
  }
  for (const auto& reader : readers) {
    EXPECT_TRUE(reader->closed);
    EXPECT_EQ(reader->got, first);
  }
}

}  // namespace
}  // namespace korvanet
