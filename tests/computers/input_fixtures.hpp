// A performer of received input whose services record what reaches them, one line each:
// "pointer 0.5 0.25", "queue {json}", "media next", "keyboard {json}".
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "computers/links/received_input.hpp"

namespace korvanet::computers::input_fixtures {

struct RecordedInput {
  std::mutex mutex;
  std::vector<std::string> lines;
  std::string refuse_pointer;  // when set, the pointer service fails with it

  void add(std::string line) {
    std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(lines, {});
  }
};

inline std::shared_ptr<ComputerInput> recording_input(const std::shared_ptr<RecordedInput>& record) {
  ComputerInputServices services;
  services.position_pointer = [record](double x, double y) -> Status {
    if (!record->refuse_pointer.empty()) return fail(record->refuse_pointer);
    record->add(fmt::format("pointer {} {}", x, y));
    return {};
  };
  services.queue_pointer_event = [record](nlohmann::json event) -> Status {
    record->add("queue " + event.dump());
    return {};
  };
  services.queue_media_command = [record](const std::string& command) -> Status {
    record->add("media " + command);
    return {};
  };
  services.keyboard = [record](const nlohmann::json& event) -> Status {
    record->add("keyboard " + event.dump());
    return {};
  };
  return std::make_shared<ComputerInput>(std::move(services));
}

}  // namespace korvanet::computers::input_fixtures
