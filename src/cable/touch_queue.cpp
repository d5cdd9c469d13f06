#include "cable/touch_queue.hpp"

#include <deque>
#include <mutex>
#include <utility>

#include "common/diagnostics.hpp"

namespace korvanet::cable {

struct CableTouchQueue::Core {
  Apply apply;
  Run run;
  std::string platform;
  std::mutex mutex;  // over the fields below
  std::deque<std::pair<nlohmann::json, std::size_t>> waiting;
  std::size_t bytes = 0;
  bool draining = false;
  bool stopped = false;
  bool dropping = false;  // since the queue was last empty, so a burst logs once

  void drop_front() {
    bytes -= waiting.front().second;
    waiting.pop_front();
  }

  static void drain(const std::shared_ptr<Core>& core) {
    for (;;) {
      nlohmann::json message;
      {
        std::lock_guard lock(core->mutex);
        if (core->stopped || core->waiting.empty()) {
          core->draining = false;
          core->dropping = false;
          return;
        }
        message = std::move(core->waiting.front().first);
        core->drop_front();
      }
      try {
        core->apply(message);
      } catch (const std::exception& e) {
        log_line(std::string("[korvanet-usb] touch input failed: ") + e.what());
      }
    }
  }
};

CableTouchQueue::CableTouchQueue(Apply apply, Run run, std::string platform)
    : core_(std::make_shared<Core>(std::move(apply), std::move(run), std::move(platform))) {}

void CableTouchQueue::push(nlohmann::json message, std::size_t size) {
  if (auto touches = message.find("touches");
      touches != message.end() && touches->is_array() && touches->size() > kTouchesPerMessage) {
    touches->erase(touches->begin() + static_cast<std::ptrdiff_t>(kTouchesPerMessage), touches->end());
  }
  bool start = false;
  bool first_drop = false;
  {
    std::lock_guard lock(core_->mutex);
    if (core_->stopped) return;
    while (!core_->waiting.empty() &&
           (core_->waiting.size() >= kTouchQueueMessages || core_->bytes + size > kTouchQueueBytes)) {
      core_->drop_front();
      first_drop = first_drop || !std::exchange(core_->dropping, true);
    }
    core_->waiting.emplace_back(std::move(message), size);
    core_->bytes += size;
    start = !std::exchange(core_->draining, true);
  }
  if (first_drop) {
    log_line("[korvanet-usb] " + core_->platform + " touch input is falling behind; dropping the oldest touches");
  }
  if (start) core_->run([core = core_] { Core::drain(core); });
}

void CableTouchQueue::clear() {
  std::lock_guard lock(core_->mutex);
  core_->waiting.clear();
  core_->bytes = 0;
}

void CableTouchQueue::stop() {
  std::lock_guard lock(core_->mutex);
  core_->stopped = true;
  core_->waiting.clear();
  core_->bytes = 0;
}

}  // namespace korvanet::cable
