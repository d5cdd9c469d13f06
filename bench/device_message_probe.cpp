// What one device message costs the desktop to read or refuse: the peak resident memory above the
// text itself and the CPU time, for a 4 MiB message of "[" (refused by the bounds), the same
// message through an unbounded parse (what each message cost before the bounds), and the costliest
// message the bounds still admit. Each case runs in its own process, so the peaks do not mix:
//   korvanet_device_message_probe [refused|unbounded|admitted]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include "common/json/device_message.hpp"
#include "common/json/reader.hpp"

namespace {

using korvanet::strict_json::kMaxDepth;
using korvanet::strict_json::kMaxDeviceMessageContainers;
using korvanet::strict_json::kMaxDeviceMessageValues;

constexpr std::size_t kMessageBytes = 4 * 1024 * 1024;

long peak_resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::string message_of(std::string_view name) {
  if (name == "refused" || name == "unbounded") return std::string(kMessageBytes, '[');
  // The costliest message both bounds admit: nearly every container nested as deep as allowed,
  // then members of one object (a map node each) up to the value bound.
  std::string text = R"({"type":"camera.status","x":[)";
  const std::size_t levels = kMaxDepth - 2;
  const std::size_t chains = (kMaxDeviceMessageContainers - 3) / levels;
  for (std::size_t i = 0; i < chains; ++i) text += (i ? "," : "") + std::string(levels, '[') + std::string(levels, ']');
  text += R"(],"m":{)";
  const std::size_t members = (kMaxDeviceMessageValues - chains - 4) / 2;
  for (std::size_t i = 0; i < members; ++i) text += (i ? ",\"" : "\"") + std::to_string(i) + "\":0";
  return text + "}}";
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view name = argc > 1 ? argv[1] : "refused";
  const std::string text = message_of(name);
  const long before_kib = peak_resident_kib();
  const double cpu_before = cpu_seconds();
  const auto started = std::chrono::steady_clock::now();
  const nlohmann::json value = name == "unbounded" ? nlohmann::json::parse(text, nullptr, false)
                                                   : korvanet::strict_json::parse_device_message(text);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const double cpu = cpu_seconds() - cpu_before;
  const long peak_kib = peak_resident_kib();
  std::printf("%s: %zu bytes, %s, peak resident +%.1f MiB (text %.1f MiB), CPU %.3f ms, wall %.3f ms\n",
              std::string(name).c_str(), text.size(), value.is_discarded() ? "discarded" : "parsed",
              static_cast<double>(peak_kib - before_kib) / 1024.0, static_cast<double>(text.size()) / (1024.0 * 1024.0),
              cpu * 1e3, wall * 1e3);
  return 0;
}
