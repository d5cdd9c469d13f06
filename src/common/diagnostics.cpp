#include "common/diagnostics.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include <fmt/format.h>

namespace korvanet {

namespace {
std::mutex& stderr_mutex() {
  static std::mutex m;
  return m;
}
}  // namespace

void log_line(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  std::lock_guard lock(stderr_mutex());
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void fatal(std::string_view message, std::source_location where) {
  log_line(fmt::format("{} ({}:{})", message, where.file_name(), where.line()));
  std::fflush(stdout);
  // Other threads may still run: leave without static destructors.
  std::_Exit(101);
}

}  // namespace korvanet
