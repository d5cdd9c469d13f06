#include "common/queue.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace korvanet {
namespace {

TEST(Queue, DeliversInOrderAndClosesWhenTheLastSenderGoes) {
  auto [tx, rx] = make_queue<int>();
  auto tx2 = tx;
  EXPECT_EQ(tx.try_send(1), SendOutcome::sent);
  EXPECT_EQ(tx2.try_send(2), SendOutcome::sent);
  tx = {};
  tx2 = {};
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(Queue, BoundedQueueRefusesWhenFullAndSendersSeeTheClose) {
  auto [tx, rx] = make_queue<int>(1);
  EXPECT_EQ(tx.try_send(1), SendOutcome::sent);
  EXPECT_EQ(tx.try_send(2), SendOutcome::full);
  rx.close();
  EXPECT_EQ(tx.try_send(3), SendOutcome::closed);
  EXPECT_TRUE(tx.is_closed());
}

TEST(Queue, ReceiveWithTimeoutReportsTheTimeoutAndWakesOnSend) {
  auto [tx, rx] = make_queue<int>();
  auto [none, timed_out] = rx.recv_timeout(std::chrono::milliseconds(1));
  EXPECT_FALSE(none);
  EXPECT_TRUE(timed_out);
  std::thread sender([tx = tx] { tx.try_send(42); });
  EXPECT_EQ(rx.recv(), 42);
  sender.join();
}

TEST(BoundedQueue, PastTheBoundOnlyWhatMustNotDropIsAccepted) {
  auto [tx, rx] = make_queue<int>(2);
  EXPECT_EQ(tx.try_send(1), SendOutcome::sent);
  EXPECT_EQ(tx.try_send(2), SendOutcome::sent);
  EXPECT_EQ(tx.try_send(3), SendOutcome::full);
  EXPECT_EQ(tx.send_past_bound(-1), SendOutcome::sent);
  EXPECT_EQ(tx.send_past_bound(-2), SendOutcome::sent);
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(rx.recv(), -1);
  EXPECT_EQ(rx.recv(), -2);
  tx.close();
  EXPECT_EQ(tx.send_past_bound(-3), SendOutcome::closed);
}

TEST(BoundedQueue, ASenderCloseStillLetsTheReceiverDrain) {
  auto [tx, rx] = make_queue<int>(4);
  auto other = tx;
  ASSERT_EQ(tx.try_send(7), SendOutcome::sent);
  other.close();
  other.close();
  EXPECT_EQ(tx.try_send(8), SendOutcome::closed);
  EXPECT_EQ(rx.recv(), 7);
  EXPECT_EQ(rx.recv(), std::nullopt);  // tx still exists, yet the queue is closed
}

}  // namespace
}  // namespace korvanet
