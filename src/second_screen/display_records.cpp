#include "second_screen/display_records.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace korvanet::second_screen {

namespace {

// At most this many adapters are examined, in the label search and the virtual-adapter search.
constexpr std::uint32_t kMaxAdapters = 64;

std::string adapter_description(platform::Displays& displays, const std::string& device_name) {
  for (std::uint32_t i = 0; i < kMaxAdapters; ++i) {
    auto adapter = displays.display_device(std::nullopt, i);
    if (!adapter) break;
    if (adapter->device_name == device_name) return adapter->description;
  }
  return {};
}

std::optional<DisplayRecord> collect_display_record(platform::Displays& displays,
                                                    const std::optional<platform::MonitorInfo>& monitor) {
  if (!monitor) return std::nullopt;
  std::string label = adapter_description(displays, monitor->device_name);
  if (label.empty()) {
    auto attached = displays.display_device(monitor->device_name, 0);
    if (attached) label = attached->description;
  }
  const std::int64_t width = std::int64_t{monitor->right} - monitor->left;
  const std::int64_t height = std::int64_t{monitor->bottom} - monitor->top;
  if (width <= 0 || height <= 0) return std::nullopt;
  return DisplayRecord{monitor->device_name,
                       std::move(label),
                       monitor->left,
                       monitor->top,
                       static_cast<std::uint32_t>(width),
                       static_cast<std::uint32_t>(height),
                       monitor->primary};
}

bool names_product(std::string description) {
  std::transform(description.begin(), description.end(), description.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return description.find("korvanet") != std::string::npos;
}

}  // namespace

std::vector<DisplayRecord> list_display_records(platform::Displays& displays) {
  std::vector<DisplayRecord> records;
  for (const auto& monitor : displays.monitors()) {
    if (auto record = collect_display_record(displays, monitor)) records.push_back(std::move(*record));
  }
  return records;
}

std::optional<DisplayRecord> enumerate_displays(std::uint32_t display_id, platform::Displays& displays) {
  if (display_id != kPrimaryDisplayId && display_id != kFirstVirtualDisplayId && display_id != kSecondVirtualDisplayId)
    return std::nullopt;
  const auto records = list_display_records(displays);
  if (display_id == kPrimaryDisplayId) {
    auto it = std::find_if(records.begin(), records.end(), [](const DisplayRecord& r) { return r.primary; });
    if (it == records.end()) return std::nullopt;
    return *it;
  }
  // The virtual adapters are numbered by their names' byte order, whether or not they show a monitor.
  std::vector<std::string> names;
  for (std::uint32_t i = 0; i < kMaxAdapters; ++i) {
    auto adapter = displays.display_device(std::nullopt, i);
    if (!adapter) break;
    if (names_product(adapter->description)) names.push_back(adapter->device_name);
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  const std::size_t index = display_id - kFirstVirtualDisplayId;
  if (index >= names.size()) return std::nullopt;
  auto it = std::find_if(records.begin(), records.end(),
                         [&](const DisplayRecord& r) { return r.device_name == names[index]; });
  if (it == records.end()) return std::nullopt;
  return *it;
}

std::string describe_display(const DisplayRecord& r) {
  return fmt::format("{} '{}' {}x{} at ({}, {}) primary={}", r.device_name, r.label, r.width, r.height, r.x, r.y,
                     r.primary);
}

}  // namespace korvanet::second_screen
