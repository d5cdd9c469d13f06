#include "platform/worker_thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "common/queue.hpp"

namespace korvanet::platform {
namespace {

// A worker that serves a queue until it closes, counting what it handled.
struct CountingWorker {
  Status start() {
    auto [tx, rx] = make_queue<int>(8);
    sender = tx;
    return thread.start(
        "korvanet-test-worker",
        [rx = std::move(rx), handled = handled]() mutable {
          while (rx.recv()) ++*handled;
        },
        [tx] { tx.close(); });
  }
  QueueSender<int> sender;
  std::shared_ptr<std::atomic<int>> handled = std::make_shared<std::atomic<int>>(0);
  WorkerThread thread;
};

TEST(WorkerThread, StopAndJoinAreIdempotentAndQueuedItemsStillRun) {
  CountingWorker worker;
  ASSERT_TRUE(worker.start());
  EXPECT_TRUE(worker.thread.started());
  for (int i = 0; i < 3; ++i) ASSERT_EQ(worker.sender.try_send(i), SendOutcome::sent);
  worker.thread.stop();
  worker.thread.stop();
  worker.thread.join();
  worker.thread.join();
  EXPECT_EQ(worker.handled->load(), 3);
  EXPECT_EQ(worker.sender.try_send(4), SendOutcome::closed);
}

TEST(WorkerThread, TheDestructorStopsAndJoins) {
  auto handled = std::make_shared<std::atomic<int>>(0);
  {
    CountingWorker worker;
    handled = worker.handled;
    ASSERT_TRUE(worker.start());
    ASSERT_EQ(worker.sender.try_send(1), SendOutcome::sent);
  }
  EXPECT_EQ(handled->load(), 1);
}

TEST(WorkerThread, StartsOnceAndNeverAfterStop) {
  CountingWorker worker;
  ASSERT_TRUE(worker.start());
  EXPECT_FALSE(worker.thread.start(
      "again", [] {}, [] {}));
  WorkerThread stopped;
  stopped.stop();
  stopped.join();  // never started: nothing to wait for
  EXPECT_FALSE(stopped.start(
      "late", [] {}, [] {}));
  EXPECT_FALSE(stopped.started());
}

}  // namespace
}  // namespace korvanet::platform
