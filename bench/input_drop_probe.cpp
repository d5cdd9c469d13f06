// What a flood of input that this desktop must drop costs: N key-ups of a key no one holds, and N
// scroll steps, sent by one linked computer while the keyboard and pointer workers are stuck
// behind an injection that does not return. Measures the log lines the flood writes (the
// caller's "computer input rejected" line for each error it is handed, and any line the runtime
// writes itself), how many items the stuck keyboard queue has grown to, and the resident size
// before and after; then the lines a flood of input refused as invalid writes, as the device
// message dispatcher logs them. Usage: input_drop_probe [N] (default 200000).
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>

#include "common/diagnostics.hpp"
#include "computers/links/link_runtime.hpp"
#include "computers/links/received_input.hpp"
#include "computers/sharing/input_workers.hpp"
#include "input/remote_keyboard.hpp"

namespace korvanet::computers {
namespace {

using nlohmann::json;

// A mouse whose first injection blocks until released, as a desktop stuck on one injection.
class StuckMouse final : public platform::Mouse {
 public:
  platform::MouseInjection inject_mouse(std::span<const platform::MouseRecord> records) override {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return open_; });
    return {records.size(), {}};
  }
  platform::CursorPlacement set_cursor_position(std::int32_t, std::int32_t) override { return {}; }
  Result<platform::ScreenPoint> cursor_position() override { return platform::ScreenPoint{0, 0}; }
  platform::ScreenRect virtual_screen() override { return {0, 0, 1920, 1080}; }
  std::vector<platform::Monitor> monitors() override { return {{virtual_screen(), true}}; }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// The entry as the device message dispatcher calls it, whichever form the runtime offers.
template <class Runtime>
Status apply_from(const Runtime& runtime, const std::string& id, const json& event) {
  if constexpr (requires { apply_remote_computer_input(runtime, id, id, id, event); }) {
    return apply_remote_computer_input(runtime, id, id, "remote:" + id, event);
  } else {
    return apply_remote_computer_input(runtime, id, "remote:" + id, event);
  }
}

// Standard error into a file for the flood; answers the lines written.
template <class F>
std::size_t count_log_lines(F&& flood) {
  std::fflush(stderr);
  char path[] = "/tmp/input-drop-probe-XXXXXX";
  const int file = mkstemp(path);
  const int saved = dup(2);
  dup2(file, 2);
  flood();
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::size_t lines = 0;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) ++lines;
  close(file);
  unlink(path);
  return lines;
}

void run(std::size_t n) {
  StuckMouse mouse;
  auto pointer = std::make_shared<ComputerPointerWorker>(mouse);
  auto [keyboard, keyboard_queue] = make_queue<input::RemoteKeyboardCommand>(input::kRemoteKeyboardQueueCapacity);
  ComputerInputServices services;
  services.position_pointer = [](double, double) -> Status { return {}; };
  services.queue_pointer_event = [pointer](json event) { return pointer->offer(std::move(event)); };
  services.queue_media_command = [](const std::string&) -> Status { return {}; };
  services.keyboard = [keyboard](const json& event) { return input::handle_remote_keyboard_event(keyboard, event); };
  auto runtime = new_computer_link_runtime({}, {}, "bench-desktop-0000-0001");
  runtime.input = std::make_shared<ComputerInput>(std::move(services));

  const json key_up = {{"type", "computer.key"}, {"key", "x"}, {"keycode", 88}, {"down", false}};
  const json scroll = {{"type", "computer.scroll"}, {"dx", 0}, {"dy", 18}};
  // The stuck worker takes one item and blocks on it; the rest fill its queue.
  (void)apply_from(runtime, "W", scroll);

  const auto flood = [&](const json& event) {
    return count_log_lines([&] {
      for (std::size_t i = 0; i < n; ++i) {
        if (auto applied = apply_from(runtime, "W", event); !applied) {
          log_line("[korvanet] computer input rejected: " + applied.error());
        }
      }
    });
  };
  const long rss_start = resident_kib();
  const std::size_t key_lines = flood(key_up);
  std::size_t queued = 0;
  while (keyboard_queue.try_recv()) ++queued;
  const long rss_keys = resident_kib();
  const std::size_t scroll_lines = flood(scroll);
  const long rss_scrolls = resident_kib();
  // One computer sending a keycode out of range, 32,000 a second for 4 s of the runtime's clock.
  const json bad_key = {{"type", "computer.key"}, {"key", "x"}, {"keycode", 300}, {"down", true}};
  const std::size_t refused = 128000;
  const auto start = std::chrono::steady_clock::now();
  const std::size_t refused_lines = count_log_lines([&] {
    for (std::size_t i = 0; i < refused; ++i) {
      const auto now = start + std::chrono::microseconds(i * 125 / 4);
      if (auto applied = apply_remote_computer_input(runtime, "W", "W", "remote:W", bad_key, now); !applied) {
        log_input_refusal(runtime, InputRefusal::rejected, "W", applied.error(), now);
      }
    }
  });
  std::printf("messages per flood: %zu\n", n);
  std::printf("key-up flood (key not held): log lines %zu, keyboard queue grew to %zu items, resident %ld -> %ld KiB\n",
              key_lines, queued, rss_start, rss_keys);
  std::printf("scroll flood (pointer queue full): log lines %zu, resident %ld -> %ld KiB\n", scroll_lines, rss_keys,
              rss_scrolls);
  std::printf("invalid keycode flood (%zu messages over 4 s): log lines %zu\n", refused, refused_lines);
  mouse.open();
  pointer->stop();
  pointer->join();
}

}  // namespace
}  // namespace korvanet::computers

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200000;
  korvanet::computers::run(n);
  return 0;
}
