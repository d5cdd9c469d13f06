// Linux figures: /proc/stat, /proc/meminfo, /proc/net/dev (the calling process's network
// namespace, as `ip -s link` shows it), hwmon sensors and power supplies under /sys/class.
#include "platform/system_info.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>

#include "common/text.hpp"

namespace korvanet::platform {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> read_small_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string content(4096, '\0');
  in.read(content.data(), static_cast<std::streamsize>(content.size()));
  content.resize(static_cast<std::size_t>(in.gcount()));
  return content;
}

std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

std::optional<std::string> read_value(const fs::path& path) {
  auto content = read_small_file(path);
  if (!content) return std::nullopt;
  return trimmed(*content);
}

template <class T>
std::optional<T> parse_number(std::string_view text) {
  T value{};
  const auto* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

template <class T>
std::optional<T> read_number(const fs::path& path) {
  auto value = read_value(path);
  if (!value) return std::nullopt;
  return parse_number<T>(*value);
}

// The entries of a directory sorted so that "hwmon10" follows "hwmon9".
std::vector<fs::path> sorted_entries(const fs::path& dir) {
  std::vector<fs::path> entries;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  std::sort(entries.begin(), entries.end(), [](const fs::path& a, const fs::path& b) {
    const std::string x = a.filename().string(), y = b.filename().string();
    const auto digits = [](const std::string& s) { return s.find_first_of("0123456789"); };
    const auto dx = digits(x), dy = digits(y);
    if (dx != std::string::npos && dx == dy && x.compare(0, dx, y, 0, dy) == 0 && x.size() != y.size()) {
      return x.size() < y.size();
    }
    return x < y;
  });
  return entries;
}

float read_celsius(const std::string& input) {
  auto milli = read_number<long long>(input);
  return milli ? static_cast<float>(static_cast<double>(*milli) / 1000.0) : std::nanf("");
}

class LinuxSystemInformation final : public SystemInformation {
 public:
  explicit LinuxSystemInformation(SystemInfoRoots roots) : roots_(std::move(roots)) {}

  Result<CpuTimes> cpu_times() override {
    std::ifstream in(roots_.proc / "stat");
    std::string label;
    if (!(in >> label) || label != "cpu") return fail("the processor times could not be read");
    CpuTimes times;
    // user nice system idle iowait irq softirq steal; guest time is counted in user already.
    for (int field = 0; field < 8; ++field) {
      std::uint64_t value = 0;
      if (!(in >> value)) {
        if (field < 4) return fail("the processor times could not be read");
        break;
      }
      times.total += value;
      if (field == 3 || field == 4) times.idle += value;
    }
    return times;
  }

  Result<MemoryFigures> memory() override {
    std::ifstream in(roots_.proc / "meminfo");
    if (!in) return fail("the memory figures could not be read");
    MemoryFigures figures;
    bool total = false, available = false;
    std::string key, unit;
    std::uint64_t value = 0;
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      if (!(fields >> key >> value)) continue;
      fields >> unit;
      const std::uint64_t bytes = unit == "kB" ? value * 1024 : value;
      if (key == "MemTotal:") figures.total_bytes = bytes, total = true;
      if (key == "MemAvailable:") figures.available_bytes = bytes, available = true;
    }
    if (!total || !available) return fail("the memory figures could not be read");
    return figures;
  }

  Result<std::vector<InterfaceCounters>> interface_counters() override {
    std::ifstream in(roots_.proc / "net" / "dev");
    if (!in) return fail("the network interface counters could not be read");
    std::vector<InterfaceCounters> out;
    std::string line;
    for (int header = 0; header < 2 && std::getline(in, line); ++header) {
    }
    while (std::getline(in, line)) {
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      InterfaceCounters counters{trimmed(std::string_view(line).substr(0, colon)), 0, 0};
      std::istringstream fields(line.substr(colon + 1));
      std::uint64_t value = 0;
      // Received: bytes packets errs drop fifo frame compressed multicast; then transmitted bytes.
      for (int field = 0; field < 9 && (fields >> value); ++field) {
        if (field == 0) counters.received = value;
        if (field == 8) counters.transmitted = value;
      }
      if (!fields) continue;
      out.push_back(std::move(counters));
    }
    return out;
  }

  std::vector<TemperatureComponent> temperature_components() override {
    std::vector<TemperatureComponent> out;
    for (const auto& hwmon : sorted_entries(roots_.sys / "class" / "hwmon")) {
      // Older drivers keep their files in the device folder.
      fs::path dir = hwmon;
      std::error_code ec;
      if (!fs::exists(dir / "name", ec) && fs::exists(dir / "device" / "name", ec)) dir = hwmon / "device";
      const std::string chip = read_value(dir / "name").value_or(hwmon.filename().string());
      for (const auto& entry : sorted_entries(dir)) {
        const std::string file = entry.filename().string();
        if (!file.starts_with("temp") || !file.ends_with("_input")) continue;
        const std::string sensor = file.substr(0, file.size() - 6);  // "temp1"
        const auto label = read_value(dir / (sensor + "_label"));
        out.push_back(
            {chip + " " + (label && !label->empty() ? *label : sensor), read_celsius(entry.string()), entry.string()});
      }
    }
    return out;
  }

  void refresh_temperatures(std::vector<TemperatureComponent>& components) override {
    for (auto& component : components) component.celsius = read_celsius(component.source);
  }

  std::optional<BatteryReading> first_battery() override {
    const fs::path supplies = roots_.sys / "class" / "power_supply";
    const auto entries = sorted_entries(supplies);
    bool external_power = false;
    for (const auto& supply : entries) {
      const auto type = read_value(supply / "type");
      if (type && (*type == "Mains" || *type == "USB") && read_number<int>(supply / "online").value_or(0) == 1) {
        external_power = true;
      }
    }
    for (const auto& supply : entries) {
      if (read_value(supply / "type").value_or("") != "Battery") continue;
      // Peripherals (a mouse, a headset) report their own batteries with scope "Device".
      if (read_value(supply / "scope").value_or("") == "Device") continue;
      return read_battery(supply, external_power);
    }
    return std::nullopt;
  }

 private:
  static std::optional<BatteryReading> read_battery(const fs::path& supply, bool external_power) {
    if (read_number<int>(supply / "present").value_or(1) == 0) return std::nullopt;
    BatteryReading reading;
    if (auto now = read_number<double>(supply / "energy_now"), full = read_number<double>(supply / "energy_full");
        now && full) {
      reading.remaining_capacity = *now, reading.full_charged_capacity = *full;
    } else if (auto now = read_number<double>(supply / "charge_now"),
               full = read_number<double>(supply / "charge_full");
               now && full) {
      reading.remaining_capacity = *now, reading.full_charged_capacity = *full;
    } else if (auto capacity = read_number<double>(supply / "capacity")) {
      reading.remaining_capacity = *capacity, reading.full_charged_capacity = 100;
    } else {
      return std::nullopt;
    }
    const auto status = read_value(supply / "status");
    if (!status) return std::nullopt;
    if (*status == "Charging") reading.power_state |= battery_charging;
    if (*status == "Discharging") reading.power_state |= battery_discharging;
    if (*status == "Full" || *status == "Not charging" || external_power) reading.power_state |= battery_power_online;
    if (read_value(supply / "capacity_level").value_or("") == "Critical") reading.power_state |= battery_critical;
    return reading;
  }

  SystemInfoRoots roots_;
};

}  // namespace

std::unique_ptr<SystemInformation> open_system_information(SystemInfoRoots roots) {
  return std::make_unique<LinuxSystemInformation>(std::move(roots));
}

}  // namespace korvanet::platform
