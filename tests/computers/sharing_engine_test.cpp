// The cursor sharing engine on a fake mouse: this desktop of one 1920 x 1080 monitor, computer "B"
// placed at x 1 (to the right) over a connected session, and what crosses the edge both ways.
#include <gtest/gtest.h>

#include "computers/links/link_runtime.hpp"
#include "computers/sharing/cursor_capture.hpp"
#include "computers/sharing/input_workers.hpp"
#include "computers/sharing/sharing_engine.hpp"
#include "runtime_fixtures.hpp"
#include "support/fake_mouse.hpp"

namespace korvanet::computers::sharing_engine_tests {
namespace {

using namespace runtime_fixtures;
using nlohmann::json;
using platform::MouseHookEvent;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kMove = platform::kMessageMouseMove;

struct EngineFixture {
  testing::FakeMouse mouse;
  Clock::time_point now = Clock::now();
  CursorCaptureContext context;

  explicit EngineFixture(bool b_enabled = true) {
    ComputerLinkRuntime runtime = empty_runtime();
    add_session(runtime, "B", fake_session(true, topology_of(1000, 1000)));
    **runtime.input_topology->cached.lock() = {Clock::now() + std::chrono::hours(1), topology_of(1920, 1080)};
    ComputerLayoutStore layout;
    **layout.layout->lock() = Placements{{"B", "Desk B", 1, 0, 1, 1, b_enabled}};
    context = new_cursor_capture_context(layout, runtime);
    context.mouse = &mouse;
    context.clock = [this] { return now; };
    context.enabled->store(true);
  }
  bool mouse_event(std::uint32_t message, std::int32_t x, std::int32_t y, std::uint32_t data = 0) {
    MouseHookEvent event;
    event.x = x;
    event.y = y;
    event.mouse_data = data;
    return handle_hooked_mouse_event(context, message, event);
  }
  bool key_event(std::uint32_t message, std::uint32_t vk) {
    platform::KeyHookEvent event;
    event.vk_code = vk;
    return handle_hooked_key_event(context, message, event);
  }
  std::vector<json> sent_to_b() { return drain_json(*session_of(context.runtime, "B").sender); }
  std::optional<ActiveCursorCapture> capture() { return **context.cursor_slot->lock(); }
  // Crosses the right edge: from the column before the last onto the last.
  void cross() {
    ASSERT_FALSE(mouse_event(kMove, 1918, 540));
    ASSERT_TRUE(mouse_event(kMove, 1919, 540));
    ASSERT_TRUE(capture());
    sent_to_b();
    mouse.calls.clear();
  }
};

json pointer(double x, double y) { return {{"type", "computer.pointer"}, {"x", x}, {"y", y}}; }
json sent_key(int keycode, const char* name, bool down) {
  return {{"type", "computer.key"},       {"keycode", keycode}, {"key", name},
          {"keycodePlatform", "windows"}, {"flags", 0},         {"down", down}};
}

TEST(SharingEngine, CrossingTheEdgeCapturesAndHoldsThePointerAtTheAnchor) {
  EngineFixture f;
  // The first move only records the position.
  EXPECT_FALSE(f.mouse_event(kMove, 1918, 540));
  EXPECT_TRUE(f.sent_to_b().empty());
  EXPECT_TRUE(f.mouse_event(kMove, 1919, 540));
  const auto sent = f.sent_to_b();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["type"], "computer.pointer");
  EXPECT_DOUBLE_EQ(sent[0]["x"].get<double>(), 1.0 / 1000);  // one unit inside B's left edge
  EXPECT_NEAR(sent[0]["y"].get<double>(), 540.0 / 1080, 1e-3);
  const auto capture = f.capture();
  ASSERT_TRUE(capture);
  EXPECT_EQ(capture->target_id, "B");
  EXPECT_DOUBLE_EQ(capture->anchor_x, 1895);
  // The local pointer is held at the anchor with a marked absolute move.
  const auto records = f.mouse.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].flags, 0xC001u);
  EXPECT_EQ(records[0].extra_info, kKvcompMarker);
  // Aimed at the anchor pixel's centre, so that it lands on that pixel.
  EXPECT_EQ(records[0].dx, absolute_pointer_coordinate(1895.5 / 1920));
  EXPECT_EQ(records[0].dx * 1920 / 65536, 1895);
}

TEST(SharingEngine, NoCrossingTowardADisabledPlacementOrBeforeRearming) {
  EngineFixture disabled(false);
  EXPECT_FALSE(disabled.mouse_event(kMove, 1918, 540));
  EXPECT_FALSE(disabled.mouse_event(kMove, 1919, 540));
  EXPECT_FALSE(disabled.capture());

  EngineFixture f;
  f.context.rearm_pending->store(true);
  EXPECT_FALSE(f.mouse_event(kMove, 1918, 540));
  EXPECT_FALSE(f.mouse_event(kMove, 1919, 540));  // previous position 1 px from the edge: still disarmed
  EXPECT_TRUE(f.context.rearm_pending->load());
  EXPECT_FALSE(f.mouse_event(kMove, 1000, 540));
  EXPECT_FALSE(f.mouse_event(kMove, 1895, 540));  // previous position well inside: armed again
  EXPECT_FALSE(f.context.rearm_pending->load());
  EXPECT_FALSE(f.mouse_event(kMove, 1918, 540));
  EXPECT_TRUE(f.mouse_event(kMove, 1919, 540));
}

TEST(SharingEngine, CapturedMovesArePacedAndEveryMoveReturnsToTheAnchor) {
  EngineFixture f;
  f.cross();
  f.now += std::chrono::milliseconds(1);
  EXPECT_TRUE(f.mouse_event(kMove, 1895 + 100, 540));
  EXPECT_TRUE(f.sent_to_b().empty());  // within 4 ms: only remembered
  EXPECT_NEAR(f.capture()->x, 0.001 + 0.1, 1e-9);
  f.now += std::chrono::milliseconds(4);
  EXPECT_TRUE(f.mouse_event(kMove, 1895 + 100, 540 + 100));
  const auto sent = f.sent_to_b();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NEAR(sent[0]["x"].get<double>(), 0.201, 1e-9);
  EXPECT_NEAR(sent[0]["y"].get<double>(), 540.0 / 1080 + 0.1, 1e-3);
  EXPECT_EQ(f.mouse.records().size(), 2u);  // re-centred after each move
}

TEST(SharingEngine, ButtonsWheelsAndNamedKeysGoToTheTarget) {
  EngineFixture f;
  f.cross();
  const auto at = f.capture();
  const json here = pointer(at->x, at->y);
  struct Step {
    std::function<bool()> event;
    bool swallowed;
    std::vector<json> sent;
  };
  const std::vector<Step> steps = {
      {[&] { return f.mouse_event(platform::kMessageLeftButtonDown, 1895, 540); },
       true,
       {here, {{"type", "computer.button"}, {"button", "left"}, {"down", true}}}},
      {[&] { return f.mouse_event(platform::kMessageLeftButtonUp, 1895, 540); },
       true,
       {here, {{"type", "computer.button"}, {"button", "left"}, {"down", false}}}},
      // A release whose press happened here stays here.
      {[&] { return f.mouse_event(platform::kMessageRightButtonUp, 1895, 540); }, false, {}},
      {[&] { return f.mouse_event(platform::kMessageMouseWheel, 1895, 540, 120u << 16); },
       true,
       {here, {{"type", "computer.scroll"}, {"dx", 0.0}, {"dy", -18.0}}}},
      {[&] { return f.mouse_event(platform::kMessageMouseHorizontalWheel, 1895, 540, 120u << 16); },
       true,
       {here, {{"type", "computer.scroll"}, {"dx", 18.0}, {"dy", 0.0}}}},
      {[&] { return f.mouse_event(platform::kMessageMiddleButtonDown, 1895, 540); }, false, {}},
      {[&] { return f.mouse_event(platform::kMessageLeftButtonDoubleClick, 1895, 540); }, false, {}},
      {[&] { return f.key_event(platform::kMessageKeyDown, 65); }, true, {sent_key(65, "a", true)}},
      {[&] { return f.key_event(platform::kMessageKeyUp, 65); }, true, {sent_key(65, "a", false)}},
      {[&] { return f.key_event(platform::kMessageKeyDown, 124); }, false, {}},  // F13 has no name
      {[&] { return f.key_event(platform::kMessageKeyUp, 66); }, false, {}},     // pressed before the capture
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(steps[i].event(), steps[i].swallowed) << i;
    EXPECT_EQ(f.sent_to_b(), steps[i].sent) << i;
  }
  EXPECT_TRUE(f.capture());
}

TEST(SharingEngine, MovingBackReleasesWhatTheTargetHoldsAndPlacesThePointerHere) {
  EngineFixture f;
  f.cross();
  ASSERT_TRUE(f.key_event(platform::kMessageKeyDown, 16));
  ASSERT_TRUE(f.mouse_event(platform::kMessageLeftButtonDown, 1895, 540));
  f.sent_to_b();
  f.mouse.calls.clear();
  f.now += std::chrono::milliseconds(10);
  EXPECT_TRUE(f.mouse_event(kMove, 1895 - 50, 540));  // 50 units left of B's first column
  EXPECT_FALSE(f.capture());
  EXPECT_EQ(f.sent_to_b(),
            (std::vector<json>{sent_key(16, "shift", false),
                               {{"type", "computer.button"}, {"button", "left"}, {"down", false}},
                               {{"computerId", "this-desktop-0000000000"}, {"type", "computer.control.release"}}}));
  // This desktop's pointer enters on its right edge, the rest of the move carried over.
  const auto records = f.mouse.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_GT(records[0].dx, absolute_pointer_coordinate(1800.0 / 1920));
  EXPECT_FALSE(f.context.windows_pointer->lock().value()->has_last);
  EXPECT_FALSE(f.context.rearm_pending->load());  // coming back does not disarm
}

TEST(SharingEngine, AnUnreachableTargetOrTheLocalUserEndsTheCapture) {
  EngineFixture f;
  f.cross();
  session_of(f.context.runtime, "B").connected->store(false);
  EXPECT_FALSE(f.mouse_event(kMove, 1900, 540));
  EXPECT_FALSE(f.capture());
  EXPECT_TRUE(f.context.rearm_pending->load());

  EngineFixture g;
  g.cross();
  **g.context.runtime.control->lock() = {ComputerController{"B", "B", "remote:B", {}}, {}, {}, 0};
  EXPECT_FALSE(g.key_event(platform::kMessageKeyDown, 65));
  EXPECT_FALSE(g.capture());
  const auto sent = g.sent_to_b();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front()["type"], "computer.control.takeover");
  EXPECT_EQ(sent.back()["type"], "computer.control.release");
}

TEST(SharingEngine, HookProceduresPassInjectedMarkedAndContextlessEvents) {
  EngineFixture f;
  HookContextSlot slot("Windows capture");
  MouseHookEvent event;
  event.x = 1919;
  EXPECT_EQ(mouse_hook_proc(slot, 0, kMove, event), platform::HookAnswer::pass);  // no context
  **slot.lock() = std::make_shared<const CursorCaptureContext>(f.context);
  ASSERT_EQ(mouse_hook_proc(slot, 0, kMove, {1918, 540, 0, 0, 0}), platform::HookAnswer::pass);
  EXPECT_EQ(mouse_hook_proc(slot, -1, kMove, {1919, 540, 0, 0, 0}), platform::HookAnswer::pass);
  EXPECT_EQ(mouse_hook_proc(slot, 0, kMove, {1919, 540, 0, platform::kMouseHookInjected, 0}),
            platform::HookAnswer::pass);
  EXPECT_EQ(mouse_hook_proc(slot, 0, kMove, {1919, 540, 0, 0, kKvcompMarker}), platform::HookAnswer::pass);
  EXPECT_FALSE(f.capture());
  EXPECT_EQ(mouse_hook_proc(slot, 0, kMove, {1919, 540, 0, 0, 0}), platform::HookAnswer::swallow);
  EXPECT_EQ(keyboard_hook_proc(slot, 0, platform::kMessageKeyDown, {65, platform::kKeyHookInjected, 0}),
            platform::HookAnswer::pass);
  EXPECT_EQ(keyboard_hook_proc(slot, 0, platform::kMessageKeyDown, {65, 0, 0}), platform::HookAnswer::swallow);
  **slot.lock() = nullptr;
}

// The hook path keeps what it learnt between events; a change made meanwhile through any lock
// decides the next event as it would have without that knowledge.
TEST(SharingEngine, AChangeBetweenIdleEventsDecidesTheNextEvent) {
  const struct Case {
    const char* change;
    void (*make)(EngineFixture&);
    bool swallowed;  // the move from 1918 to 1919, which crosses onto B when nothing changed
    void (*check)(EngineFixture&);
  } cases[] = {
      {"nothing", [](EngineFixture&) {}, true, [](EngineFixture& f) { EXPECT_TRUE(f.capture()); }},
      {"B takes control",
       [](EngineFixture& f) {
         **f.context.runtime.control->lock() = {ComputerController{"B", "B", "remote:B", {}}, {}, {}, 0};
       },
       false,
       [](EngineFixture& f) {
         EXPECT_FALSE(f.capture());
         const auto sent = f.sent_to_b();
         ASSERT_EQ(sent.size(), 1u);
         EXPECT_EQ(sent[0]["type"], "computer.control.takeover");
         const auto control = **f.context.runtime.control->lock();
         EXPECT_FALSE(control.controller);
         EXPECT_EQ(control.cooldowns.at("B"), f.now + kTakeoverCooldown);
       }},
      {"a capture of B starts",
       [](EngineFixture& f) { **f.context.cursor_slot->lock() = new_active_capture("B", 0.5, 0.5, 960, 540, f.now); },
       true,
       [](EngineFixture& f) {
         ASSERT_TRUE(f.capture());
         EXPECT_EQ(f.mouse.records().size(), 1u);  // held at the anchor
       }},
      {"the desktop's only monitor now ends at x 1000",
       [](EngineFixture& f) {
         auto narrow = topology_of(1920, 1080);
         narrow.monitors[0].width = 1000;
         **f.context.runtime.input_topology->cached.lock() = {Clock::now(), narrow};
       },
       false, [](EngineFixture& f) { EXPECT_FALSE(f.capture()); }},
      {"crossing waits for re-arming", [](EngineFixture& f) { f.context.rearm_pending->store(true); }, false,
       [](EngineFixture& f) { EXPECT_FALSE(f.capture()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    EngineFixture f;
    for (const std::int32_t x : {900, 901, 900, 1918}) ASSERT_FALSE(f.mouse_event(kMove, x, 540));
    EXPECT_FALSE(f.key_event(platform::kMessageKeyDown, 65));
    c.make(f);
    EXPECT_EQ(f.mouse_event(kMove, 1919, 540), c.swallowed);
    c.check(f);
  }
}

TEST(SharingEngine, HookProceduresFollowTheContextInTheSlot) {
  EngineFixture first, second;
  HookContextSlot slot("Windows capture");
  const auto move = [&](std::int32_t x) { return mouse_hook_proc(slot, 0, kMove, {x, 540, 0, 0, 0}); };
  **slot.lock() = std::make_shared<const CursorCaptureContext>(first.context);
  EXPECT_EQ(move(1918), platform::HookAnswer::pass);
  **slot.lock() = nullptr;
  EXPECT_EQ(move(1919), platform::HookAnswer::pass);
  EXPECT_FALSE(first.capture());
  **slot.lock() = std::make_shared<const CursorCaptureContext>(second.context);
  EXPECT_EQ(move(1918), platform::HookAnswer::pass);
  EXPECT_EQ(move(1919), platform::HookAnswer::swallow);
  EXPECT_FALSE(first.capture());
  EXPECT_TRUE(second.capture());
  // A poisoned slot passes every event.
  poison(slot);
  EXPECT_EQ(mouse_hook_proc(slot, 0, kMove, {1000, 540, 0, 0, 0}), platform::HookAnswer::pass);
  EXPECT_EQ(keyboard_hook_proc(slot, 0, platform::kMessageKeyDown, {65, 0, 0}), platform::HookAnswer::pass);
}

TEST(CursorCapture, EndingSendsKeyUpsButtonUpsThenTheRelease) {
  EngineFixture f;
  auto capture = new_active_capture("B", 0.5, 0.5, 10, 10, f.now);
  capture.held_keys = {{16, 0}, {65, 0}, {124, 7}};
  capture.left_held = true;
  **f.context.cursor_slot->lock() = capture;
  end_cursor_capture(f.context, std::string_view("other"));
  EXPECT_TRUE(f.capture());
  EXPECT_TRUE(f.sent_to_b().empty());
  end_cursor_capture(f.context, std::string_view("B"));
  EXPECT_FALSE(f.capture());
  EXPECT_TRUE(f.context.rearm_pending->load());
  auto sent = f.sent_to_b();
  ASSERT_EQ(sent.size(), 5u);
  std::vector<json> keys(sent.begin(), sent.begin() + 3);
  std::sort(keys.begin(), keys.end(), [](const json& a, const json& b) { return a["keycode"] < b["keycode"]; });
  EXPECT_EQ(keys[0]["key"], "shift");
  EXPECT_EQ(keys[1]["key"], "a");
  EXPECT_EQ(keys[2]["key"], nullptr);
  EXPECT_EQ(keys[2]["flags"], 7);
  EXPECT_EQ(sent[3], (json{{"type", "computer.button"}, {"button", "left"}, {"down", false}}));
  EXPECT_EQ(sent[4]["type"], "computer.control.release");

  const auto status = serialize_capture_status(*cursor_capture_status(f.context));
  EXPECT_EQ(
      status.dump(),
      R"({"enabled":true,"activeComputerId":null,"inputReady":true,"starting":false,"backend":null,"error":null})");
}

}  // namespace
}  // namespace korvanet::computers::sharing_engine_tests
