// Stands in for the programs the setup probes run on the emulated desktop: PowerShell with the
// firewall check script and "sc.exe query PawnIO". KORVANET_FAKE_PROBE names a JSON plan:
// {"firewall": {"stdout", "exit", "sleep"}, "sensor": {"exit"}}; each run appends its first six
// arguments and KORVANET_PREFLIGHT_EXE to the plan's ".runs" log, one JSON line.
// Compiled rather than a script: the probes give a started program 2 and 5 s, and an interpreter's
// start-up on a loaded machine eats into that.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

int plan_int(const nlohmann::json& plan, const char* part, const char* field, int fallback) {
  const auto found = plan.find(part);
  if (found == plan.end() || !found->is_object()) return fallback;
  return found->value(field, fallback);
}

}  // namespace

int main(int argc, char** argv) {
  const char* plan_path = std::getenv("KORVANET_FAKE_PROBE");
  if (!plan_path) return 2;
  std::ifstream plan_file(plan_path);
  const auto plan = nlohmann::json::parse(plan_file, nullptr, false);
  if (plan.is_discarded()) return 2;

  const std::vector<std::string> arguments(argv + 1, argv + argc);
  nlohmann::json run = {
      {"args",
       std::vector<std::string>(arguments.begin(), arguments.begin() + std::min<std::size_t>(6, arguments.size()))},
      {"exe", nullptr}};
  if (const char* exe = std::getenv("KORVANET_PREFLIGHT_EXE")) run["exe"] = exe;
  const std::string line = run.dump() + "\n";
  // One write of the whole line: the firewall and sensor probes may run at once.
  const int log = ::open((std::string(plan_path) + ".runs").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (log < 0 || ::write(log, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 2;
  ::close(log);

  if (arguments.size() >= 2 && arguments[0] == "query" && arguments[1] == "PawnIO") {
    return plan_int(plan, "sensor", "exit", 1);
  }
  if (std::find(arguments.begin(), arguments.end(), "-ExecutionPolicy") != arguments.end()) {
    std::this_thread::sleep_for(std::chrono::seconds(plan_int(plan, "firewall", "sleep", 0)));
    const auto firewall = plan.value("firewall", nlohmann::json::object());
    const std::string out = firewall.value("stdout", "");
    std::fwrite(out.data(), 1, out.size(), stdout);
    return firewall.value("exit", 0);
  }
  return 1;  // another PowerShell script of the desktop's
}
