// What a benchmark's threads of one name have used, read from /proc: the figures that a machine
// busy with other work disturbs least.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace korvanet::bench {

// CPU time and the times the threads slept (each one a wake-up later), summed.
struct ThreadUse {
  double cpu_ns = 0, sleeps = 0;
};

// Of this process's threads whose name (as the kernel keeps it, 15 characters) starts with `prefix`.
inline ThreadUse thread_use(const std::string& prefix) {
  ThreadUse use;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (!std::getline(comm, name) || name.rfind(prefix, 0) != 0) continue;
    std::ifstream schedstat(task.path() / "schedstat");
    double cpu_ns = 0;
    if (schedstat >> cpu_ns) use.cpu_ns += cpu_ns;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) use.sleeps += std::strtod(line.c_str() + 24, nullptr);
    }
  }
  return use;
}

}  // namespace korvanet::bench
