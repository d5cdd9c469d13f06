#include "controller/controller_support.hpp"

#include <cstdlib>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "hub/device_connections.hpp"
#include "input/input_subsystem.hpp"

namespace korvanet::testing {

namespace {

constexpr auto kBoundedWait = std::chrono::seconds(20);

std::filesystem::path make_journal_path() {
  auto path = std::filesystem::temp_directory_path() / fmt::format("korvanet-controller-tests-{}.jsonl", ::getpid());
  std::filesystem::remove(path);
  ::setenv("KORVANET_EMULATION_JOURNAL", path.c_str(), 1);
  return path;
}

// Set before main, so before anything is journalled; removed when the tests end.
struct JournalFile {
  const std::filesystem::path path = make_journal_path();
  ~JournalFile() {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
};
const JournalFile journal{};
const std::filesystem::path& journal_file = journal.path;

std::uintmax_t journal_size() {
  std::error_code ec;
  const auto size = std::filesystem::file_size(journal_file, ec);
  return ec ? 0 : size;
}

class FakeController final : public platform::VirtualController {
 public:
  explicit FakeController(std::shared_ptr<FakeBus::Control> control) : control_(std::move(control)) {}
  ~FakeController() override {
    std::lock_guard lock(control_->mutex);
    control_->events.push_back("unplug");
  }
  Status wait_ready() override {
    std::unique_lock lock(control_->mutex);
    hold(lock, control_->hold_ready);
    control_->events.push_back("ready");
    if (control_->ready_error) return fail(*control_->ready_error);
    return {};
  }
  Status update(const platform::XusbReport& report) override {
    std::unique_lock lock(control_->mutex);
    hold(lock, control_->hold_update);
    control_->events.push_back("update");
    control_->reports.push_back(report);
    return {};
  }

 private:
  void hold(std::unique_lock<std::mutex>& lock, bool& flag) {
    if (!flag) return;
    control_->blocked = true;
    control_->changed.notify_all();
    control_->changed.wait(lock, [&] { return !flag; });
    control_->blocked = false;
  }
  std::shared_ptr<FakeBus::Control> control_;
};

class FakeConnection final : public platform::ControllerBusConnection {
 public:
  explicit FakeConnection(std::shared_ptr<FakeBus::Control> control) : control_(std::move(control)) {}
  Result<std::unique_ptr<platform::VirtualController>> plug_x360(std::uint16_t vendor, std::uint16_t product) override {
    std::lock_guard lock(control_->mutex);
    control_->events.push_back(fmt::format("plug {:04x}:{:04x}", vendor, product));
    if (control_->plug_error) return fail(*control_->plug_error);
    return std::make_unique<FakeController>(control_);
  }

 private:
  std::shared_ptr<FakeBus::Control> control_;
};

}  // namespace

const std::filesystem::path& journal_path() { return journal_file; }

JournalMark::JournalMark() : offset_(journal_size()) {}

std::vector<nlohmann::json> JournalMark::lines(const std::string& effect) const {
  std::vector<nlohmann::json> out;
  std::ifstream in(journal_file, std::ios::binary);
  if (!in) return out;
  in.seekg(static_cast<std::streamoff>(offset_));
  for (std::string line; std::getline(in, line);) {
    auto value = nlohmann::json::parse(line, nullptr, false);
    if (value.is_object() && (effect.empty() || value.value("effect", "") == effect)) out.push_back(value);
  }
  return out;
}

std::vector<nlohmann::json> JournalMark::await_lines(const std::string& effect, std::size_t count) const {
  const auto deadline = std::chrono::steady_clock::now() + kBoundedWait;
  auto found = lines(effect);
  while (found.size() < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    found = lines(effect);
  }
  return found;
}

std::vector<std::string> key_texts(const std::vector<nlohmann::json>& key_lines) {
  std::vector<std::string> out;
  for (const auto& l : key_lines) {
    out.push_back(fmt::format("0x{:02X} {}", l.value("virtualKey", 0), l.value("keyUp", false) ? "up" : "down"));
  }
  return out;
}

Result<std::unique_ptr<platform::ControllerBusConnection>> FakeBus::connect() {
  std::lock_guard lock(control->mutex);
  control->events.push_back("connect");
  if (control->connect_error) return fail(*control->connect_error);
  return std::make_unique<FakeConnection>(control);
}

bool FakeBus::wait_blocked() {
  std::unique_lock lock(control->mutex);
  return control->changed.wait_for(lock, kBoundedWait, [&] { return control->blocked; });
}

void FakeBus::release() {
  {
    std::lock_guard lock(control->mutex);
    control->hold_ready = false;
    control->hold_update = false;
  }
  control->changed.notify_all();
}

std::vector<std::string> FakeBus::events() {
  std::lock_guard lock(control->mutex);
  return control->events;
}

std::vector<platform::XusbReport> FakeBus::reports() {
  std::lock_guard lock(control->mutex);
  return control->reports;
}

TestCompanion::TestCompanion(const std::vector<std::pair<std::string, std::string>>& devices_by_platform) {
  auto built = server::build_companion_state({dir.path()});
  if (!built) throw std::runtime_error(built.error());
  state.emplace(std::move(*built));
  // The real workers, over the emulated controller bus and mouse.
  if (auto installed = input::install_input(state->app); !installed) throw std::runtime_error(installed.error());
  auto guard = state->app.state->lock();
  if (!guard) throw std::runtime_error(guard.error());
  int n = 0;
  for (const auto& [token, platform] : devices_by_platform) {
    const std::string id = "device-" + std::to_string(++n);
    (*guard)->paired_devices[token] =
        security::Device{id, "Device " + id, platform, "2026-01-01T00:00:00.000Z", {}, {}, {}};
  }
  server::refresh_snapshot_devices(**guard);
}

}  // namespace korvanet::testing
