// A trackpad worker state wired to fakes and a manual clock.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "input/trackpad_worker.hpp"
#include "support/fake_mouse.hpp"

namespace korvanet::testing {

inline constexpr std::pair<double, double> kTraditional{-1.0, 1.0};
inline constexpr std::pair<double, double> kNatural{1.0, -1.0};

struct TrackpadHarness {
  explicit TrackpadHarness(std::pair<double, double> signs = kTraditional) : state(make_env(signs)) {}

  std::shared_ptr<FakeMouse> mouse = std::make_shared<FakeMouse>();
  std::shared_ptr<input::TrackpadTime> clock = std::make_shared<input::TrackpadTime>();
  std::shared_ptr<std::vector<std::string>> fallback_actions = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::optional<std::string>> fallback_error = std::make_shared<std::optional<std::string>>();
  std::shared_ptr<std::optional<std::string>> fallback_create_error = std::make_shared<std::optional<std::string>>();
  std::shared_ptr<std::vector<std::string>> log = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::vector<std::string>> gestures = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::optional<input::SecondScreenSessionView>> session =
      std::make_shared<std::optional<input::SecondScreenSessionView>>();
  std::shared_ptr<std::optional<platform::ScreenRect>> display =
      std::make_shared<std::optional<platform::ScreenRect>>();
  input::TrackpadWorkerState state;

  void advance(std::chrono::microseconds d) { *clock += d; }

  Status apply(const nlohmann::json& event, const std::string& token = "token-a") {
    auto read = input::read_trackpad_event(event);
    if (!read) return fail(read.error());
    return input::apply_trackpad_event(state, {*read, token});
  }

  // Runs `n` ticks and gives the records each delivered (empty for a tick that injected none).
  std::vector<std::vector<platform::MouseRecord>> ticks(int n) {
    std::vector<std::vector<platform::MouseRecord>> out;
    for (int i = 0; i < n; ++i) {
      const std::size_t before = mouse->calls.size();
      auto r = input::flush_trackpad_motion(state);
      if (!r) log->push_back("tick error: " + r.error());
      std::vector<platform::MouseRecord> tick;
      for (std::size_t c = before; c < mouse->calls.size(); ++c) {
        tick.insert(tick.end(), mouse->calls[c].begin(), mouse->calls[c].end());
      }
      out.push_back(std::move(tick));
    }
    return out;
  }

 private:
  input::TrackpadEnvironment make_env(std::pair<double, double> signs) {
    input::TrackpadEnvironment env;
    env.mouse = mouse.get();
    env.create_fallback_injector =
        [actions = fallback_actions, error = fallback_error,
         create_error = fallback_create_error]() -> Result<std::unique_ptr<platform::PointerSimulator>> {
      if (*create_error) return fail(**create_error);
      return std::make_unique<FakeSimulator>(actions, *error);
    };
    env.now = [clock = clock] { return *clock; };
    env.second_screen_session_status = [session = session](const std::string&) { return *session; };
    env.enumerate_displays = [display = display](std::uint32_t id) {
      return id == 100 ? *display : std::optional<platform::ScreenRect>{};
    };
    env.request_system_gesture_key = [gestures = gestures](const std::string& name) -> Status {
      gestures->push_back(name);
      return {};
    };
    env.log = [log = log](std::string_view line) { log->emplace_back(line); };
    env.usb_input_diagnostics = [] { return false; };
    env.default_scroll_signs = signs;
    return env;
  }
};

}  // namespace korvanet::testing
