#include "common/diagnostics.hpp"

#include "common/log_excerpt.hpp"

#include <algorithm>
#include <cstdint>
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
  std::fputs("memory allocation failed\n", stderr);
  std::fflush(stderr);
  std::fflush(stdout);
  std::_Exit(101);
}
}  // namespace

namespace {

// Length of the well-formed UTF-8 sequence at the start of `s` (not a C1 control), or 0.
std::size_t printable_utf8_length(std::string_view s) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  std::uint32_t code = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07;
  } else {
    return 0;
  }
  if (s.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(i) & 0x3F);
  }
  const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
  const bool invalid = code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF) || (code >= 0x80 && code <= 0x9F);
  return overlong || invalid ? 0 : length;
}

}  // namespace

std::string log_excerpt(std::string_view text, std::size_t max_bytes) {
  std::string out;
  out.reserve(std::min(text.size(), max_bytes) + 16);
  std::size_t at = 0;
  while (at < text.size()) {
    const auto c = static_cast<unsigned char>(text[at]);
    std::string piece;
    std::size_t taken = 1;
    if (c == '\n') {
      piece = "\\n";
    } else if (c == '\r') {
      piece = "\\r";
    } else if (c == '\t') {
      piece = "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      piece = fmt::format("\\x{:02x}", c);
    } else if (c < 0x80) {
      piece.assign(1, static_cast<char>(c));
    } else if (const std::size_t length = printable_utf8_length(text.substr(at)); length > 0) {
      piece.assign(text.substr(at, length));
      taken = length;
    } else {
      piece = fmt::format("\\x{:02x}", c);
    }
    if (out.size() + piece.size() > max_bytes) break;
    out += piece;
    at += taken;
  }
  if (at < text.size()) out += fmt::format("... ({} more bytes)", text.size() - at);
  return out;
}

void log_line(std::string_view line) {
  std::string text = log_excerpt(line, kMaxLogLineBytes);
  text.push_back('\n');
  std::lock_guard lock(stderr_mutex());
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void fatal(std::string_view message) {
  log_line(message);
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
