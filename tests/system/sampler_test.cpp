#include "system/sampler.hpp"

#include <gtest/gtest.h>

#include "system/fixture_tree.hpp"

namespace korvanet::system {
namespace {

using testing::FixtureTree;

constexpr const char* kNetHeader =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier "
    "compressed\n";

std::string net_line(const std::string& name, std::uint64_t rx, std::uint64_t tx) {
  return name + ": " + std::to_string(rx) + " 1 0 0 0 0 0 0 " + std::to_string(tx) + " 1 0 0 0 0 0 0\n";
}

class SamplerTest : public ::testing::Test {
 protected:
  void write_proc(std::uint64_t busy, std::uint64_t idle, std::uint64_t total_kb, std::uint64_t available_kb,
                  const std::string& net) {
    // user nice system idle iowait irq softirq steal guest guest_nice
    tree.write("proc/stat", "cpu  " + std::to_string(busy) + " 0 0 " + std::to_string(idle) +
                                " 0 0 0 0 0 0\ncpu0 1 2 3 4 5 6 7 8 9 10\n");
    tree.write("proc/meminfo", "MemTotal:       " + std::to_string(total_kb) +
                                   " kB\nMemFree:  1 kB\nMemAvailable:   " + std::to_string(available_kb) + " kB\n");
    tree.write("proc/net/dev", kNetHeader + net);
  }
  SamplerSources sources() {
    return {std::shared_ptr<platform::SystemInformation>(platform::open_system_information(tree.roots())),
            [this](const auto&) {
              ++script_runs;
              return std::optional<ScriptRunOutcome>(ScriptRunOutcome{0, "cpu=48.0\ngpu=52.0\n"});
            },
            [this] { return now; }};
  }

  FixtureTree tree;
  SteadyTime now = SteadyTime{} + std::chrono::hours(5);
  int script_runs = 0;
};

TEST_F(SamplerTest, FiguresFollowTheCountersAndTheFirstSampleHasNoRates) {
  write_proc(100, 900, 8'000'000, 2'000'000,
             net_line("lo", 1000, 1000) + net_line("eth0", 5000, 7000) + net_line("wlan0", 100, 100));
  auto sampler = SystemSampler::create(sources());
  ASSERT_TRUE(sampler) << sampler.error();
  // Traffic even between creation and the first sample is not reported as a spike.
  write_proc(150, 950, 8'000'000, 2'000'000,
             net_line("lo", 9000, 9000) + net_line("eth0", 6000, 8000) + net_line("wlan0", 100, 100));
  now += std::chrono::microseconds(40);
  auto first = sampler->take_sample();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->network_rx_bytes_per_sec, 0u);
  EXPECT_EQ(first->network_tx_bytes_per_sec, 0u);
  EXPECT_EQ(first->cpu_percent, 0.0f);
  EXPECT_EQ(first->memory_total_bytes, 8'000'000ull * 1024);
  EXPECT_EQ(first->memory_used_bytes, 6'000'000ull * 1024);
  EXPECT_EQ(first->memory_percent, 75.0f);
  EXPECT_EQ(first->cpu_temperature_celsius, 48.0f);  // no component: the script's values
  EXPECT_EQ(first->gpu_temperature_celsius, 52.0f);
  EXPECT_FALSE(first->battery_percent);
  EXPECT_FALSE(first->power_source);

  // Two seconds later: loopback left out, a reset counter adds 0, an interface that appeared
  // after the sampler was made is not listed.
  write_proc(450, 1050, 8'000'000, 2'000'000,
             net_line("lo", 99000, 99000) + net_line("eth0", 10000, 9000) + net_line("wlan0", 50, 2100) +
                 net_line("docker0", 1'000'000, 1'000'000));
  now += std::chrono::seconds(2);
  auto second = sampler->take_sample();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->network_rx_bytes_per_sec, 2000u);  // (10000 - 6000) / 2
  EXPECT_EQ(second->network_tx_bytes_per_sec, 1500u);  // (1000 + 2000) / 2
  EXPECT_EQ(second->cpu_percent, 75.0f);               // 300 busy of 400
  EXPECT_EQ(script_runs, 1);                           // not yet 8 seconds
  now += std::chrono::seconds(8);
  ASSERT_TRUE(sampler->take_sample());
  EXPECT_EQ(script_runs, 2);
}

TEST_F(SamplerTest, ComponentsWinOverTheScriptAndZeroMemoryGivesZeroPercent) {
  write_proc(1, 1, 0, 0, net_line("eth0", 0, 0));
  tree.write("sys/class/hwmon/hwmon0/name", "coretemp");
  tree.write("sys/class/hwmon/hwmon0/temp1_input", "40000");
  tree.write("sys/class/hwmon/hwmon0/temp1_label", "Package id 0");
  tree.write("sys/class/power_supply/BAT0/type", "Battery");
  tree.write("sys/class/power_supply/BAT0/status", "Charging");
  tree.write("sys/class/power_supply/BAT0/capacity", "64");
  auto sampler = SystemSampler::create(sources());
  ASSERT_TRUE(sampler);
  auto sample = sampler->take_sample();
  ASSERT_TRUE(sample);
  EXPECT_EQ(sample->cpu_temperature_celsius, 40.0f);  // lower than the script's 48, still taken
  EXPECT_EQ(sample->gpu_temperature_celsius, 52.0f);
  EXPECT_EQ(sample->memory_percent, 0.0f);
  EXPECT_EQ(sample->memory_used_bytes, 0u);
  EXPECT_EQ(sample->battery_percent, 64.0f);
  EXPECT_EQ(sample->battery_is_charging, true);
  EXPECT_EQ(sample->power_source, "AC Power");
}

TEST_F(SamplerTest, UnreadableFiguresAreAnError) {
  EXPECT_FALSE(SystemSampler::create(sources()));
  write_proc(1, 1, 10, 20, net_line("eth0", 0, 0));
  auto sampler = SystemSampler::create(sources());
  ASSERT_TRUE(sampler);
  std::filesystem::remove(tree.path() / "proc/meminfo");
  EXPECT_FALSE(sampler->take_sample());
}

}  // namespace
}  // namespace korvanet::system
