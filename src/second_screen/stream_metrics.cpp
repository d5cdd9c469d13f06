#include "second_screen/stream_metrics.hpp"

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

namespace korvanet::second_screen {

void append_stream_metrics(std::string_view line) {
  std::error_code error;
  const auto dir = std::filesystem::temp_directory_path(error);
  if (error) return;
  const auto path = dir / "Korvanet-stream-metrics.log";
  const auto size = std::filesystem::file_size(path, error);
  if (!error && size > kStreamMetricsLimit) std::filesystem::remove(path, error);
  std::FILE* file = std::fopen(path.c_str(), "ab");
  if (!file) return;
  std::string text(line);
  text += '\n';
  (void)std::fwrite(text.data(), 1, text.size(), file);
  (void)std::fclose(file);
}

}  // namespace korvanet::second_screen
