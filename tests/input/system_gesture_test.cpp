#include "input/system_gesture.hpp"

#include <gtest/gtest.h>

namespace korvanet::input {
namespace {

TEST(SystemGesture, EachRequestIsReportedUnavailable) {
  SystemGestureQueue queue;
  ASSERT_TRUE(queue.send("system_space_right"));
  ASSERT_TRUE(queue.send("system_space_left"));
  queue.close();
  EXPECT_FALSE(queue.send("system_space_left"));
  std::vector<std::string> log;
  system_gesture_worker_main(queue, [&](std::string_view line) { log.emplace_back(line); });
  EXPECT_EQ(log, (std::vector<std::string>{
                     "[sablecrest] trackpad system gesture failed: system key is unavailable on this platform: "
                     "system_space_right",
                     "[sablecrest] trackpad system gesture failed: system key is unavailable on this platform: "
                     "system_space_left",
                 }));
}

TEST(SystemGesture, SenderWaitsWhileTwoNamesArePending) {
  SystemGestureQueue queue;
  ASSERT_TRUE(queue.send("system_space_left"));
  ASSERT_TRUE(queue.send("system_space_left"));
  std::thread third([&] { EXPECT_TRUE(queue.send("system_space_right")); });
  EXPECT_EQ(queue.recv(), "system_space_left");  // makes room for the waiting sender
  third.join();
  EXPECT_EQ(queue.recv(), "system_space_left");
  EXPECT_EQ(queue.recv(), "system_space_right");
}

TEST(SystemGesture, OnlyTheTwoSystemKeysAreAccepted) {
  SystemGestureWorker worker;
  ASSERT_TRUE(worker.start());
  for (const char* name : {"space_left", "space_right", "system_space_up", ""}) {
    auto r = request_system_gesture_key(worker.queue().get(), name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), "unsupported trackpad system key");
  }
  EXPECT_TRUE(request_system_gesture_key(worker.queue().get(), "system_space_right"));
  EXPECT_TRUE(request_system_gesture_key(worker.queue().get(), "system_space_left"));
}

TEST(SystemGesture, AStoppedOrMissingWorkerIsUnavailable) {
  SystemGestureWorker worker;
  ASSERT_TRUE(worker.start());
  worker.stop();
  worker.stop();
  worker.join();
  worker.join();
  for (SystemGestureQueue* queue : {worker.queue().get(), static_cast<SystemGestureQueue*>(nullptr)}) {
    auto r = request_system_gesture_key(queue, "system_space_left");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "trackpad system-key worker unavailable");
  }
}

}  // namespace
}  // namespace korvanet::input
