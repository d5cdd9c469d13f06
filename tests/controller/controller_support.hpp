// Shared by the controller, keyboard and fast-lane tests: the process-wide emulation journal, a
// controller bus that records and blocks on demand, and a companion state with devices.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hub/companion_state.hpp"
#include "platform/controller_bus.hpp"
#include "support/temp_dir.hpp"

namespace korvanet::testing {

// The journal file of this test program; fixed before the first effect is journalled.
const std::filesystem::path& journal_path();

// The journal lines written after the mark was taken, optionally only one effect.
class JournalMark {
 public:
  JournalMark();
  std::vector<nlohmann::json> lines(const std::string& effect = "") const;
  // Waits (bounded) until at least `count` lines of the effect were written since the mark.
  std::vector<nlohmann::json> await_lines(const std::string& effect, std::size_t count) const;

 private:
  std::uintmax_t offset_ = 0;
};

// {"virtualKey": vk, "keyUp": up} pairs of key records, as "0x10 down" texts.
std::vector<std::string> key_texts(const std::vector<nlohmann::json>& key_lines);

// A bus whose steps succeed or fail as told; `hold_ready` / `hold_update` make the next readiness
// wait or update block until released.
class FakeBus final : public platform::ControllerBus {
 public:
  struct Control {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<std::string> connect_error, plug_error, ready_error;
    bool hold_ready = false;
    bool hold_update = false;
    bool blocked = false;             // a step is waiting for release
    std::vector<std::string> events;  // "connect", "plug 045e:028e", "ready", "update", "unplug"
    std::vector<platform::XusbReport> reports;
  };

  FakeBus() : control(std::make_shared<Control>()) {}
  Result<std::unique_ptr<platform::ControllerBusConnection>> connect() override;

  // Waits (bounded) until a held step blocks; then releases every hold.
  bool wait_blocked();
  void release();
  std::vector<std::string> events();
  std::vector<platform::XusbReport> reports();

  std::shared_ptr<Control> control;
};

// A companion state in a temporary configuration directory with paired devices added by token.
struct TestCompanion {
  explicit TestCompanion(const std::vector<std::pair<std::string, std::string>>& devices_by_platform = {});
  TempDir dir;
  std::optional<server::CompanionState> state;
  server::AppState& app() { return state->app; }
};

}  // namespace korvanet::testing
