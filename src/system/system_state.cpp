#include "system/system_state.hpp"

#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "common/time_text.hpp"

namespace korvanet::system {

namespace {

// The float's shortest round-trip text read back as a double, so JSON shows 12.3 for 12.3f.
double shortest_double(float value) {
  if (!std::isfinite(value)) return 0.0;
  return std::strtod(fmt::format("{}", value).c_str(), nullptr);
}

template <class Json>
Json to_json(const SystemState& s) {
  Json out = Json::object();
  out["cpuPercent"] = shortest_double(s.cpu_percent);
  out["memoryUsedBytes"] = s.memory_used_bytes;
  out["memoryTotalBytes"] = s.memory_total_bytes;
  out["memoryPercent"] = shortest_double(s.memory_percent);
  out["networkRxBytesPerSec"] = s.network_rx_bytes_per_sec;
  out["networkTxBytesPerSec"] = s.network_tx_bytes_per_sec;
  if (s.cpu_temperature_celsius) out["cpuTemperatureCelsius"] = shortest_double(*s.cpu_temperature_celsius);
  if (s.gpu_temperature_celsius) out["gpuTemperatureCelsius"] = shortest_double(*s.gpu_temperature_celsius);
  if (s.battery_percent) out["batteryPercent"] = shortest_double(*s.battery_percent);
  if (s.battery_is_charging) out["batteryIsCharging"] = *s.battery_is_charging;
  if (s.power_source) out["powerSource"] = *s.power_source;
  out["updatedAt"] = s.updated_at;
  return out;
}

std::optional<float> rounded(const std::optional<float>& value) {
  if (!value) return std::nullopt;
  return round_one_decimal(*value);
}

}  // namespace

float round_one_decimal(float value) { return std::round(value * 10.0f) / 10.0f; }

SystemState initial_system_state() {
  SystemState state;
  state.updated_at = utc_timestamp_after(0);
  return state;
}

nlohmann::ordered_json serialize_system_state(const SystemState& state) {
  return to_json<nlohmann::ordered_json>(state);
}

nlohmann::json system_state_to_value(const SystemState& state) { return to_json<nlohmann::json>(state); }

std::optional<nlohmann::json> apply_system_sample(nlohmann::json& stored, const SystemSample& sample,
                                                  std::string updated_at) {
  SystemState next;
  static_cast<SystemSample&>(next) = sample;
  next.cpu_percent = round_one_decimal(sample.cpu_percent);
  next.memory_percent = round_one_decimal(sample.memory_percent);
  next.cpu_temperature_celsius = rounded(sample.cpu_temperature_celsius);
  next.gpu_temperature_celsius = rounded(sample.gpu_temperature_celsius);
  next.battery_percent = rounded(sample.battery_percent);
  next.updated_at = std::move(updated_at);
  nlohmann::json value = system_state_to_value(next);
  // An absent key equals only an absent key, so comparing the values compares every field.
  if (value == stored) return std::nullopt;
  stored = value;
  return value;
}

}  // namespace korvanet::system
