// The desktop's live figures: the "system" part of the state snapshot and of its patches.
//
// The stored record is the snapshot's "system" value inside ServerState ("state lock"); this
// record is its typed form. Optional figures are left out of the JSON when absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace korvanet::system {

// Every figure of one sample, before rounding.
struct SystemSample {
  float cpu_percent = 0;
  std::uint64_t memory_used_bytes = 0;
  std::uint64_t memory_total_bytes = 0;
  float memory_percent = 0;
  std::uint64_t network_rx_bytes_per_sec = 0;
  std::uint64_t network_tx_bytes_per_sec = 0;
  std::optional<float> cpu_temperature_celsius;
  std::optional<float> gpu_temperature_celsius;
  std::optional<float> battery_percent;
  std::optional<bool> battery_is_charging;
  std::optional<std::string> power_source;  // "AC Power" or "Battery"

  bool operator==(const SystemSample&) const = default;
};

struct SystemState : SystemSample {
  std::string updated_at;  // UTC, millisecond precision
  bool operator==(const SystemState&) const = default;
};

// round(x * 10) / 10 in 32-bit floats, halves away from zero.
float round_one_decimal(float value);

// The starting record: every number 0, no optional figure, stamped now.
SystemState initial_system_state();

// The JSON form, keys in declaration order; 32-bit figures are written by their shortest decimal
// text (12.3, not 12.300000190734863).
nlohmann::ordered_json serialize_system_state(const SystemState& state);
// The same keys and values as a message value.
nlohmann::json system_state_to_value(const SystemState& state);

// Rounds the sample, stamps it with `updated_at` and compares it with `stored` (the snapshot's
// "system" value). When they differ, replaces `stored` and returns the new value; when they are
// equal, keeps it and returns nothing. Call with "state lock" held.
std::optional<nlohmann::json> apply_system_sample(nlohmann::json& stored, const SystemSample& sample,
                                                  std::string updated_at);

}  // namespace korvanet::system
