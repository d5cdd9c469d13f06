// The emulated desktop's low-level input hooks: the local input goes through the chain of procedures
// (newest first, each on its own thread, while that thread pumps) and takes effect unless one
// swallows it; injected records take effect at once and are then shown to the procedures.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/emulated/key_state.hpp"
#include "platform/emulated/local_input.hpp"
#include "platform/input_hooks.hpp"
#include "platform/keyboard.hpp"
#include "platform/mouse.hpp"
#include "support/temp_dir.hpp"

namespace korvanet::platform {
namespace {

using emulated::feed_local_input;
using nlohmann::json;

// How long a test waits for something another thread does before it gives up (not a speed goal).
constexpr auto kHookTestPatience = std::chrono::seconds(10);

// The desktop of this test process. The description and the journal are read once per process, so
// the first suite that asks sets its own up, before any platform call; CTest runs each suite in a
// process of its own.
class HookTestDesktop {
 public:
  static HookTestDesktop& get(const std::string& name, const json& description) {
    static HookTestDesktop desktop(name, description);
    return desktop;
  }
  const std::string& name() const { return name_; }
  const std::filesystem::path& fifo() const { return fifo_; }

  // The journal's lines of an effect written since the previous call.
  std::vector<json> take_journal(const std::string& effect) {
    std::vector<json> out;
    std::ifstream in(journal_);
    in.seekg(static_cast<std::streamoff>(offset_));
    // A line still being written (no end of line yet) is left for the next call.
    for (std::string line; std::getline(in, line) && !in.eof();) {
      offset_ += line.size() + 1;
      auto entry = json::parse(line);
      if (entry["effect"] == effect) out.push_back(std::move(entry));
    }
    return out;
  }

 private:
  HookTestDesktop(const std::string& name, json description)
      : name_(name), fifo_(dir_ / "local-input"), journal_(dir_ / "journal.jsonl") {
    EXPECT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
    description["localInput"] = fifo_.string();
    testing::write_text(dir_ / "desktop.json", description.dump());
    ::setenv("KORVANET_EMULATED_DESKTOP", (dir_ / "desktop.json").c_str(), 1);
    ::setenv("KORVANET_EMULATION_JOURNAL", journal_.c_str(), 1);
  }
  testing::TempDir dir_;
  std::string name_;
  std::filesystem::path fifo_;
  std::filesystem::path journal_;
  std::size_t offset_ = 0;
};

// Two monitors side by side: a move off the first lands on the nearest edge of either.
HookTestDesktop& hook_desktop() {
  return HookTestDesktop::get("hooks", {{"monitors",
                                         {{{"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1080}, {"primary", true}},
                                          {{"x", 1920}, {"y", 0}, {"width", 1280}, {"height", 1024}}}}});
}

// What the procedures saw, in order.
struct SeenEvent {
  std::string hook;
  std::thread::id thread;
  std::uint32_t message = 0;
  MouseHookEvent mouse;
  KeyHookEvent key;
};

class HookRecorder {
 public:
  MouseHookProcedure mouse(std::string name, HookAnswer answer) {
    return [this, name, answer](int code, std::uint32_t message, const MouseHookEvent& e) {
      EXPECT_EQ(code, 0);
      add({name, std::this_thread::get_id(), message, e, {}});
      return answer;
    };
  }
  KeyboardHookProcedure keyboard(std::string name, HookAnswer answer) {
    return [this, name, answer](int code, std::uint32_t message, const KeyHookEvent& e) {
      EXPECT_EQ(code, 0);
      add({name, std::this_thread::get_id(), message, {}, e});
      return answer;
    };
  }
  void add(SeenEvent seen) {
    std::lock_guard lock(mutex_);
    seen_.push_back(std::move(seen));
    changed_.notify_all();
  }
  // Waits until `count` events were seen (or the patience ran out); all seen so far.
  std::vector<SeenEvent> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kHookTestPatience, [&] { return seen_.size() >= count; });
    return seen_;
  }
  std::vector<SeenEvent> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(seen_, {});
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<SeenEvent> seen_;
};

// A thread that owns hooks and pumps them all the time; its hooks go with it.
class PumpingThread {
 public:
  PumpingThread() : thread_([this] { run(); }) {}
  ~PumpingThread() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  std::thread::id id() const { return thread_.get_id(); }

  // Runs `task` on the thread, between two pumps, and returns its result.
  template <class Task>
  auto run_on(Task task) -> decltype(task()) {
    std::packaged_task<decltype(task())()> packaged(std::move(task));
    auto result = packaged.get_future();
    {
      std::lock_guard lock(mutex_);
      tasks_.emplace_back([&packaged] { packaged(); });
    }
    wake_.notify_all();
    return result.get();
  }
  InputHookHandle install_mouse(MouseHookProcedure procedure) {
    auto hook = run_on([&] { return install_mouse_hook(std::move(procedure)); });
    EXPECT_TRUE(hook) << hook.error();
    return hook.value_or(0);
  }
  InputHookHandle install_keyboard(KeyboardHookProcedure procedure) {
    auto hook = run_on([&] { return install_keyboard_hook(std::move(procedure)); });
    EXPECT_TRUE(hook) << hook.error();
    return hook.value_or(0);
  }
  bool remove(InputHookHandle hook) {
    return run_on([hook] { return remove_input_hook(hook); });
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
      while (!tasks_.empty()) {
        auto task = std::move(tasks_.front());
        tasks_.erase(tasks_.begin());
        lock.unlock();
        task();
        lock.lock();
      }
      lock.unlock();
      pump_input_hook_messages();
      lock.lock();
      wake_.wait_for(lock, std::chrono::milliseconds(1));
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::function<void()>> tasks_;
  bool stop_ = false;
  std::thread thread_;
};

class InputHookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    desktop_ = &hook_desktop();
    ASSERT_EQ(desktop_->name(), "hooks");
    ASSERT_TRUE(mouse().set_cursor_position(960, 540).accepted);
    desktop_->take_journal("local_input");
  }
  static ScreenPoint cursor() { return mouse().cursor_position().value_or(ScreenPoint{-1, -1}); }
  HookTestDesktop* desktop_ = nullptr;
  HookRecorder recorder_;
};

constexpr auto kPass = HookAnswer::pass;
constexpr auto kSwallow = HookAnswer::swallow;

struct ChainCase {
  const char* name;
  std::vector<HookAnswer> answers;  // of the hooks in the order installed, oldest first
  std::vector<std::string> seen_by;
  bool passed;
};

TEST_F(InputHookTest, ChainRunsNewestFirstEachOnItsOwnThreadUntilOneSwallows) {
  const ChainCase cases[] = {
      {"one passing hook", {kPass}, {"h0"}, true},
      {"one swallowing hook", {kSwallow}, {"h0"}, false},
      {"the newest swallows", {kPass, kSwallow}, {"h1"}, false},
      {"the newest passes, the oldest swallows", {kSwallow, kPass}, {"h1", "h0"}, false},
      {"three pass", {kPass, kPass, kPass}, {"h2", "h1", "h0"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(mouse().set_cursor_position(960, 540).accepted);
    {
      // Hooks alternate between two threads.
      PumpingThread threads[2];
      std::vector<std::thread::id> owners;
      for (std::size_t i = 0; i < c.answers.size(); ++i) {
        threads[i % 2].install_mouse(recorder_.mouse("h" + std::to_string(i), c.answers[i]));
        owners.push_back(threads[i % 2].id());
      }
      const json input = {{"type", "move"}, {"dx", 10}, {"dy", -5}, {"stamp", c.name}};
      const auto outcome = feed_local_input(input);
      EXPECT_EQ(outcome.passed, c.passed);
      EXPECT_EQ(outcome.message, kMessageMouseMove);
      const auto seen = recorder_.take();
      ASSERT_EQ(seen.size(), c.seen_by.size());
      for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].hook, c.seen_by[i]);
        EXPECT_EQ(seen[i].thread, owners[std::stoul(seen[i].hook.substr(1))]);
        EXPECT_EQ(seen[i].message, kMessageMouseMove);
        EXPECT_EQ(seen[i].mouse.x, 970);
        EXPECT_EQ(seen[i].mouse.y, 535);
        EXPECT_EQ(seen[i].mouse.flags, 0u);
      }
      EXPECT_EQ(cursor(), c.passed ? (ScreenPoint{970, 535}) : (ScreenPoint{960, 540}));
      const auto lines = desktop_->take_journal("local_input");
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0]["input"], input);
      EXPECT_EQ(lines[0]["input"]["stamp"], c.name);
      EXPECT_EQ(lines[0]["passed"], c.passed);
      EXPECT_EQ(lines[0]["message"], "0x0200");
      EXPECT_EQ(lines[0]["cursorX"], c.passed ? 970 : 960);
    }
  }
}

TEST_F(InputHookTest, WithoutHooksTheLocalInputActsAndIsJournalledPassed) {
  const auto outcome = feed_local_input({{"type", "move"}, {"dx", -3}, {"dy", 4}});
  EXPECT_TRUE(outcome.passed);
  EXPECT_TRUE(outcome.refused.empty());
  EXPECT_EQ(cursor(), (ScreenPoint{957, 544}));
  const auto lines = desktop_->take_journal("local_input");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["passed"], true);
  EXPECT_EQ(lines[0]["cursorX"], 957);
  EXPECT_EQ(lines[0]["cursorY"], 544);
}

struct LocalInputCase {
  json input;
  std::uint32_t message;
  std::uint32_t mouse_data;  // mouse events
  ScreenPoint hook_point;    // mouse events: the position the procedure is shown
  ScreenPoint cursor_after;
  bool left_down_after;
  bool right_down_after;
};

TEST_F(InputHookTest, EachLocalFormBecomesItsMessageAndActsWhenPassed) {
  PumpingThread thread;
  thread.install_mouse(recorder_.mouse("mouse", kPass));
  const LocalInputCase cases[] = {
      // Off the first monitor's right edge, nearest the second monitor's right edge.
      {{{"type", "move"}, {"dx", 5000}, {"dy", 0}}, kMessageMouseMove, 0, {3199, 540}, {3199, 540}, false, false},
      // Below the second monitor, nearest its bottom edge.
      {{{"type", "move"}, {"dx", 0}, {"dy", 700}}, kMessageMouseMove, 0, {3199, 1023}, {3199, 1023}, false, false},
      {{{"type", "button"}, {"button", "left"}, {"down", true}},
       kMessageLeftButtonDown,
       0,
       {3199, 1023},
       {3199, 1023},
       true,
       false},
      {{{"type", "button"}, {"button", "right"}, {"down", true}},
       kMessageRightButtonDown,
       0,
       {3199, 1023},
       {3199, 1023},
       true,
       true},
      {{{"type", "button"}, {"button", "left"}, {"down", false}},
       kMessageLeftButtonUp,
       0,
       {3199, 1023},
       {3199, 1023},
       false,
       true},
      {{{"type", "button"}, {"button", "right"}, {"down", false}},
       kMessageRightButtonUp,
       0,
       {3199, 1023},
       {3199, 1023},
       false,
       false},
      {{{"type", "button"}, {"button", "middle"}, {"down", true}},
       kMessageMiddleButtonDown,
       0,
       {3199, 1023},
       {3199, 1023},
       false,
       false},
      {{{"type", "button"}, {"button", "x1"}, {"down", true}},
       kMessageExtraButtonDown,
       0x10000,
       {3199, 1023},
       {3199, 1023},
       false,
       false},
      {{{"type", "button"}, {"button", "x2"}, {"down", false}},
       kMessageExtraButtonUp,
       0x20000,
       {3199, 1023},
       {3199, 1023},
       false,
       false},
      {{{"type", "doubleClick"}, {"button", "left"}},
       kMessageLeftButtonDoubleClick,
       0,
       {3199, 1023},
       {3199, 1023},
       false,
       false},
      {{{"type", "doubleClick"}, {"button", "x2"}},
       kMessageExtraButtonDoubleClick,
       0x20000,
       {3199, 1023},
       {3199, 1023},
       false,
       false},
      {{{"type", "wheel"}, {"delta", -120}}, kMessageMouseWheel, 0xFF880000, {3199, 1023}, {3199, 1023}, false, false},
      {{{"type", "hwheel"}, {"delta", 240}},
       kMessageMouseHorizontalWheel,
       0x00F00000,
       {3199, 1023},
       {3199, 1023},
       false,
       false},
  };
  ASSERT_TRUE(mouse().set_cursor_position(960, 540).accepted);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.dump());
    const auto outcome = feed_local_input(c.input);
    EXPECT_TRUE(outcome.passed);
    EXPECT_EQ(outcome.message, c.message);
    const auto seen = recorder_.take();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].message, c.message);
    EXPECT_EQ(seen[0].mouse.mouse_data, c.mouse_data);
    EXPECT_EQ((ScreenPoint{seen[0].mouse.x, seen[0].mouse.y}), c.hook_point);
    EXPECT_EQ(seen[0].mouse.flags, 0u);
    EXPECT_EQ(outcome.pointer.cursor, c.cursor_after);
    EXPECT_EQ(cursor(), c.cursor_after);
    EXPECT_EQ(outcome.pointer.left_down, c.left_down_after);
    EXPECT_EQ(outcome.pointer.right_down, c.right_down_after);
  }
  EXPECT_EQ(desktop_->take_journal("local_input").size(), std::size(cases));
}

struct KeyCase {
  json input;
  std::uint32_t message;
  std::uint32_t flags;
  bool held_after;
};

TEST_F(InputHookTest, LocalKeysGoThroughTheKeyboardHooksAndChangeTheHeldKeys) {
  PumpingThread thread;
  thread.install_keyboard(recorder_.keyboard("keys", kPass));
  const KeyCase cases[] = {
      {{{"type", "key"}, {"vk", 0x41}, {"down", true}}, kMessageKeyDown, 0, true},
      {{{"type", "key"}, {"vk", 0x41}, {"down", false}}, kMessageKeyUp, kKeyHookUp, false},
      {{{"type", "key"}, {"vk", 0x41}, {"down", true}, {"system", true}}, kMessageSystemKeyDown, 0, true},
      {{{"type", "key"}, {"vk", 0x41}, {"down", false}, {"system", true}}, kMessageSystemKeyUp, kKeyHookUp, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.dump());
    EXPECT_TRUE(feed_local_input(c.input).passed);
    const auto seen = recorder_.take();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].message, c.message);
    EXPECT_EQ(seen[0].key.vk_code, 0x41u);
    EXPECT_EQ(seen[0].key.flags, c.flags);
    EXPECT_EQ(emulated::key_held(0x41), c.held_after);
  }
  // A swallowed key leaves the held keys as they were.
  thread.install_keyboard(recorder_.keyboard("swallower", kSwallow));
  EXPECT_FALSE(feed_local_input({{"type", "key"}, {"vk", 0x42}, {"down", true}}).passed);
  EXPECT_FALSE(emulated::key_held(0x42));
  EXPECT_EQ(recorder_.take().size(), 1u);  // the older hook never saw it
}

TEST_F(InputHookTest, UnknownFormsAreRefusedAndDropped) {
  PumpingThread thread;
  thread.install_mouse(recorder_.mouse("mouse", kPass));
  thread.install_keyboard(recorder_.keyboard("keys", kPass));
  const json refused[] = {
      json::array({1, 2}),
      {{"dx", 1}},
      {{"type", "teleport"}},
      {{"type", "move"}, {"dx", 1}},
      {{"type", "button"}, {"button", "fourth"}, {"down", true}},
      {{"type", "button"}, {"button", "left"}},
      {{"type", "wheel"}, {"delta", 40000}},
      {{"type", "key"}, {"vk", 300}, {"down", true}},
      {{"type", "key"}, {"vk", 65}, {"down", true}, {"system", "yes"}},
  };
  for (const auto& input : refused) {
    SCOPED_TRACE(input.dump());
    EXPECT_FALSE(feed_local_input(input).refused.empty());
    const auto lines = desktop_->take_journal("local_input");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["input"], input);
    EXPECT_TRUE(lines[0].contains("refused"));
    EXPECT_FALSE(lines[0].contains("passed"));
  }
  EXPECT_TRUE(recorder_.take().empty());
  EXPECT_EQ(cursor(), (ScreenPoint{960, 540}));
}

TEST_F(InputHookTest, InjectedRecordsActAtOnceAndReachTheProceduresFlaggedWithTheirExtraInfo) {
  PumpingThread thread;
  // The procedures swallow everything: injected records have taken effect already.
  thread.install_mouse(recorder_.mouse("mouse", kSwallow));
  thread.install_keyboard(recorder_.keyboard("keys", kSwallow));

  const MouseRecord records[] = {{15, 5, 0, kMouseMove, 0x4B56},
                                 {0, 0, 0, kMouseLeftDown, 7},
                                 {0, 0, -240, kMouseWheel, 0},
                                 {0, 0, 0, kMouseLeftUp, 0}};
  // Injected from another thread than the hooks'.
  std::thread([&] { EXPECT_EQ(mouse().inject_mouse(records).inserted, 4u); }).join();
  EXPECT_EQ(cursor(), (ScreenPoint{975, 545}));
  auto seen = recorder_.wait_for(4);
  ASSERT_EQ(seen.size(), 4u);
  const std::uint32_t messages[] = {kMessageMouseMove, kMessageLeftButtonDown, kMessageMouseWheel,
                                    kMessageLeftButtonUp};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].message, messages[i]);
    EXPECT_EQ(seen[i].mouse.flags, kMouseHookInjected);
    EXPECT_EQ(seen[i].mouse.extra_info, records[i].extra_info);
    EXPECT_EQ((ScreenPoint{seen[i].mouse.x, seen[i].mouse.y}), (ScreenPoint{975, 545}));
  }
  EXPECT_EQ(seen[2].mouse.mouse_data, 0xFF100000u);
  recorder_.take();

  const KeyInputRecord keys[] = {{0x26, true, false}};
  EXPECT_EQ(inject_key_events(keys), 1u);
  EXPECT_TRUE(emulated::key_held(0x26, true));
  seen = recorder_.wait_for(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].message, kMessageKeyDown);
  EXPECT_EQ(seen[0].key.vk_code, 0x26u);
  EXPECT_EQ(seen[0].key.flags, kKeyHookInjected | kKeyHookExtended);
  EXPECT_EQ(seen[0].key.extra_info, 0u);
  const KeyInputRecord release[] = {{0x26, true, true}};
  inject_key_events(release);
  recorder_.wait_for(2);
}

TEST_F(InputHookTest, AProcedureMayInjectWithoutWaitingForItself) {
  PumpingThread thread;
  std::atomic<int> injected{0};
  thread.install_mouse([&](int, std::uint32_t message, const MouseHookEvent& e) {
    recorder_.add({"mouse", std::this_thread::get_id(), message, e, {}});
    if (!(e.flags & kMouseHookInjected)) {
      // Injected from inside the procedure, on the hook's own thread: shown to it later.
      const MouseRecord echo{1, 0, 0, kMouseMove, 99};
      injected += static_cast<int>(mouse().inject_mouse({&echo, 1}).inserted);
    }
    return HookAnswer::pass;
  });
  EXPECT_TRUE(feed_local_input({{"type", "move"}, {"dx", 2}, {"dy", 0}}).passed);
  EXPECT_EQ(injected, 1);
  EXPECT_EQ(cursor(), (ScreenPoint{963, 540}));
  const auto seen = recorder_.wait_for(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].mouse.flags, 0u);
  EXPECT_EQ(seen[1].mouse.flags, kMouseHookInjected);
  EXPECT_EQ(seen[1].mouse.extra_info, 99u);
}

TEST_F(InputHookTest, ARemovedHookIsSkipped) {
  PumpingThread thread;
  thread.install_mouse(recorder_.mouse("old", kPass));
  const auto newest = thread.install_mouse(recorder_.mouse("new", kSwallow));
  const json move = {{"type", "move"}, {"dx", 1}, {"dy", 1}};
  EXPECT_FALSE(feed_local_input(move).passed);
  EXPECT_FALSE(remove_input_hook(newest));  // not the calling thread's
  EXPECT_TRUE(thread.remove(newest));
  EXPECT_FALSE(thread.remove(newest));
  EXPECT_TRUE(feed_local_input(move).passed);
  const auto seen = recorder_.take();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].hook, "new");
  EXPECT_EQ(seen[1].hook, "old");
  EXPECT_EQ(cursor(), (ScreenPoint{961, 541}));
}

// Runs one local event on another thread, for a test whose own thread owns the hooks.
std::future<emulated::LocalInputOutcome> feed_from_another_thread(json input) {
  return std::async(std::launch::async, [input] { return feed_local_input(input); });
}

bool wait_until_queued(std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + kHookTestPatience;
  while (emulated::queued_input_hook_events() < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// A hook of the test's own thread, removed at the end of the scope.
class OwnThreadHook {
 public:
  explicit OwnThreadHook(MouseHookProcedure procedure) : hook_(install_mouse_hook(std::move(procedure))) {}
  ~OwnThreadHook() {
    if (hook_ && *hook_ != 0) remove_input_hook(*hook_);
  }
  const Result<InputHookHandle>& hook() const { return hook_; }
  // Removes it now; whether it was there.
  bool remove() { return hook_ && remove_input_hook(std::exchange(*hook_, 0)); }

 private:
  Result<InputHookHandle> hook_;
};

TEST_F(InputHookTest, AnEventWaitsForItsHookThreadToPump) {
  OwnThreadHook hook(recorder_.mouse("late", kSwallow));
  ASSERT_TRUE(hook.hook()) << hook.hook().error();
  auto outcome = feed_from_another_thread({{"type", "move"}, {"dx", 30}, {"dy", 0}});
  ASSERT_TRUE(wait_until_queued(1));
  // Queued for this thread, which has not pumped: nothing was decided yet.
  EXPECT_TRUE(recorder_.take().empty());
  EXPECT_EQ(cursor(), (ScreenPoint{960, 540}));
  pump_input_hook_messages();
  EXPECT_EQ(emulated::queued_input_hook_events(), 0u);
  const auto seen = recorder_.take();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].thread, std::this_thread::get_id());
  EXPECT_EQ(seen[0].mouse.x, 990);
  EXPECT_FALSE(outcome.get().passed);
  EXPECT_EQ(cursor(), (ScreenPoint{960, 540}));
  EXPECT_TRUE(hook.remove());
}

TEST_F(InputHookTest, AnEventQueuedForARemovedHookIsPassedOn) {
  OwnThreadHook hook(recorder_.mouse("removed", kSwallow));
  ASSERT_TRUE(hook.hook()) << hook.hook().error();
  auto outcome = feed_from_another_thread({{"type", "move"}, {"dx", 0}, {"dy", 30}});
  ASSERT_TRUE(wait_until_queued(1));
  EXPECT_TRUE(hook.remove());
  EXPECT_EQ(emulated::queued_input_hook_events(), 0u);
  EXPECT_TRUE(outcome.get().passed);
  pump_input_hook_messages();
  EXPECT_TRUE(recorder_.take().empty());
  EXPECT_EQ(cursor(), (ScreenPoint{960, 570}));
}

TEST_F(InputHookTest, TheReaderTakesTheDescribedFifoLineByLineAndAfterEachWriter) {
  mouse();  // starts the reader
  const auto write_lines = [&](const std::string& text) {
    // Opened without blocking once the reader has it open (it re-opens it after each writer).
    const auto deadline = std::chrono::steady_clock::now() + kHookTestPatience;
    int fd = -1;
    while ((fd = ::open(desktop_->fifo().c_str(), O_WRONLY | O_NONBLOCK)) < 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  };
  const auto wait_for_lines = [&](std::size_t count) {
    std::vector<json> lines;
    const auto deadline = std::chrono::steady_clock::now() + kHookTestPatience;
    while (lines.size() < count && std::chrono::steady_clock::now() < deadline) {
      for (auto& l : desktop_->take_journal("local_input")) lines.push_back(std::move(l));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return lines;
  };
  write_lines("{\"type\":\"move\",\"dx\":4,\"dy\":0,\"stamp\":1}\nnot json\n{\"type\":\"warp\",\"stamp\":2}\n");
  auto lines = wait_for_lines(3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["input"]["stamp"], 1);
  EXPECT_EQ(lines[0]["passed"], true);
  EXPECT_EQ(lines[1]["input"], "not json");
  EXPECT_TRUE(lines[1].contains("refused"));
  EXPECT_EQ(lines[2]["input"]["stamp"], 2);
  EXPECT_TRUE(lines[2].contains("refused"));
  EXPECT_EQ(cursor(), (ScreenPoint{964, 540}));

  write_lines("{\"type\":\"move\",\"dx\":0,\"dy\":-4,\"stamp\":{\"n\":3}}\n");
  lines = wait_for_lines(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["input"]["stamp"]["n"], 3);
  EXPECT_EQ(cursor(), (ScreenPoint{964, 536}));
}

// A suite of its own, so a process of its own: the reader's stop is for good.
class LocalInputReaderEndTest : public InputHookTest {};

TEST_F(LocalInputReaderEndTest, StopEndsTheReaderWhileItWaitsForAWriterAndJoinWaitsForIt) {
  mouse();  // starts the reader
  // A writer opens without blocking only once the reader holds the FIFO open.
  const auto deadline = std::chrono::steady_clock::now() + kHookTestPatience;
  int fd = -1;
  while ((fd = ::open(desktop_->fifo().c_str(), O_WRONLY | O_NONBLOCK)) < 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GE(fd, 0);
  ::close(fd);
  // The reader now waits for the next writer; the stop ends that wait.
  stop_local_input();
  join_local_input();
  EXPECT_LT(::open(desktop_->fifo().c_str(), O_WRONLY | O_NONBLOCK), 0);
  EXPECT_EQ(errno, ENXIO);  // no reader any more
  stop_local_input();       // again: nothing to do
  join_local_input();
}

// The install scripts need a description of their own, so a process of their own: run alone (as
// CTest runs each suite), the suite sets it up; after the other suites it has nothing to test.
TEST(InputHookScripts, AnInstallFailsWithTheScriptedTextAndAnotherWaitsThenSucceeds) {
  auto& desktop = HookTestDesktop::get(
      "scripts", {{"inputHooks", {{"mouseInstallError", "Access is denied."}, {"installDelayMs", 20}}}});
  if (desktop.name() != "scripts") GTEST_SKIP() << "the process's desktop is the other suites'";
  auto mouse_hook = install_mouse_hook([](int, std::uint32_t, const MouseHookEvent&) { return HookAnswer::pass; });
  ASSERT_FALSE(mouse_hook);
  EXPECT_EQ(mouse_hook.error(), "Access is denied.");
  auto keyboard_hook = install_keyboard_hook([](int, std::uint32_t, const KeyHookEvent&) { return HookAnswer::pass; });
  ASSERT_TRUE(keyboard_hook) << keyboard_hook.error();
  EXPECT_TRUE(remove_input_hook(*keyboard_hook));
  const auto failed = desktop.take_journal("input_hook_install_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["kind"], "mouse");
  EXPECT_EQ(failed[0]["error"], "Access is denied.");
}

}  // namespace
}  // namespace korvanet::platform
