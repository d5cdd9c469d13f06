// The stream metrics log: "Korvanet-stream-metrics.log" in the process's temporary directory, one
// plain line per pipeline event or five-second summary, restarted once it grows past 1,000,000
// bytes. Nothing reads it back.
#pragma once

#include <cstdint>
#include <string_view>

namespace korvanet::second_screen {

inline constexpr std::uintmax_t kStreamMetricsLimit = 1'000'000;

// Appends the line and a line feed; every failure is silent. Opens and closes the file on each
// call, so callers write only lifecycle events and summaries, never per frame.
void append_stream_metrics(std::string_view line);

}  // namespace korvanet::second_screen
