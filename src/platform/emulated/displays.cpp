#include <algorithm>

#include "common/text.hpp"

#include "platform/emulated/desktop_model.hpp"
#include "platform/emulated/display_model.hpp"
#include "platform/emulated/journal.hpp"

namespace korvanet::platform {

namespace emulated {

namespace {

std::int32_t integer(const nlohmann::json& object, const char* key, std::int32_t fallback) {
  auto it = object.find(key);
  return it != object.end() && it->is_number_integer() ? it->get<std::int32_t>() : fallback;
}

std::string member_text(const nlohmann::json& object, const char* key, std::string fallback) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}

std::uint32_t dimension(const nlohmann::json& object, const char* key, std::int32_t fallback) {
  return static_cast<std::uint32_t>(std::max(0, integer(object, key, fallback)));
}

// The entry's "modes", else its own mode `own` when it has a size.
std::vector<DisplayMode> read_modes(const nlohmann::json& entry, const DisplayMode& own) {
  std::vector<DisplayMode> out;
  if (auto modes = entry.find("modes"); modes != entry.end() && modes->is_array()) {
    for (const auto& mode : *modes) {
      if (!mode.is_object()) continue;
      out.push_back(
          {0, 0, dimension(mode, "width", 0), dimension(mode, "height", 0), 32, dimension(mode, "frequency", 60)});
    }
  }
  if (out.empty() && own.width > 0 && own.height > 0) out.push_back(own);
  return out;
}

nlohmann::json mode_json(const DisplayMode& m) {
  return {{"x", m.x}, {"y", m.y}, {"width", m.width}, {"height", m.height}, {"frequency", m.frequency}};
}

}  // namespace

DisplayModel::DisplayModel(const nlohmann::json& description) {
  auto monitors = description.find("monitors");
  if (monitors != description.end() && monitors->is_array()) {
    for (const auto& m : *monitors) {
      if (!m.is_object()) continue;
      Output out;
      out.device_name = member_text(m, "deviceName", "\\\\.\\DISPLAY" + std::to_string(outputs_.size() + 1));
      out.adapter = member_text(m, "adapter", "Emulated display adapter");
      out.adapter_id = member_text(m, "adapterId", "");
      out.monitor_device = member_text(m, "monitorDevice", "Generic PnP Monitor");
      out.mode.x = integer(m, "x", 0);
      out.mode.y = integer(m, "y", 0);
      out.mode.width = dimension(m, "width", 0);
      out.mode.height = dimension(m, "height", 0);
      out.primary = m.value("primary", false);
      out.unreadable = m.value("unreadable", false);
      out.modes = read_modes(m, out.mode);
      outputs_.push_back(std::move(out));
    }
  }
  if (outputs_.empty()) {
    Output out;
    out.device_name = "\\\\.\\DISPLAY1";
    out.adapter = "Emulated display adapter";
    out.monitor_device = "Generic PnP Monitor";
    out.mode = {0, 0, 1920, 1080};
    out.primary = true;
    out.modes.push_back(out.mode);
    outputs_.push_back(std::move(out));
  }
  auto adapters = description.find("displayAdapters");
  if (adapters != description.end() && adapters->is_array()) {
    for (const auto& a : *adapters) {
      if (!a.is_object()) continue;
      Output out;
      out.device_name = member_text(a, "deviceName", "\\\\.\\DISPLAY" + std::to_string(outputs_.size() + 1));
      out.adapter = member_text(a, "description", "");
      out.adapter_id = member_text(a, "adapterId", "");
      out.attached = false;
      out.mode.width = dimension(a, "width", 1920);
      out.mode.height = dimension(a, "height", 1080);
      out.modes = read_modes(a, out.mode);
      outputs_.push_back(std::move(out));
    }
  }
}

DisplayModel::Output* DisplayModel::find(const std::string& device) {
  auto it = std::find_if(outputs_.begin(), outputs_.end(), [&](const Output& o) { return o.device_name == device; });
  return it == outputs_.end() ? nullptr : &*it;
}

static bool is_virtual_adapter(const std::string& description) {
  return ascii_lower(description).find("korvanet") != std::string::npos;
}

void DisplayModel::attach_virtual_monitors(std::chrono::steady_clock::time_point when) {
  std::lock_guard lock(mutex_);
  if (!attach_at_ || when < *attach_at_) attach_at_ = when;
  apply_due_attach();
}

void DisplayModel::detach_virtual_monitors() {
  std::lock_guard lock(mutex_);
  attach_at_.reset();
  for (auto& o : outputs_) {
    if (!is_virtual_adapter(o.adapter) || !o.attached) continue;
    o.attached = false;
    o.primary = false;
    journal("virtual_monitor", {{"device", o.device_name}, {"attached", false}});
  }
}

void DisplayModel::apply_due_attach() {
  if (!attach_at_ || std::chrono::steady_clock::now() < *attach_at_) return;
  attach_at_.reset();
  for (auto& o : outputs_) {
    if (!is_virtual_adapter(o.adapter) || o.attached) continue;
    std::int32_t right = 0;
    for (const auto& other : outputs_) {
      if (other.attached) right = std::max(right, other.mode.x + static_cast<std::int32_t>(other.mode.width));
    }
    if (!o.modes.empty()) o.mode = o.modes.front();
    if (o.mode.width == 0 || o.mode.height == 0) o.mode = {0, 0, 1920, 1080};
    o.mode.x = right;
    o.mode.y = 0;
    o.monitor_device = "Generic PnP Monitor";
    o.attached = true;
    journal("virtual_monitor", {{"device", o.device_name}, {"attached", true}, {"x", o.mode.x}});
  }
}

std::vector<std::optional<MonitorInfo>> DisplayModel::monitors() {
  std::lock_guard lock(mutex_);
  apply_due_attach();
  std::vector<std::optional<MonitorInfo>> list;
  for (const auto& o : outputs_) {
    if (!o.attached) continue;
    if (o.unreadable) {
      list.emplace_back();
      continue;
    }
    list.push_back(MonitorInfo{o.device_name, o.mode.x, o.mode.y, o.mode.x + static_cast<std::int32_t>(o.mode.width),
                               o.mode.y + static_cast<std::int32_t>(o.mode.height), o.primary});
  }
  return list;
}

ScreenSize DisplayModel::primary_screen_size() {
  std::lock_guard lock(mutex_);
  apply_due_attach();
  for (const auto& o : outputs_) {
    if (o.attached && o.primary) {
      return {static_cast<std::int32_t>(o.mode.width), static_cast<std::int32_t>(o.mode.height)};
    }
  }
  return {};
}

std::optional<DisplayDevice> DisplayModel::display_device(const std::optional<std::string>& parent,
                                                          std::uint32_t index) {
  std::lock_guard lock(mutex_);
  apply_due_attach();
  if (!parent) {
    if (index >= outputs_.size()) return std::nullopt;
    const auto& o = outputs_[index];
    return DisplayDevice{o.device_name, o.adapter,
                         (o.attached ? kDeviceAttachedToDesktop : 0u) | (o.primary ? kDevicePrimary : 0u),
                         o.adapter_id};
  }
  const Output* o = find(*parent);
  if (!o || index != 0 || o->monitor_device.empty() || !o->attached) return std::nullopt;
  return DisplayDevice{o->device_name + "\\Monitor0", o->monitor_device, kDeviceAttachedToDesktop, {}};
}

std::optional<DisplayMode> DisplayModel::display_mode(const std::string& device, std::uint32_t index) {
  std::lock_guard lock(mutex_);
  apply_due_attach();
  const Output* o = find(device);
  if (!o) return std::nullopt;
  if (index == kCurrentDisplayMode) {
    if (!o->attached) return std::nullopt;
    return o->mode;
  }
  if (index >= o->modes.size()) return std::nullopt;
  return o->modes[index];
}

std::int32_t DisplayModel::change_display_settings(const std::optional<std::string>& device,
                                                   const std::optional<DisplayMode>& mode, std::uint32_t flags) {
  std::lock_guard lock(mutex_);
  const auto answer = [&](std::int32_t result) {
    journal("display_settings", {{"device", device ? nlohmann::json(*device) : nlohmann::json(nullptr)},
                                 {"mode", mode ? mode_json(*mode) : nlohmann::json(nullptr)},
                                 {"flags", flags},
                                 {"result", result}});
    return result;
  };
  const auto apply = [&](Output& o) {
    if (o.pending) {
      o.mode = *o.pending;
      o.attached = o.mode.width > 0 && o.mode.height > 0;
    }
    if (o.pending_primary && *o.pending_primary) {
      for (auto& other : outputs_) other.primary = false;
      o.primary = true;
    }
    o.pending.reset();
    o.pending_primary.reset();
  };
  if (!device) {
    if (mode) return answer(kChangeBadParam);
    for (auto& o : outputs_) apply(o);
    return answer(kChangeSuccessful);
  }
  Output* o = find(*device);
  if (!o) return answer(kChangeBadParam);
  if (mode && mode->width > 0 && mode->height > 0 &&
      std::none_of(o->modes.begin(), o->modes.end(),
                   [&](const DisplayMode& m) { return m.width == mode->width && m.height == mode->height; })) {
    return answer(kChangeBadMode);
  }
  if (flags & kChangeTest) return answer(kChangeSuccessful);
  if (mode) o->pending = *mode;
  if (flags & kChangeSetPrimary) o->pending_primary = true;
  if (!(flags & kChangeNoReset)) apply(*o);
  return answer(kChangeSuccessful);
}

}  // namespace emulated

namespace emulated {

DisplayModel& display_model() {
  // Never destroyed: capture and input threads may still ask while the process exits.
  static auto* instance = new DisplayModel(desktop_description());
  return *instance;
}

}  // namespace emulated

Displays& displays() { return emulated::display_model(); }

}  // namespace korvanet::platform
