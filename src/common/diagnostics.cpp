#include "common/diagnostics.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>

#include <fmt/format.h>

namespace korvanet {

namespace {
std::mutex& stderr_mutex() {
  // Process-wide like stderr itself: lines come from any code, before any owner exists and in fatal paths.
  static std::mutex m;
  return m;
}

[[noreturn]] void on_terminate() {
  if (const auto error = std::current_exception()) fatal("uncaught exception: " + exception_text(error));
  fatal("terminate called without an active exception");
}

// Memory is gone: the line is written without allocating and without the lock of log_line, whose
// holder may be the thread that ran out.
[[noreturn]] void on_failed_allocation() {
  const auto where = std::source_location::current();
  std::fprintf(stderr, "memory allocation failed (%s:%u)\n", where.file_name(), static_cast<unsigned>(where.line()));
  std::fflush(stderr);
  std::fflush(stdout);
  std::_Exit(101);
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

std::string exception_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

void install_fatal_handlers() {
  std::set_terminate(on_terminate);
  std::set_new_handler(on_failed_allocation);
}

}  // namespace korvanet
