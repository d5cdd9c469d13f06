// Desktop duplication over the emulated desktop: one graphics adapter per adapter description of
// the attached monitors, their outputs named as the monitors, and a duplication that serves the X
// screen's part under the monitor (the same screen the capture surface reads) at the monitor's
// refresh rate, a frame only when the pixels or the pointer changed. A change of the monitor's mode
// makes the duplication answer access lost, as on the desktop.
//
// The description's "duplication" member (read anew at each factory) scripts faults:
//   {"error": code (every duplication request fails with it),
//    "failedReopens": n (after the first duplication, the next n requests fail with "not currently
//                        available"; counted afresh whenever the member changes),
//    "accessLostAfter": n (each duplication loses access after delivering n frames),
//    "noResourceAt": n, "mapErrorAt": n (the n-th frame of a duplication, from 1, has no desktop
//                        resource / fails to map),
//    "rowPadding": bytes beyond width x 4 in each mapped row (default 64)}
// Every duplication request is journaled as "dxgi_duplicate" with its result and the monotonic
// time in milliseconds.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/desktop_duplication.hpp"
#include "platform/display.hpp"
#include "platform/emulated/journal.hpp"
#include "platform/emulated/live_description.hpp"
#include "platform/screen_capture.hpp"

namespace korvanet::platform::dxgi {

namespace {

using Clock = std::chrono::steady_clock;

struct Script {
  std::optional<HResult> error;
  std::uint32_t failed_reopens = 0;
  std::uint32_t access_lost_after = 0;
  std::uint32_t no_resource_at = 0;
  std::uint32_t map_error_at = 0;
  std::uint32_t row_padding = 64;
};

std::uint32_t count(const nlohmann::json& object, const char* key, std::uint32_t fallback) {
  const auto it = object.find(key);
  return it != object.end() && it->is_number_unsigned() ? it->get<std::uint32_t>() : fallback;
}

// The script and how many duplications it has answered, kept until the member changes.
struct ScriptState {
  std::mutex mutex;
  nlohmann::json seen;
  std::uint32_t requests = 0;
};
ScriptState& script_state() {
  static auto* state = new ScriptState;  // never destroyed: capture threads may run at exit
  return *state;
}

Script read_script() {
  const auto member = emulated::live_description_member("duplication");
  auto& state = script_state();
  {
    std::lock_guard lock(state.mutex);
    if (member != state.seen) {
      state.seen = member;
      state.requests = 0;
    }
  }
  Script script;
  if (!member.is_object()) return script;
  if (auto it = member.find("error"); it != member.end()) script.error = emulated::result_code(*it);
  script.failed_reopens = count(member, "failedReopens", 0);
  script.access_lost_after = count(member, "accessLostAfter", 0);
  script.no_resource_at = count(member, "noResourceAt", 0);
  script.map_error_at = count(member, "mapErrorAt", 0);
  script.row_padding = count(member, "rowPadding", 64);
  return script;
}

std::int64_t monotonic_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

class EmulatedTexture final : public Texture {
 public:
  EmulatedTexture(const TextureDesc& desc, std::uint32_t row_pitch)
      : desc_(desc), row_pitch_(row_pitch), bytes_(std::size_t(row_pitch) * desc.height, 0) {}
  const TextureDesc desc_;
  const std::uint32_t row_pitch_;
  std::vector<std::uint8_t> bytes_;
  bool mapped_ = false;
};

class EmulatedResource final : public Resource {
 public:
  explicit EmulatedResource(std::shared_ptr<EmulatedTexture> texture) : texture_(std::move(texture)) {}
  HResult query_texture(std::shared_ptr<Texture>& texture) override {
    texture = texture_;
    return kOk;
  }

 private:
  std::shared_ptr<EmulatedTexture> texture_;
};

class EmulatedContext final : public DeviceContext {
 public:
  explicit EmulatedContext(std::uint32_t map_error_at) : map_error_at_(map_error_at) {}

  void copy_resource(Texture& target, Texture& source) override {
    auto& to = static_cast<EmulatedTexture&>(target);
    auto& from = static_cast<EmulatedTexture&>(source);
    if (to.desc_.width != from.desc_.width || to.desc_.height != from.desc_.height) return;  // ignored, as there
    const std::size_t row = std::size_t(to.desc_.width) * 4;
    for (std::uint32_t y = 0; y < to.desc_.height; ++y)
      std::memcpy(to.bytes_.data() + std::size_t(y) * to.row_pitch_,
                  from.bytes_.data() + std::size_t(y) * from.row_pitch_, row);
  }

  HResult map(Texture& texture, std::uint32_t subresource, std::uint32_t map_type, std::uint32_t,
              MappedSubresource& mapped) override {
    auto& t = static_cast<EmulatedTexture&>(texture);
    ++maps_;
    if (map_error_at_ != 0 && maps_ == map_error_at_) return kDeviceRemoved;
    if (subresource != 0 || map_type != kMapRead || t.desc_.usage != kUsageStaging || t.mapped_) return kInvalidArg;
    t.mapped_ = true;
    mapped.data = t.bytes_.data();
    mapped.row_pitch = t.row_pitch_;
    return kOk;
  }

  void unmap(Texture& texture, std::uint32_t) override { static_cast<EmulatedTexture&>(texture).mapped_ = false; }

 private:
  const std::uint32_t map_error_at_;
  std::uint32_t maps_ = 0;
};

class EmulatedDevice final : public Device {
 public:
  explicit EmulatedDevice(Script script) : script_(script) {}
  HResult create_texture_2d(const TextureDesc& desc, std::shared_ptr<Texture>& texture) override {
    if (desc.width == 0 || desc.height == 0 || desc.width > 16384 || desc.height > 16384 || desc.mip_levels != 1 ||
        desc.array_size != 1 || desc.format != kFormatB8G8R8A8 || desc.sample_count != 1)
      return kInvalidArg;
    if (desc.usage == kUsageStaging && (desc.bind_flags != 0 || !(desc.cpu_access_flags & kCpuAccessRead)))
      return kInvalidArg;
    texture = std::make_shared<EmulatedTexture>(desc, desc.width * 4 + script_.row_padding);
    return kOk;
  }
  const Script script_;
};

class EmulatedDuplication final : public Duplication {
 public:
  EmulatedDuplication(std::string device_name, DisplayMode mode, std::unique_ptr<CaptureSurface> surface, Script script)
      : device_name_(std::move(device_name)),
        mode_(mode),
        surface_(std::move(surface)),
        script_(script),
        frame_(std::make_shared<EmulatedTexture>(
            TextureDesc{mode.width, mode.height, 1, 1, kFormatB8G8R8A8, 1, 0, 0, 0, 0, 0}, mode.width * 4)),
        period_(std::chrono::microseconds(1'000'000 / std::max<std::uint32_t>(mode.frequency, 1))),
        next_tick_(Clock::now()) {}

  void get_desc(DuplicationDesc& desc) override {
    desc = {mode_.width, mode_.height, std::max<std::uint32_t>(mode_.frequency, 1), 1};
  }

  HResult acquire_next_frame(std::uint32_t timeout_ms, FrameInfo& info, std::shared_ptr<Resource>& resource) override {
    resource.reset();
    if (holding_) return kInvalidCall;
    if (lost_ || mode_changed() || (script_.access_lost_after != 0 && delivered_ >= script_.access_lost_after)) {
      lost_ = true;
      return kAccessLost;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      if (next_tick_ > deadline) {
        std::this_thread::sleep_until(deadline);
        return kWaitTimeout;
      }
      std::this_thread::sleep_until(next_tick_);
      next_tick_ = std::max(next_tick_ + period_, Clock::now());
      const auto copied = surface_->copy_screen(static_cast<std::int32_t>(mode_.width),
                                                static_cast<std::int32_t>(mode_.height), {mode_.x, mode_.y});
      if (!copied.ok) return kDeviceRemoved;
      const auto pixels = surface_->pixels();
      const bool changed = !seen_ || std::memcmp(pixels.data(), frame_->bytes_.data(), pixels.size()) != 0;
      const auto cursor = surface_->cursor_info();
      const bool moved = cursor.has_value() != pointer_.has_value() ||
                         (cursor && (cursor->position.x != pointer_->position.x ||
                                     cursor->position.y != pointer_->position.y || cursor->handle != pointer_->handle));
      if (!changed && !moved) continue;
      if (changed) std::memcpy(frame_->bytes_.data(), pixels.data(), pixels.size());
      seen_ = true;
      pointer_ = cursor;
      holding_ = true;
      ++delivered_;
      info.accumulated_frames = changed ? 1 : 0;
      if (delivered_ != script_.no_resource_at) resource = std::make_shared<EmulatedResource>(frame_);
      return kOk;
    }
  }

  HResult release_frame() override {
    if (!holding_) return kInvalidCall;
    holding_ = false;
    return kOk;
  }

 private:
  bool mode_changed() {
    const auto now = displays().display_mode(device_name_, kCurrentDisplayMode);
    return !now || now->width != mode_.width || now->height != mode_.height || now->x != mode_.x || now->y != mode_.y;
  }

  const std::string device_name_;
  const DisplayMode mode_;
  std::unique_ptr<CaptureSurface> surface_;
  const Script script_;
  std::shared_ptr<EmulatedTexture> frame_;  // a whole-row copy of the screen: pitch width x 4
  const Clock::duration period_;
  Clock::time_point next_tick_;
  bool seen_ = false;
  std::optional<CursorInfo> pointer_;
  bool holding_ = false;
  bool lost_ = false;
  std::uint32_t delivered_ = 0;
};

class EmulatedOutput final : public Output, public Output1, public std::enable_shared_from_this<EmulatedOutput> {
 public:
  EmulatedOutput(std::string device_name, Script script) : device_name_(std::move(device_name)), script_(script) {}

  HResult get_desc(OutputDesc& desc) override {
    desc.device_name.fill(0);
    // The names here are ASCII; each byte becomes one UTF-16 unit.
    for (std::size_t i = 0; i < device_name_.size() && i < desc.device_name.size(); ++i)
      desc.device_name[i] = static_cast<unsigned char>(device_name_[i]);
    return kOk;
  }

  HResult query_output1(std::shared_ptr<Output1>& output) override {
    output = shared_from_this();
    return kOk;
  }

  HResult duplicate_output(Device&, std::shared_ptr<Duplication>& duplication) override {
    duplication.reset();
    const HResult result = open(duplication);
    emulated::journal("dxgi_duplicate", {{"device", device_name_}, {"result", result}, {"ms", monotonic_ms()}});
    return result;
  }

 private:
  HResult open(std::shared_ptr<Duplication>& duplication) {
    if (script_.error) return *script_.error;
    {
      auto& state = script_state();
      std::lock_guard lock(state.mutex);
      const std::uint32_t request = state.requests++;
      if (request >= 1 && request <= script_.failed_reopens) return kNotCurrentlyAvailable;
    }
    const auto mode = displays().display_mode(device_name_, kCurrentDisplayMode);
    if (!mode || mode->width == 0 || mode->height == 0) return kNotFound;
    auto surface = create_capture_surface(mode->width, mode->height);
    if (!surface) return kUnsupported;
    duplication = std::make_shared<EmulatedDuplication>(device_name_, *mode, std::move(*surface), script_);
    return kOk;
  }

  const std::string device_name_;
  const Script script_;
};

class EmulatedAdapter final : public Adapter {
 public:
  EmulatedAdapter(std::vector<std::string> outputs, Script script) : outputs_(std::move(outputs)), script_(script) {}
  HResult enum_outputs(std::uint32_t index, std::shared_ptr<Output>& output) override {
    output.reset();
    if (index >= outputs_.size()) return kNotFound;
    output = std::make_shared<EmulatedOutput>(outputs_[index], script_);
    return kOk;
  }
  const std::vector<std::string> outputs_;
  const Script script_;
};

class EmulatedFactory final : public Factory {
 public:
  EmulatedFactory() {
    const Script script = read_script();
    std::vector<std::pair<std::string, std::vector<std::string>>> groups;
    for (std::uint32_t i = 0; i < 64; ++i) {
      auto device = displays().display_device(std::nullopt, i);
      if (!device) break;
      if (!(device->state_flags & kDeviceAttachedToDesktop)) continue;
      auto it =
          std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == device->description; });
      if (it == groups.end()) it = groups.insert(groups.end(), {device->description, {}});
      it->second.push_back(device->device_name);
    }
    for (auto& [description, outputs] : groups)
      adapters_.push_back(std::make_shared<EmulatedAdapter>(std::move(outputs), script));
  }

  HResult enum_adapters1(std::uint32_t index, std::shared_ptr<Adapter>& adapter) override {
    adapter.reset();
    if (index >= adapters_.size()) return kNotFound;
    adapter = adapters_[index];
    return kOk;
  }

 private:
  std::vector<std::shared_ptr<EmulatedAdapter>> adapters_;
};

}  // namespace

HResult create_factory1(std::shared_ptr<Factory>& factory) {
  factory = std::make_shared<EmulatedFactory>();
  return kOk;
}

HResult create_d3d11_device(Adapter& adapter, std::uint32_t driver_type, std::uint32_t flags, std::uint32_t sdk_version,
                            std::shared_ptr<Device>& device, std::shared_ptr<DeviceContext>& context) {
  device.reset();
  context.reset();
  if (driver_type != kDriverTypeUnknown || sdk_version != kSdkVersion || !(flags & kCreateDeviceBgraSupport))
    return kInvalidArg;
  const Script& script = static_cast<EmulatedAdapter&>(adapter).script_;
  device = std::make_shared<EmulatedDevice>(script);
  context = std::make_shared<EmulatedContext>(script.map_error_at);
  return kOk;
}

}  // namespace korvanet::platform::dxgi
