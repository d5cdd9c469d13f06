// Calls as the shell sends them: a name and a JSON object, answered with a JSON value or an error
// text. The bridge's test entry point; the production shell carries calls its own way.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/command_bridge.hpp"

namespace korvanet::bridge::testing {

// An application handle whose main-thread steps wait until the test runs them.
class TestApp : public AppHandle {
 public:
  void restart() override { ++restarts; }
  Status run_on_main_thread(std::function<void()> step) override {
    if (refuse_steps) return fail("the event loop has ended");
    std::lock_guard lock(mutex_);
    steps_.push_back(std::move(step));
    return {};
  }
  // Runs the queued steps on the calling thread, or drops them unrun.
  void run_steps(bool run = true) {
    std::vector<std::function<void()>> steps;
    {
      std::lock_guard lock(mutex_);
      steps.swap(steps_);
    }
    if (run)
      for (auto& step : steps) step();
  }
  std::size_t queued_steps() {
    std::lock_guard lock(mutex_);
    return steps_.size();
  }

  int restarts = 0;
  bool refuse_steps = false;

 private:
  std::mutex mutex_;
  std::vector<std::function<void()>> steps_;
};

// One call in flight: whether the bridge handled it and the answer once it comes.
struct PendingCall {
  Handled handled = Handled::no;
  std::shared_ptr<std::promise<Answer>> promise = std::make_shared<std::promise<Answer>>();
  std::shared_future<Answer> answer = promise->get_future().share();
  std::shared_ptr<std::atomic<int>> answers = std::make_shared<std::atomic<int>>(0);

  bool answered() const { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  // Waits for the answer; a call that never answers fails the test instead of hanging it.
  Answer get() const {
    if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      return fail("no answer");
    }
    return answer.get();
  }
};

inline PendingCall send(const CommandBridge& bridge, const std::string& name,
                        nlohmann::json args = nlohmann::json::object()) {
  PendingCall pending;
  pending.handled =
      bridge.invoke(Call{name, std::move(args), [promise = pending.promise, count = pending.answers](Answer a) {
                           if (++*count == 1) promise->set_value(std::move(a));
                         }});
  return pending;
}

// Sends and waits; none when the bridge did not handle the name.
inline std::optional<Answer> call(const CommandBridge& bridge, const std::string& name,
                                  nlohmann::json args = nlohmann::json::object()) {
  auto pending = send(bridge, name, std::move(args));
  if (pending.handled == Handled::no) return std::nullopt;
  return pending.get();
}

}  // namespace korvanet::bridge::testing
