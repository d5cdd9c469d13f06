#include "system/system_state.hpp"

#include <gtest/gtest.h>

namespace korvanet::system {
namespace {

TEST(SystemState, RoundsToOneDecimalHalfAwayFromZero) {
  struct Case {
    float in, out;
  };
  const Case cases[] = {{12.34f, 12.3f}, {12.35f, 12.4f}, {0.05f, 0.1f}, {-0.05f, -0.1f}, {99.99f, 100.0f}, {0, 0}};
  for (const auto& c : cases) EXPECT_EQ(round_one_decimal(c.in), c.out) << c.in;
}

TEST(SystemState, JsonKeepsDeclarationOrderAndLeavesAbsentFiguresOut) {
  SystemState state;
  state.cpu_percent = 12.3f;
  state.memory_used_bytes = 4;
  state.memory_total_bytes = 8;
  state.memory_percent = 50.0f;
  state.network_rx_bytes_per_sec = 7;
  state.network_tx_bytes_per_sec = 9;
  state.updated_at = "2025-01-02T03:04:05.678Z";
  EXPECT_EQ(serialize_system_state(state).dump(),
            R"({"cpuPercent":12.3,"memoryUsedBytes":4,"memoryTotalBytes":8,"memoryPercent":50.0,)"
            R"("networkRxBytesPerSec":7,"networkTxBytesPerSec":9,"updatedAt":"2025-01-02T03:04:05.678Z"})");
  state.cpu_temperature_celsius = 54.1f;
  state.gpu_temperature_celsius = 61.7f;
  state.battery_percent = 80.5f;
  state.battery_is_charging = false;
  state.power_source = "Battery";
  const auto full = serialize_system_state(state);
  std::vector<std::string> keys;
  for (const auto& [key, value] : full.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"cpuPercent", "memoryUsedBytes", "memoryTotalBytes", "memoryPercent",
                                            "networkRxBytesPerSec", "networkTxBytesPerSec", "cpuTemperatureCelsius",
                                            "gpuTemperatureCelsius", "batteryPercent", "batteryIsCharging",
                                            "powerSource", "updatedAt"}));
  EXPECT_NE(full.dump().find(R"("cpuTemperatureCelsius":54.1,)"), std::string::npos) << full.dump();
  EXPECT_EQ(nlohmann::json::parse(full.dump()), system_state_to_value(state));
}

TEST(SystemState, ASampleReplacesTheRecordOnlyWhenSomethingChanged) {
  nlohmann::json stored = system_state_to_value(initial_system_state());
  SystemSample sample;
  sample.cpu_percent = 33.333f;
  sample.memory_percent = 12.25f;
  sample.battery_percent = 99.96f;
  auto first = apply_system_sample(stored, sample, "2025-01-02T03:04:05.678Z");
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["cpuPercent"], 33.3);
  EXPECT_EQ((*first)["memoryPercent"], 12.3);
  EXPECT_EQ((*first)["batteryPercent"], 100.0);
  EXPECT_FALSE(first->contains("cpuTemperatureCelsius"));
  EXPECT_EQ(stored, *first);
  // The same figures within rounding and the same stamp change nothing; a new stamp does.
  sample.cpu_percent = 33.31f;
  EXPECT_FALSE(apply_system_sample(stored, sample, "2025-01-02T03:04:05.678Z"));
  EXPECT_TRUE(apply_system_sample(stored, sample, "2025-01-02T03:04:06.679Z"));
  // A figure that appears is a change too.
  sample.gpu_temperature_celsius = 40.0f;
  auto with_gpu = apply_system_sample(stored, sample, "2025-01-02T03:04:06.679Z");
  ASSERT_TRUE(with_gpu);
  EXPECT_EQ((*with_gpu)["gpuTemperatureCelsius"], 40.0);
}

}  // namespace
}  // namespace korvanet::system
