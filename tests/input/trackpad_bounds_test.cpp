#include <gtest/gtest.h>

#include <memory>

#include "input/trackpad_event.hpp"
#include "input/trackpad_worker.hpp"

namespace korvanet::input {
namespace {

using nlohmann::json;

TEST(TrackpadQueueBound, AFullQueueDropsMovesButNeverAReleaseOrReset) {
  auto [tx, rx] = make_queue<QueuedTrackpadEvent>(1);
  ASSERT_TRUE(queue_trackpad_event(tx, json{{"event", "move"}, {"dx", 1}, {"dy", 0}}, "phone"));
  struct Case {
    json message;
    bool kept;
  };
  const Case cases[] = {
      {{{"event", "move"}, {"dx", 2}, {"dy", 0}}, false},
      {{{"event", "scroll"}, {"dx", 0}, {"dy", 1}}, false},
      {{{"event", "click"}, {"button", "left"}}, false},
      {{{"event", "button"}, {"button", "left"}, {"active", true}}, false},
      {{{"event", "contact"}, {"active", true}}, false},
      {{{"event", "button"}, {"button", "left"}, {"active", false}}, true},
      {{{"event", "contact"}, {"active", false}}, true},
  };
  std::size_t kept = 1;
  for (const auto& c : cases) {
    // Dropped events still succeed: the device is not told about a lost datagram.
    ASSERT_TRUE(queue_trackpad_event(tx, c.message, "phone")) << c.message.dump();
    if (c.kept) ++kept;
  }
  queue_trackpad_reset(tx, "phone");
  ++kept;
  std::vector<TrackpadEvent> taken;
  while (auto item = rx.try_recv()) taken.push_back(item->event);
  ASSERT_EQ(taken.size(), kept);
  EXPECT_TRUE(std::holds_alternative<trackpad_event::Move>(taken[0]));
  EXPECT_FALSE(std::get<trackpad_event::Button>(taken[1]).active);
  EXPECT_FALSE(std::get<trackpad_event::Contact>(taken[2]).active);
  EXPECT_TRUE(std::holds_alternative<trackpad_event::Reset>(taken[3]));
}

TEST(TrackpadQueueBound, BelowTheBoundEverythingIsQueued) {
  auto [tx, rx] = make_queue<QueuedTrackpadEvent>(kTrackpadQueueCapacity);
  trackpad_event::Move move;
  move.dx = 1;
  for (std::size_t i = 0; i < kTrackpadQueueCapacity; ++i) {
    ASSERT_EQ(send_trackpad_item(tx, {move, "phone"}), SendOutcome::sent);
  }
  EXPECT_EQ(send_trackpad_item(tx, {move, "phone"}), SendOutcome::full);
  EXPECT_EQ(send_trackpad_item(tx, {trackpad_event::Reset{}, "phone"}), SendOutcome::sent);
}

TEST(TrackpadWorkerLifetime, StopClosesTheQueueAndJoinWaits) {
  auto gestures = std::make_shared<SystemGestureQueue>();
  TrackpadWorker worker;
  EXPECT_EQ(worker.sender().try_send({trackpad_event::Reset{}, "phone"}), SendOutcome::closed);  // not started
  ASSERT_TRUE(worker.start(default_trackpad_environment(gestures)));
  ASSERT_TRUE(queue_trackpad_event(worker.sender(), json{{"event", "move"}, {"dx", 1}, {"dy", 0}}, "phone"));
  worker.stop();
  worker.stop();
  worker.join();
  worker.join();
  auto refused = queue_trackpad_event(worker.sender(), json{{"event", "move"}, {"dx", 1}, {"dy", 0}}, "phone");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "trackpad worker unavailable: sending on a closed channel");
}

}  // namespace
}  // namespace korvanet::input
