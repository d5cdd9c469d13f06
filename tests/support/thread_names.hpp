// The threads of this process, counted by name, for tests that check a thread has ended.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace korvanet::testing {

// Threads whose name starts with `prefix` (the kernel cuts names at 15 bytes).
inline int threads_named(std::string_view prefix) {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind(prefix, 0) == 0) ++count;
  }
  return count;
}

}  // namespace korvanet::testing
