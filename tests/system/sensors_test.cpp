#include "system/sensors.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "system/fixture_tree.hpp"

namespace korvanet::system {
namespace {

using platform::BatteryReading;
using platform::TemperatureComponent;
using testing::FixtureTree;

TEST(Sensors, ComponentsAreClassedByLabel) {
  const std::vector<TemperatureComponent> components = {
      {"coretemp CPU Package", 61.0f}, {"nvme Composite", 90.0f},  {"amdgpu GPU Core", 55.0f},
      {"k10temp die", 70.0f},          {"igpu cpu shared", 58.0f}, {"Intel Graphics", 66.0f},
      {"coretemp Package id 1", NAN},  {"hot GPU", INFINITY},
  };
  const auto readings = classify_components(components);
  EXPECT_EQ(readings.cpu, 70.0f);  // "die" counts; NaN and infinity do not
  EXPECT_EQ(readings.gpu, 66.0f);  // "graphics"; "igpu cpu shared" counts for both
  const auto only_cpu = classify_components(std::vector<TemperatureComponent>{{"igpu cpu shared", 58.0f}});
  EXPECT_EQ(only_cpu.cpu, 58.0f);
  EXPECT_EQ(only_cpu.gpu, 58.0f);
  EXPECT_FALSE(classify_components(std::vector<TemperatureComponent>{{"acpitz temp1", 40.0f}}).cpu);
}

TEST(Sensors, ScriptOutputLines) {
  struct Case {
    const char* output;
    std::optional<float> cpu, gpu;
  };
  const Case cases[] = {
      {"cpu=54.0\ngpu=61.5\n", 54.0f, 61.5f},
      {"cpu=54.0\r\ngpu=1\r\n", 54.0f, 1.0f},  // exactly 1 is accepted
      {"cpu = 54.0\n", std::nullopt, std::nullopt},
      {"cpu=131\n", std::nullopt, std::nullopt},
      {"cpu=130\ncpu=0.9\n", 130.0f, std::nullopt},
      {"cpu=40.0\ncpu=45.5\n", 45.5f, std::nullopt},  // the second wins
      {"  gpu=70.0  \n", std::nullopt, 70.0f},
      {"CPU=50\ncpu=\ncpu=abc\ncpu=5O\ngarbage\n\xff\xfe\n", std::nullopt, std::nullopt},
      {"cpu=nan\ngpu=inf\n", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto readings = parse_sensor_script_output(c.output);
    EXPECT_EQ(readings.cpu, c.cpu) << c.output;
    EXPECT_EQ(readings.gpu, c.gpu) << c.output;
  }
}

TEST(Sensors, ScriptRunsAtMostEveryEightWholeSeconds) {
  const SteadyTime t0 = SteadyTime{} + std::chrono::hours(1);
  SteadyTime now = t0;
  int runs = 0;
  int exit_code = 0;
  const SensorScriptRunner runner = [&](const auto&) -> std::optional<ScriptRunOutcome> {
    ++runs;
    return ScriptRunOutcome{exit_code, "cpu=50.0\n"};
  };
  const auto clock = [&] { return now; };
  ScriptCache cache;
  EXPECT_TRUE(sensor_script_due(cache, now));
  refresh_script_cache(cache, runner, now, clock);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(cache.values.cpu, 50.0f);
  now = t0 + std::chrono::milliseconds(7900);
  refresh_script_cache(cache, runner, now, clock);
  EXPECT_EQ(runs, 1);
  // A run that ends with exit code 1 gives no values, whatever it printed.
  now = t0 + std::chrono::seconds(8);
  exit_code = 1;
  refresh_script_cache(cache, runner, now, clock);
  EXPECT_EQ(runs, 2);
  EXPECT_FALSE(cache.values.cpu);
  // A run that could not start (or was killed at its limit) clears the values too.
  now += std::chrono::seconds(8);
  refresh_script_cache(
      cache, [&](const auto&) { return std::optional<ScriptRunOutcome>(); }, now, clock);
  EXPECT_FALSE(cache.values.cpu);
  EXPECT_EQ(cache.last_run_end, now);
}

TEST(Sensors, LibraryIsTheConfiguredFileElseTheFirstBesideTheExecutable) {
  FixtureTree tree;
  tree.write("exe/resources/LibreHardwareMonitorLib.dll", "x");
  tree.write("exe/resources/windows/LibreHardwareMonitorLib.dll", "x");
  tree.write("lib/custom.dll", "x");
  const auto exe = tree.path() / "exe";
  EXPECT_EQ(find_sensor_library((tree.path() / "lib/custom.dll").string(), exe), tree.path() / "lib/custom.dll");
  // A directory is not the library: the search beside the executable takes over.
  EXPECT_EQ(find_sensor_library((tree.path() / "lib").string(), exe), exe / "resources/LibreHardwareMonitorLib.dll");
  tree.write("exe/resources/windows/LibreHardwareMonitorLib-x64.dll", "x");
  EXPECT_EQ(find_sensor_library(std::nullopt, exe), exe / "resources/windows/LibreHardwareMonitorLib-x64.dll");
  tree.write("exe/LibreHardwareMonitorLib-x64.dll", "x");
  EXPECT_EQ(find_sensor_library(std::nullopt, exe), exe / "LibreHardwareMonitorLib-x64.dll");
  EXPECT_EQ(find_sensor_library(std::nullopt, std::nullopt), std::nullopt);
  EXPECT_NE(sensor_script_text().find("cpu="), std::string_view::npos);
}

TEST(Sensors, BatteryFlagsGivePowerSource) {
  using namespace platform;
  struct Case {
    double remaining, full;
    unsigned flags;
    float percent;
    bool charging;
    const char* source;
  };
  const Case cases[] = {
      {50, 100, battery_charging, 50.0f, true, "AC Power"},
      {100, 100, battery_power_online, 100.0f, true, "AC Power"},  // on line, neither charging nor discharging
      {5, 100, battery_critical, 5.0f, false, "Battery"},
      {5, 100, battery_critical | battery_power_online, 5.0f, false, "Battery"},
      {30, 60, battery_discharging | battery_power_online, 50.0f, false, "Battery"},
      {120, 100, 0, 100.0f, false, "Battery"},  // clamped; unknown state
      {10, 0, battery_charging | battery_critical, 0.0f, true, "AC Power"},
  };
  for (const auto& c : cases) {
    const auto fields = battery_fields(BatteryReading{c.remaining, c.full, c.flags});
    ASSERT_TRUE(fields);
    EXPECT_EQ(fields->percent, c.percent) << c.flags;
    EXPECT_EQ(fields->is_charging, c.charging) << c.flags;
    EXPECT_EQ(fields->power_source, c.source) << c.flags;
  }
  EXPECT_FALSE(battery_fields(std::nullopt));
}

TEST(Sensors, HwmonTreeGivesLabelledComponents) {
  FixtureTree tree;
  tree.write("sys/class/hwmon/hwmon0/name", "coretemp\n");
  tree.write("sys/class/hwmon/hwmon0/temp1_input", "61000\n");
  tree.write("sys/class/hwmon/hwmon0/temp1_label", "Package id 0\n");
  tree.write("sys/class/hwmon/hwmon0/temp2_input", "55000\n");
  tree.write("sys/class/hwmon/hwmon0/temp2_label", "Core 0\n");
  tree.write("sys/class/hwmon/hwmon10/name", "amdgpu\n");
  tree.write("sys/class/hwmon/hwmon10/temp1_input", "47500\n");
  tree.write("sys/class/hwmon/hwmon10/temp1_label", "edge\n");
  tree.write("sys/class/hwmon/hwmon2/device/name", "nouveau\n");  // an older driver's layout
  tree.write("sys/class/hwmon/hwmon2/device/temp1_input", "44000\n");
  auto info = platform::open_system_information(tree.roots());
  auto components = info->temperature_components();
  ASSERT_EQ(components.size(), 4u);
  EXPECT_EQ(components[0].label, "coretemp Package id 0");
  EXPECT_EQ(components[0].celsius, 61.0f);
  EXPECT_EQ(components[1].label, "coretemp Core 0");
  EXPECT_EQ(components[2].label, "nouveau temp1");
  EXPECT_EQ(components[3].label, "amdgpu edge");
  EXPECT_EQ(components[3].celsius, 47.5f);
  const auto readings = classify_components(components);
  EXPECT_EQ(readings.cpu, 61.0f);
  EXPECT_EQ(readings.gpu, 47.5f);
  // A refresh reads the listed sensors again; one that cannot be read is no reading.
  tree.write("sys/class/hwmon/hwmon0/temp1_input", "72300\n");
  std::filesystem::remove(tree.path() / "sys/class/hwmon/hwmon10/temp1_input");
  info->refresh_temperatures(components);
  EXPECT_EQ(components[0].celsius, 72.3f);
  EXPECT_TRUE(std::isnan(components[3].celsius));
  EXPECT_FALSE(classify_components(components).gpu);
}

TEST(Sensors, PowerSupplyTreeGivesTheFirstSystemBattery) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // under power_supply/
    std::optional<float> percent;
    bool charging;
    const char* source;
  };
  const Case cases[] = {
      {"no supplies", {}, std::nullopt, false, ""},
      {"mains only", {{"AC/type", "Mains"}, {"AC/online", "1"}}, std::nullopt, false, ""},
      {"charging by energy",
       {{"BAT0/type", "Battery"},
        {"BAT0/status", "Charging"},
        {"BAT0/energy_now", "30000000"},
        {"BAT0/energy_full", "40000000"}},
       75.0f,
       true,
       "AC Power"},
      {"full on mains by charge",
       {{"AC/type", "Mains"},
        {"AC/online", "1"},
        {"BAT0/type", "Battery"},
        {"BAT0/status", "Not charging"},
        {"BAT0/charge_now", "4000"},
        {"BAT0/charge_full", "4000"}},
       100.0f,
       true,
       "AC Power"},
      {"critical, by capacity",
       {{"BAT0/type", "Battery"},
        {"BAT0/status", "Discharging"},
        {"BAT0/capacity", "4"},
        {"BAT0/capacity_level", "Critical"}},
       4.0f,
       false,
       "Battery"},
      {"a mouse battery and the second battery are never taken",
       {{"hid-mouse/type", "Battery"},
        {"hid-mouse/scope", "Device"},
        {"hid-mouse/status", "Charging"},
        {"hid-mouse/capacity", "90"},
        {"BAT0/type", "Battery"},
        {"BAT0/status", "Discharging"},
        {"BAT0/capacity", "20"},
        {"BAT1/type", "Battery"},
        {"BAT1/status", "Charging"},
        {"BAT1/capacity", "90"}},
       20.0f,
       false,
       "Battery"},
      {"an unreadable first battery",
       {{"BAT0/type", "Battery"}, {"BAT1/type", "Battery"}, {"BAT1/status", "Full"}, {"BAT1/capacity", "90"}},
       std::nullopt,
       false,
       ""},
  };
  for (const auto& c : cases) {
    FixtureTree tree;
    tree.write("sys/class/power_supply/.keep", "");
    for (const auto& [file, text] : c.files) tree.write("sys/class/power_supply/" + file, text + "\n");
    const auto fields = battery_fields(platform::open_system_information(tree.roots())->first_battery());
    ASSERT_EQ(fields.has_value(), c.percent.has_value()) << c.name;
    if (!fields) continue;
    EXPECT_EQ(fields->percent, *c.percent) << c.name;
    EXPECT_EQ(fields->is_charging, c.charging) << c.name;
    EXPECT_EQ(fields->power_source, c.source) << c.name;
  }
}

}  // namespace
}  // namespace korvanet::system
