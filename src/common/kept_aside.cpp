#include "common/kept_aside.hpp"

#include <algorithm>
#include <string>
#include <system_error>

#include "common/diagnostics.hpp"
#include "common/time_text.hpp"

namespace korvanet {

namespace {

std::string corrupt_stamp() {
  std::string stamp = format_utc_millis(system_now_millis());  // 2025-03-07T09:04:05.017Z
  std::erase(stamp, '-');
  std::erase(stamp, ':');
  return stamp;  // 20250307T090405.017Z: no characters that file names may not hold
}

}  // namespace

std::optional<std::filesystem::path> set_aside_unreadable_file(const std::filesystem::path& path,
                                                               std::string_view reason) {
  const std::string base = path.filename().string() + ".corrupt-" + corrupt_stamp();
  std::error_code ec;
  for (int attempt = 1; attempt <= 100; ++attempt) {
    const auto target = path.parent_path() / (attempt == 1 ? base : base + "-" + std::to_string(attempt));
    if (std::filesystem::exists(target, ec) || ec) continue;
    std::filesystem::rename(path, target, ec);
    if (ec) break;
    log_line("[sablecrest] " + path.filename().string() + " could not be read (" + std::string(reason) + "); kept as " +
             target.filename().string());
    return target;
  }
  log_line("[sablecrest] " + path.filename().string() + " could not be read (" + std::string(reason) +
           ") and could not be set aside: " + (ec ? ec.message() : std::string("no free name")));
  return std::nullopt;
}

}  // namespace korvanet
