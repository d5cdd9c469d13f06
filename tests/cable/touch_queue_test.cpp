#include "cable/touch_queue.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace korvanet::cable {
namespace {

// A drain run on a thread of the test's own; the first message applied is held until released,
// so the test decides what waits behind it.
class HeldDrain {
 public:
  CableTouchQueue queue{[this](const nlohmann::json& m) { apply(m); },
                        [this](std::function<void()> drain) { drains_.emplace_back(std::move(drain)); }, "ios"};

  ~HeldDrain() {
    release();
    for (auto& t : drains_) t.join();
  }
  // Pushes the first message and waits until the drain is applying it.
  void hold_first() {
    queue.push({{"seq", -1}}, 1);
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !applied_.empty(); });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // What was applied once every drain has ended.
  std::vector<nlohmann::json> applied() {
    release();
    for (auto& t : drains_) t.join();
    drains_.clear();
    std::lock_guard lock(mutex_);
    return applied_;
  }

 private:
  void apply(const nlohmann::json& m) {
    std::unique_lock lock(mutex_);
    applied_.push_back(m);
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<nlohmann::json> applied_;
  bool released_ = false;
  std::vector<std::thread> drains_;
};

std::vector<int> seqs(const std::vector<nlohmann::json>& applied) {
  std::vector<int> out;
  for (const auto& m : applied) out.push_back(m.at("seq").get<int>());
  return out;
}

TEST(CableTouchQueue, WhatWaitsBehindASlowTouchIsBoundedAndTheOldestGoFirst) {
  constexpr std::size_t kib = 1024;
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;  // of the messages pushed while the first is applied
    std::vector<int> expected;       // the seq of the ones applied after it
  };
  std::vector<int> last64;
  for (int i = 6; i < 70; ++i) last64.push_back(i);
  const std::vector<Case> cases = {
      {"under the bounds all wait", {10, 10, 10}, {0, 1, 2}},
      {"past 64 messages the oldest are dropped", std::vector<std::size_t>(70, 10), last64},
      {"past 1 MiB the oldest are dropped", {400 * kib, 400 * kib, 400 * kib}, {1, 2}},
      {"a message over 1 MiB waits alone", {10, 10, 2048 * kib}, {2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeldDrain drain;
    drain.hold_first();
    for (std::size_t i = 0; i < c.sizes.size(); ++i) drain.queue.push({{"seq", i}}, c.sizes[i]);
    auto applied = drain.applied();
    applied.erase(applied.begin());
    EXPECT_EQ(seqs(applied), c.expected);
  }
}

TEST(CableTouchQueue, StopDropsWhatWaitsAndRefusesWhatComes) {
  HeldDrain drain;
  drain.hold_first();
  drain.queue.push({{"seq", 1}}, 1);
  drain.queue.stop();
  drain.queue.push({{"seq", 2}}, 1);
  EXPECT_EQ(seqs(drain.applied()), std::vector<int>{-1});
}

TEST(CableTouchQueue, AMessageKeepsItsFirstTenTouches) {
  HeldDrain drain;
  nlohmann::json many = {{"seq", 0}, {"touches", nlohmann::json::array()}};
  for (int i = 0; i < 400; ++i) many["touches"].push_back({{"x", i}});
  drain.queue.push(many, many.dump().size());
  const auto applied = drain.applied();
  ASSERT_EQ(applied.size(), 1u);
  ASSERT_EQ(applied[0].at("touches").size(), kTouchesPerMessage);
  EXPECT_EQ(applied[0]["touches"][9]["x"], 9);
}

}  // namespace
}  // namespace korvanet::cable
