// The link runtime's own operations: the session queue, delivery to an inbound computer through
// the device broadcast, the topology look-up across the three ways, and the capture fallback.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "computers/links/layout_sharing.hpp"
#include "computers/links/link_runtime.hpp"
#include "computers/links/peers.hpp"
#include "runtime_fixtures.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace korvanet::computers::runtime_tests {
namespace {

using namespace runtime_fixtures;
using nlohmann::json;

TEST(ComputerSessionQueue, RefusesWhenFullOrClosedAndWakesOutsideItsLock) {
  ComputerSessionQueue queue(2);
  std::vector<std::size_t> seen_sizes;
  // The waker reads the queue: it would deadlock if it ran under the queue's lock.
  queue.set_waker([&] { seen_sizes.push_back(queue.size()); });
  EXPECT_TRUE(queue.offer("a"));
  EXPECT_TRUE(queue.offer("b"));
  EXPECT_FALSE(queue.offer("c"));
  EXPECT_EQ(seen_sizes, (std::vector<std::size_t>{1, 2}));
  EXPECT_EQ(queue.try_take(), "a");
  EXPECT_TRUE(queue.offer("d"));
  EXPECT_EQ(drain(queue), (std::vector<std::string>{"b", "d"}));
  EXPECT_EQ(queue.try_take(), std::nullopt);

  queue.offer("e");
  queue.close();
  EXPECT_TRUE(queue.is_closed());
  EXPECT_EQ(queue.size(), 0u);
  EXPECT_FALSE(queue.offer("f"));
  EXPECT_EQ(queue.try_take(), std::nullopt);
  EXPECT_EQ(seen_sizes.size(), 4u);
}

TEST(ComputerSessionQueue, ManyProducersOneConsumerLoseNothingThatWasAccepted) {
  ComputerSessionQueue queue(16);
  std::atomic<int> accepted{0}, wakes{0};
  queue.set_waker([&] { wakes.fetch_add(1); });
  std::atomic<bool> producing{true};
  std::vector<std::string> taken;
  std::thread consumer([&] {
    while (producing.load() || queue.size() > 0) {
      if (auto text = queue.try_take()) taken.push_back(std::move(*text));
    }
  });
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < 500; ++i) {
        if (queue.offer(std::to_string(p) + ":" + std::to_string(i))) accepted.fetch_add(1);
      }
    });
  }
  for (auto& producer : producers) producer.join();
  producing.store(false);
  consumer.join();
  EXPECT_EQ(static_cast<int>(taken.size()), accepted.load());
  EXPECT_EQ(wakes.load(), accepted.load());
  // Each producer's accepted texts come out in the order it offered them.
  std::vector<int> last(4, -1);
  for (const auto& text : taken) {
    const int p = text[0] - '0';
    const int i = std::stoi(text.substr(2));
    EXPECT_GT(i, last[p]);
    last[p] = i;
  }
}

TEST(ComputerSessionQueue, TheDefaultHoldsTwoHundredFiftySix) {
  ComputerSessionQueue queue;
  for (std::size_t i = 0; i < kComputerSessionQueueCapacity; ++i) ASSERT_TRUE(queue.offer(std::to_string(i)));
  EXPECT_FALSE(queue.offer("over"));
}

TEST(SendToDeviceToken, FalseBeforeTheBroadcastAndWithoutAListeningSession) {
  const auto runtime = empty_runtime();
  EXPECT_FALSE(send_to_device_token(runtime, "tok", json{{"type", "computer.peers"}}));

  server::DeviceBroadcast broadcast;
  ASSERT_TRUE(set_computer_broadcaster(runtime, broadcast));
  EXPECT_FALSE(send_to_device_token(runtime, "tok", json{{"type", "computer.peers"}}));

  auto other = broadcast.subscribe_device("other");
  EXPECT_FALSE(send_to_device_token(runtime, "tok", json{{"type", "computer.peers"}}));
  EXPECT_FALSE(other.try_recv().has_value());

  poison(*runtime.broadcaster);
  auto device = broadcast.subscribe_device("tok");
  EXPECT_FALSE(send_to_device_token(runtime, "tok", json{{"type", "computer.peers"}}));
  EXPECT_FALSE(device.try_recv().has_value());
}

TEST(SendToDeviceToken, TheMessageLeavesWithTheNewTokenOnly) {
  const auto runtime = empty_runtime();
  server::DeviceBroadcast broadcast;
  ASSERT_TRUE(set_computer_broadcaster(runtime, broadcast));
  auto device = broadcast.subscribe_device("tok");
  EXPECT_TRUE(send_to_device_token(runtime, "tok", json{{"type", "computer.peers"}, {"targetToken", "stale"}}));
  auto got = device.try_recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got.value->text, R"({"targetToken":"tok","type":"computer.peers"})");
  EXPECT_EQ(got.value->target_token, "tok");
}

TEST(InstallComputerControl, HandsTheBroadcastAndASharedCopyToTheServer) {
  testing::TempDir config;
  auto state = server::build_companion_state({config.path()});
  ASSERT_TRUE(state.has_value()) << state.error();
  const auto runtime = empty_runtime();
  ASSERT_TRUE(install_computer_control(state->app, runtime));

  std::shared_ptr<ComputerLinkRuntime> installed = **state->app.computer_control->lock();
  ASSERT_NE(installed, nullptr);
  EXPECT_EQ(installed->inbound, runtime.inbound);
  auto device = state->app.device_broadcast.subscribe_device("tok");
  EXPECT_TRUE(send_to_device_token(*installed, "tok", json{{"type", "computer.layout"}}));
  EXPECT_TRUE(device.try_recv().has_value());

  poison(*state->app.computer_control);
  EXPECT_EQ(install_computer_control(state->app, runtime).error(), "computer control lock poisoned");
}

struct TopologyCase {
  const char* name;
  bool inbound = false;
  std::optional<bool> session_connected;  // none: no session
  bool session_display = true;
  bool poison_display = false;
  bool route = false;
  std::string_view poisoned;  // "inbound", "sessions" or "relay"
  std::optional<double> expected_width;
};

TEST(LinkedComputerTopology, PrefersInboundThenAConnectedSessionThenTheRoute) {
  // Widths tell the ways apart: inbound 100, session 200, route 300.
  const TopologyCase cases[] = {
      {"inbound wins over a connected session", true, true, true, false, true, "", 100},
      {"a connected session's displays", false, true, true, false, true, "", 200},
      {"a disconnected session is passed over", false, false, true, false, true, "", 300},
      {"a connected session without displays", false, true, false, false, true, "", 300},
      {"a poisoned display slot is passed over", false, true, true, true, true, "", 300},
      {"only a route", false, std::nullopt, true, false, true, "", 300},
      {"no way knows it", false, std::nullopt, true, false, false, "", std::nullopt},
      {"poisoned inbound hides a session", false, true, true, false, true, "inbound", std::nullopt},
      {"poisoned sessions hide a route", false, true, false, false, true, "sessions", std::nullopt},
      {"poisoned relay", false, std::nullopt, true, false, true, "relay", std::nullopt},
      {"inbound answers before a poisoned session map", true, true, true, false, false, "sessions", 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto runtime = empty_runtime();
    if (c.inbound) add_inbound(runtime, "x", "tok", topology_of(100, 10));
    if (c.session_connected) {
      auto session =
          fake_session(*c.session_connected, c.session_display ? std::optional(topology_of(200, 10)) : std::nullopt);
      if (c.poison_display) poison(*session.display);
      add_session(runtime, "x", session);
    }
    if (c.route) add_route(runtime, "x", "n", 2, topology_of(300, 10));
    add_route(runtime, "other", "n", 2, topology_of(400, 10));
    if (c.poisoned == "inbound") poison(*runtime.inbound);
    if (c.poisoned == "sessions") poison(*runtime.sessions);
    if (c.poisoned == "relay") poison(*runtime.relay);
    const auto found = linked_computer_topology(runtime, "x");
    if (c.expected_width) {
      ASSERT_TRUE(found.has_value());
      EXPECT_EQ(found->width, *c.expected_width);
    } else {
      EXPECT_FALSE(found.has_value());
    }
  }
}

TEST(LinkedComputerTopology, AComputerRegisteredThroughOneCopyIsFoundThroughAnother) {
  const auto runtime = empty_runtime();
  const ComputerLinkRuntime copy = runtime;
  add_inbound(copy, "x", "tok", topology_of(640, 480));
  const auto found = linked_computer_topology(runtime, "x");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, topology_of(640, 480));
}

TEST(CaptureFallback, SendsWithoutAReceiverAreIgnoredAndASubscriberSeesLaterItems) {
  const auto runtime = empty_runtime();
  request_capture_release(runtime);
  signal_computer_lost(runtime, "early");
  auto receiver = subscribe_capture_fallback(runtime);
  ASSERT_TRUE(receiver.has_value()) << receiver.error();
  EXPECT_FALSE(receiver->try_recv().has_value());
  signal_computer_lost(runtime, "x");
  request_capture_release(runtime);
  auto lost = receiver->try_recv();
  ASSERT_TRUE(lost.has_value());
  EXPECT_EQ(lost.value, CaptureFallbackItem("x"));
  auto release = receiver->try_recv();
  ASSERT_TRUE(release.has_value());
  EXPECT_EQ(release.value, CaptureFallbackItem());

  poison(*runtime.fallback);
  EXPECT_EQ(subscribe_capture_fallback(runtime).error(), "computer fallback lock poisoned");
  request_capture_release(runtime);  // ignored, nothing thrown
}

TEST(ReleaseRemoteControl, EndsOnlyThatComputersControl) {
  const auto runtime = empty_runtime();
  (*runtime.control->lock())->controller = ComputerController{"a", "a", "remote:a", {}};
  release_remote_control(runtime, "b");
  ASSERT_TRUE((*runtime.control->lock())->controller.has_value());
  release_remote_control(runtime, "a");
  EXPECT_FALSE((*runtime.control->lock())->controller.has_value());
  EXPECT_TRUE((*runtime.control->lock())->cooldowns.empty());
}

// The id the runtime was built with is this desktop's wherever the links name or compare it, and
// its file is never touched again: the configuration directory holds none and gets none.
TEST(DesktopId, TheRuntimesOwnIdServesEveryUseWithoutItsFile) {
  testing::TempDir config;
  testing::ScopedEnv config_env("KORVANET_CONFIG_DIR", config.path().string());
  const std::string own = "own-desktop-from-the-state";
  const auto runtime = empty_runtime(own);
  add_session(runtime, "n", fake_session(true, topology_of(1920, 1080)));
  const auto sent = [&] { return drain_json(*session_of(runtime, "n").sender); };

  const json me = {{"id", own}, {"name", "Me"}, {"topology", display_topology_to_value(topology_of(800, 600))}};
  apply_peer_topologies(runtime, "n", {{"type", "computer.peers"}, {"peers", json::array({me})}});
  EXPECT_FALSE((*runtime.relay->lock())->contains(own));
  sent();

  publish_computer_layout(runtime);
  const auto layout = sent();
  ASSERT_EQ(layout.size(), 1u);
  EXPECT_EQ(layout[0].at("computerId"), own);

  const auto now = std::chrono::steady_clock::now();
  ASSERT_TRUE(*apply_linked_computer_input(runtime, "n", "n", "remote:n", now));
  ASSERT_TRUE(*take_back_local_control(runtime, now));
  EXPECT_EQ(sent(), (std::vector<json>{{{"computerId", own}, {"type", "computer.control.takeover"}}}));

  EXPECT_TRUE(std::filesystem::is_empty(config.path()));
}

}  // namespace
}  // namespace korvanet::computers::runtime_tests
