// The page's inline computer-link commands through the command bridge, as the window's thread calls
// them: a desktop started as the application starts it, holding 5 saved links (at addresses nobody
// answers) and 5 placements. Reported per command: p50 and p99 of a whole call (arguments read,
// body run, answer made); the layout save includes its file write. Run inside a private network
// namespace (tests/e2e/isolated.sh): the links' sessions try their addresses.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "async/runtime.hpp"
#include "bridge/command_bridge.hpp"
#include "common/diagnostics.hpp"
#include "companion/companion.hpp"
#include "computers/start.hpp"
#include "computers/stores/layout_store.hpp"
#include "computers/stores/link_store.hpp"
#include "computers/stores/records.hpp"
#include "hub/companion_state.hpp"
#include "latency_stats.hpp"

namespace korvanet {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr int kComputers = 5;
constexpr int kCalls = 2000;

std::filesystem::path seeded_config_dir() {
  std::random_device random;
  auto dir = std::filesystem::temp_directory_path() / ("korvanet-link-commands-bench-" + std::to_string(random()));
  std::filesystem::create_directories(dir);
  ::setenv("KORVANET_CONFIG_DIR", dir.c_str(), 1);
  std::ofstream(dir / "desktop-id") << "bench-desktop-0000-0001";
  std::vector<computers::StoredComputerLink> links;
  computers::Placements placements;
  for (int i = 0; i < kComputers; ++i) {
    const std::string id = "bench-peer-" + std::to_string(i);
    links.push_back({id, "Peer " + std::to_string(i), "192.0.2." + std::to_string(10 + i), std::string(64, 'a'),
                     std::string(40, 't')});
    placements.push_back({id, "Peer " + std::to_string(i), static_cast<double>(i + 1), 0, 1, 1, true});
  }
  auto links_text = computers::write_computer_links_file(links);
  if (!links_text) fatal(links_text.error());
  std::ofstream(dir / computers::kComputerLinksFile) << *links_text;
  std::ofstream(dir / computers::kComputerLayoutFile)
      << json{{"computers", computers::write_computer_placements(placements)}}.dump(2);
  return dir;
}

struct NoApp : bridge::AppHandle {
  void restart() override {}
  Status run_on_main_thread(std::function<void()>) override { return fail("no main thread here"); }
};

struct Figures {
  double p50;
  double p99;
};

Figures time_calls(const bridge::CommandBridge& bridge, const std::string& name, const json& args) {
  std::vector<double> samples;
  samples.reserve(kCalls);
  for (int i = 0; i < kCalls; ++i) {
    bool answered = false;
    const auto began = Clock::now();
    bridge.invoke({name, args, [&](bridge::Answer answer) {
                     if (!answer) fatal(name + ": " + answer.error());
                     answered = true;
                   }});
    samples.push_back(bench::micros(Clock::now() - began));
    if (!answered) fatal(name + " was not answered inline");
  }
  return {bench::percentile(samples, 0.5), bench::percentile(samples, 0.99)};
}

int run() {
  const auto dir = seeded_config_dir();
  server::Runtime runtime;
  server::CompanionState state = server::new_companion_state();
  auto states = std::make_shared<bridge::StateRegistry>();
  states->manage("pairing", std::make_shared<server::CompanionState>(state));
  computers::start_computer_links(state, *states, runtime.io());
  bridge::CommandBridge bridge(runtime.io(), states, std::make_shared<NoApp>(),
                               companion::build_command_bodies(runtime.io()));

  json layout = json::parse(std::ifstream(dir / computers::kComputerLayoutFile));
  std::printf("%-28s %10s %10s %s\n", "command (5 links, 5 placed)", "p50 us", "p99 us", "goal");
  const struct {
    const char* name;
    json args;
    const char* goal;
  } commands[] = {
      {"computer_links", json::object(), "p99 < 1000 us"},
      {"computer_display_topologies", json::object(), "p99 < 1000 us"},
      {"computer_capture_status", json::object(), "p99 < 1000 us"},
      {"save_computer_layout", json{{"next", layout}}, "p99 < 20000 us (with its file write)"},
  };
  for (const auto& command : commands) {
    const auto figures = time_calls(bridge, command.name, command.args);
    std::printf("%-28s %10.1f %10.1f %s\n", command.name, figures.p50, figures.p99, command.goal);
  }
  computers::stop_computer_links_capture(*states);
  std::filesystem::remove_all(dir);
  return 0;
}

}  // namespace
}  // namespace korvanet

int main() { return korvanet::run(); }
