// A scripted USB bus for the Android accessory path: devices with descriptors, handles that record
// every control and bulk transfer and answer from a script, and a clock that moves only when the
// code under test waits (or a test moves it).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cable/android_transport.hpp"
#include "cable/usb_device.hpp"

namespace korvanet::cable::testing {

class FakeClock final : public AndroidClock {
 public:
  SteadyTime now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void sleep_for(std::chrono::milliseconds wait) override {
    std::lock_guard lock(mutex_);
    now_ += wait;
    sleeps_.push_back(wait);
  }
  void advance(std::chrono::milliseconds by) {
    std::lock_guard lock(mutex_);
    now_ += by;
  }
  std::vector<std::chrono::milliseconds> sleeps() {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  std::mutex mutex_;
  SteadyTime now_ = std::chrono::steady_clock::now();
  std::vector<std::chrono::milliseconds> sleeps_;
};

struct ControlRecord {
  std::uint8_t request_type;
  std::uint8_t request;
  std::uint16_t value;
  std::uint16_t index;
  std::string data;
  unsigned timeout_ms;
};

// What one bulk IN read gives: bytes (with a code), or a code alone.
struct ScriptedRead {
  std::string bytes;
  int code = 0;
};

class FakeHandle final : public UsbDeviceHandle {
 public:
  // Control answers: GET_PROTOCOL's reply bytes and result; a failing SEND_STRING index; START's code.
  std::string protocol_reply = std::string("\x02\x00", 2);
  int protocol_code = 0;
  int fail_string_index = -1;
  int string_code = kUsbErrorPipe;
  int start_code = 0;
  int claim_code = 0;
  // Bulk OUT behaviour: at most this many bytes per transfer move; when `stall`, nothing moves and
  // the clock passes the transfer's whole time-out.
  std::size_t out_accepts = SIZE_MAX;
  bool stall = false;
  bool zero_without_error = false;
  FakeClock* clock = nullptr;

  UsbTransfer control_transfer(std::uint8_t request_type, std::uint8_t request, std::uint16_t value,
                               std::uint16_t index, std::span<std::uint8_t> data, unsigned timeout_ms) override {
    std::lock_guard lock(mutex_);
    controls.push_back({request_type, request, value, index, std::string(data.begin(), data.end()), timeout_ms});
    if (request == kAoaGetProtocol) {
      if (protocol_code != 0) return {protocol_code, 0};
      const std::size_t n = std::min(data.size(), protocol_reply.size());
      std::copy_n(protocol_reply.begin(), n, data.begin());
      return {0, n};
    }
    if (request == kAoaSendString && static_cast<int>(index) == fail_string_index) return {string_code, 0};
    if (request == kAoaStart) return {start_code, 0};
    return {0, data.size()};
  }

  UsbTransfer bulk_transfer(std::uint8_t endpoint, std::span<std::uint8_t> data, unsigned timeout_ms) override {
    if (endpoint & 0x80) return read(data, timeout_ms);
    std::lock_guard lock(mutex_);
    out_timeouts.push_back(timeout_ms);
    out_chunks.push_back(data.size());
    if (stall) {
      if (clock) clock->advance(std::chrono::milliseconds(timeout_ms));
      return {kUsbErrorTimeout, 0};
    }
    if (zero_without_error) return {0, 0};
    const std::size_t n = std::min(out_accepts, data.size());
    written.append(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    return {n < data.size() ? kUsbErrorTimeout : 0, n};
  }

  int kernel_driver_active(int) override { return 0; }
  int detach_kernel_driver(int) override { return 0; }
  int claim_interface(int number) override {
    std::lock_guard lock(mutex_);
    claimed.push_back(number);
    return claim_code;
  }
  int release_interface(int number) override {
    std::lock_guard lock(mutex_);
    released.push_back(number);
    return 0;
  }

  // Queues what the next bulk IN reads give.
  void push_read(ScriptedRead read) {
    {
      std::lock_guard lock(mutex_);
      reads_.push_back(std::move(read));
    }
    changed_.notify_all();
  }

  std::string written_bytes() {
    std::lock_guard lock(mutex_);
    return written;
  }
  // The frames' payloads written so far.
  std::vector<std::string> written_frames() {
    const std::string bytes = written_bytes();
    std::vector<std::string> frames;
    for (std::size_t at = 0; at + 4 <= bytes.size();) {
      const std::uint32_t n = (std::uint32_t(std::uint8_t(bytes[at])) << 24) |
                              (std::uint32_t(std::uint8_t(bytes[at + 1])) << 16) |
                              (std::uint32_t(std::uint8_t(bytes[at + 2])) << 8) | std::uint8_t(bytes[at + 3]);
      if (at + 4 + n > bytes.size()) break;
      frames.push_back(bytes.substr(at + 4, n));
      at += 4 + n;
    }
    return frames;
  }

  std::mutex mutex_;
  std::vector<ControlRecord> controls;
  std::vector<unsigned> out_timeouts;
  std::vector<std::size_t> out_chunks;
  std::string written;
  std::vector<int> claimed;
  std::vector<int> released;
  std::size_t reads_done = 0;

 private:
  UsbTransfer read(std::span<std::uint8_t> data, unsigned timeout_ms) {
    std::unique_lock lock(mutex_);
    // A real read waits its time-out; a short real wait keeps the reader from spinning.
    changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms / 10 + 1), [this] { return !reads_.empty(); });
    if (reads_.empty()) return {kUsbErrorTimeout, 0};
    ScriptedRead next = std::move(reads_.front());
    reads_.pop_front();
    ++reads_done;
    const std::size_t n = std::min(next.bytes.size(), data.size());
    std::copy_n(next.bytes.begin(), n, data.begin());
    return {next.code, n};
  }
  std::condition_variable changed_;
  std::deque<ScriptedRead> reads_;
};

class FakeDevice final : public UsbDevice {
 public:
  FakeDevice(std::uint8_t bus, std::uint8_t address, UsbDeviceDescriptor descriptor, std::vector<UsbConfigInfo> configs)
      : bus_(bus), address_(address), descriptor_(descriptor), configs_(std::move(configs)) {
    descriptor_.configurations = static_cast<std::uint8_t>(configs_.size());
  }
  std::uint8_t bus_number() const override { return bus_; }
  std::uint8_t address() const override { return address_; }
  std::expected<UsbDeviceDescriptor, int> device_descriptor() override { return descriptor_; }
  std::expected<UsbConfigInfo, int> config_descriptor(std::uint8_t index) override {
    if (index >= configs_.size()) return std::unexpected(-5);
    return configs_[index];
  }
  std::expected<std::shared_ptr<UsbDeviceHandle>, int> open() override {
    ++opens;
    if (open_code != 0) return std::unexpected(open_code);
    return std::shared_ptr<UsbDeviceHandle>(handle);
  }

  std::shared_ptr<FakeHandle> handle = std::make_shared<FakeHandle>();
  int open_code = 0;
  std::atomic<int> opens = 0;  // counted on the transport's thread, read by the test

 private:
  std::uint8_t bus_;
  std::uint8_t address_;
  UsbDeviceDescriptor descriptor_;
  std::vector<UsbConfigInfo> configs_;
};

class FakeBackend final : public UsbBackend {
 public:
  std::expected<UsbDeviceList, int> list_devices() override {
    std::lock_guard lock(mutex);
    ++lists;
    if (list_code != 0) return std::unexpected(list_code);
    return UsbDeviceList(devices.begin(), devices.end());
  }
  bool has_hotplug() override { return false; }
  std::expected<std::unique_ptr<UsbHotplugRegistration>, int> register_hotplug(std::function<void()>) override {
    return std::unexpected(-12);
  }

  std::mutex mutex;
  std::vector<std::shared_ptr<FakeDevice>> devices;
  int list_code = 0;
  int lists = 0;
};

// A phone before the switch: a vendor interface of class 0xFF, subclass 0x42, protocol 1.
inline std::shared_ptr<FakeDevice> candidate_phone(std::uint8_t address, std::uint16_t vendor = 0x22B8,
                                                   std::uint16_t product = 0x2E81, std::uint8_t device_class = 0) {
  UsbConfigInfo config;
  config.interfaces.push_back({{UsbAltSetting{0, 0xFF, 0x42, 1, {}}}});
  return std::make_shared<FakeDevice>(1, address, UsbDeviceDescriptor{vendor, product, device_class, 0},
                                      std::vector<UsbConfigInfo>{config});
}

// An accessory: a mass-storage interface first, then the vendor interface 0xFF/0xFF/0 with an
// interrupt endpoint before its two bulk endpoints.
inline std::shared_ptr<FakeDevice> accessory(std::uint8_t address, std::uint16_t product = 0x2D01) {
  UsbConfigInfo config;
  config.interfaces.push_back({{UsbAltSetting{0, 8, 6, 0x50, {{0x83, 2}, {0x04, 2}}}}});
  config.interfaces.push_back({{UsbAltSetting{1, 0xFF, 0xFF, 0, {{0x85, 3}, {0x81, 2}, {0x02, 2}}}}});
  return std::make_shared<FakeDevice>(1, address, UsbDeviceDescriptor{kAoaVendorId, product, 0, 0},
                                      std::vector<UsbConfigInfo>{config});
}

}  // namespace korvanet::cable::testing
