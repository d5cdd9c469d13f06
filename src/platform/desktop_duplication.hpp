// Desktop duplication on a graphics device: the adapters and outputs of the graphics factory, a
// device with its immediate context, the output's duplication (a frame whenever the desktop or the
// pointer changed) and CPU-readable textures. Reference-counted objects; every call answers a
// result code, and a call that succeeds may still hand back no object.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "platform/hresult.hpp"

namespace korvanet::platform::dxgi {

inline constexpr HResult kInvalidCall = hresult(0x887A0001);
inline constexpr HResult kNotFound = hresult(0x887A0002);
inline constexpr HResult kUnsupported = hresult(0x887A0004);
inline constexpr HResult kDeviceRemoved = hresult(0x887A0005);
inline constexpr HResult kNotCurrentlyAvailable = hresult(0x887A0022);
inline constexpr HResult kAccessLost = hresult(0x887A0026);
inline constexpr HResult kWaitTimeout = hresult(0x887A0027);

inline constexpr std::uint32_t kFormatB8G8R8A8 = 87;
inline constexpr std::uint32_t kUsageStaging = 3;
inline constexpr std::uint32_t kCpuAccessRead = 0x20000;
inline constexpr std::uint32_t kDriverTypeUnknown = 0;
inline constexpr std::uint32_t kCreateDeviceBgraSupport = 0x20;
inline constexpr std::uint32_t kSdkVersion = 7;
inline constexpr std::uint32_t kMapRead = 1;

struct TextureDesc {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t mip_levels = 0;
  std::uint32_t array_size = 0;
  std::uint32_t format = 0;
  std::uint32_t sample_count = 0;
  std::uint32_t sample_quality = 0;
  std::uint32_t usage = 0;
  std::uint32_t bind_flags = 0;
  std::uint32_t cpu_access_flags = 0;
  std::uint32_t misc_flags = 0;
  bool operator==(const TextureDesc&) const = default;
};

struct OutputDesc {
  std::array<char16_t, 32> device_name{};  // UTF-16, NUL-terminated unless all 32 units are used
};

struct DuplicationDesc {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t refresh_numerator = 0;
  std::uint32_t refresh_denominator = 0;
};

struct FrameInfo {
  std::uint32_t accumulated_frames = 0;  // desktop updates since the last acquisition; 0: only the pointer moved
};

struct MappedSubresource {
  const std::uint8_t* data = nullptr;
  std::uint32_t row_pitch = 0;  // bytes from one row to the next, at least width x 4
};

class Texture {
 public:
  virtual ~Texture() = default;
};

// A frame's desktop image.
class Resource {
 public:
  virtual ~Resource() = default;
  virtual HResult query_texture(std::shared_ptr<Texture>& texture) = 0;
};

class DeviceContext {
 public:
  virtual ~DeviceContext() = default;
  virtual void copy_resource(Texture& target, Texture& source) = 0;
  virtual HResult map(Texture& texture, std::uint32_t subresource, std::uint32_t map_type, std::uint32_t flags,
                      MappedSubresource& mapped) = 0;
  virtual void unmap(Texture& texture, std::uint32_t subresource) = 0;
};

class Device {
 public:
  virtual ~Device() = default;
  virtual HResult create_texture_2d(const TextureDesc& desc, std::shared_ptr<Texture>& texture) = 0;
};

class Duplication {
 public:
  virtual ~Duplication() = default;
  virtual void get_desc(DuplicationDesc& desc) = 0;
  // Waits up to timeout_ms for a new frame: kWaitTimeout when none came, kAccessLost when the
  // duplication has become invalid (mode change, desktop switch) and must be recreated.
  virtual HResult acquire_next_frame(std::uint32_t timeout_ms, FrameInfo& info,
                                     std::shared_ptr<Resource>& resource) = 0;
  virtual HResult release_frame() = 0;
};

class Output1 {
 public:
  virtual ~Output1() = default;
  virtual HResult duplicate_output(Device& device, std::shared_ptr<Duplication>& duplication) = 0;
};

class Output {
 public:
  virtual ~Output() = default;
  virtual HResult get_desc(OutputDesc& desc) = 0;
  virtual HResult query_output1(std::shared_ptr<Output1>& output) = 0;
};

class Adapter {
 public:
  virtual ~Adapter() = default;
  // kNotFound past the last output.
  virtual HResult enum_outputs(std::uint32_t index, std::shared_ptr<Output>& output) = 0;
};

class Factory {
 public:
  virtual ~Factory() = default;
  // kNotFound past the last adapter.
  virtual HResult enum_adapters1(std::uint32_t index, std::shared_ptr<Adapter>& adapter) = 0;
};

HResult create_factory1(std::shared_ptr<Factory>& factory);

HResult create_d3d11_device(Adapter& adapter, std::uint32_t driver_type, std::uint32_t flags, std::uint32_t sdk_version,
                            std::shared_ptr<Device>& device, std::shared_ptr<DeviceContext>& context);

}  // namespace korvanet::platform::dxgi
