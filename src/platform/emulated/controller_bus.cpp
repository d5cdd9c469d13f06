// The emulated gamepad bus: plugged controllers and their last reports live in the desktop model
// and every plug, report and unplug is journalled. The desktop description's "controllerBus"
// object makes it fail: "installed": false, or "plugError" / "readyError" / "updateError" texts.
// A bus described as missing counts as installed once its driver's service is in the emulated
// registry (what the controller driver's installer writes).
#include "platform/controller_bus.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/emulated/controller_model.hpp"
#include "platform/emulated/desktop_model.hpp"
#include "platform/emulated/journal.hpp"
#include "platform/emulated/registry_file.hpp"

namespace korvanet::platform {

namespace {

struct BusModel {
  std::mutex mutex;
  std::uint64_t next_serial = 1;
  std::map<std::uint64_t, emulated::PluggedController> plugged;
};

// Never destroyed: a detached worker may unplug while the process exits.
BusModel& bus_model() {
  static auto* instance = new BusModel;
  return *instance;
}

bool driver_installed_since() {
  auto registry = emulated::load_registry();
  return registry && emulated::find_registry_value(*registry, RegistryRoot::local_machine,
                                                   "SYSTEM\\CurrentControlSet\\Services\\ViGEmBus", "ImagePath");
}

const nlohmann::json& bus_description() {
  static const nlohmann::json empty = nlohmann::json::object();
  const auto& description = emulated::desktop_description();
  auto it = description.find("controllerBus");
  return it != description.end() && it->is_object() ? *it : empty;
}

std::optional<std::string> described_error(const char* key) {
  const auto& bus = bus_description();
  auto it = bus.find(key);
  if (it == bus.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

nlohmann::json report_fields(std::uint64_t serial, const XusbReport& r) {
  return {{"serial", serial},
          {"buttons", r.buttons},
          {"leftTrigger", r.left_trigger},
          {"rightTrigger", r.right_trigger},
          {"thumbLX", r.thumb_lx},
          {"thumbLY", r.thumb_ly},
          {"thumbRX", r.thumb_rx},
          {"thumbRY", r.thumb_ry}};
}

class EmulatedController final : public VirtualController {
 public:
  explicit EmulatedController(std::uint64_t serial) : serial_(serial) {}
  ~EmulatedController() override {
    auto& m = bus_model();
    std::lock_guard lock(m.mutex);
    m.plugged.erase(serial_);
    emulated::journal("controller_unplugged", {{"serial", serial_}});
  }
  Status wait_ready() override {
    if (auto error = described_error("readyError")) return fail(*error);
    return {};
  }
  Status update(const XusbReport& report) override {
    if (auto error = described_error("updateError")) return fail(*error);
    auto& m = bus_model();
    std::lock_guard lock(m.mutex);
    if (auto it = m.plugged.find(serial_); it != m.plugged.end()) it->second.last_report = report;
    emulated::journal("controller_report", report_fields(serial_, report));
    return {};
  }

 private:
  std::uint64_t serial_;
};

class EmulatedConnection final : public ControllerBusConnection {
 public:
  Result<std::unique_ptr<VirtualController>> plug_x360(std::uint16_t vendor_id, std::uint16_t product_id) override {
    if (auto error = described_error("plugError")) return fail(*error);
    auto& m = bus_model();
    std::lock_guard lock(m.mutex);
    const std::uint64_t serial = m.next_serial++;
    m.plugged[serial] = {serial, vendor_id, product_id, std::nullopt};
    emulated::journal("controller_plugged", {{"serial", serial}, {"vendorId", vendor_id}, {"productId", product_id}});
    return std::make_unique<EmulatedController>(serial);
  }
};

class EmulatedBus final : public ControllerBus {
 public:
  Result<std::unique_ptr<ControllerBusConnection>> connect() override {
    const auto& bus = bus_description();
    auto installed = bus.find("installed");
    if (installed != bus.end() && installed->is_boolean() && !installed->get<bool>() && !driver_installed_since()) {
      return fail("the bus driver is not installed");
    }
    return std::make_unique<EmulatedConnection>();
  }
};

}  // namespace

std::shared_ptr<ControllerBus> controller_bus() {
  static const auto bus = std::make_shared<EmulatedBus>();
  return bus;
}

namespace emulated {

std::vector<PluggedController> plugged_controllers() {
  auto& m = bus_model();
  std::lock_guard lock(m.mutex);
  std::vector<PluggedController> out;
  for (const auto& [serial, controller] : m.plugged) out.push_back(controller);
  return out;
}

}  // namespace emulated

}  // namespace korvanet::platform
