// The Android cable path over the Android Open Accessory protocol: a watcher thread
// ("Korvanet-Android-USB") finds phones on the USB bus, asks each to re-enumerate as an accessory
// with the desktop's identity strings, and gives every accessory a transport: a reader thread
// that cuts the bulk IN stream into frames, a writer thread ("Korvanet-Android-USB-Writer") that
// writes queued frames to the bulk OUT endpoint in 16 KiB chunks within the frame's deadline, and
// one cable session task on the shared runtime. While a device asks for a USB second screen (a
// 90 s window), the watcher scans every pass and switches phones even while the trackpad is in use.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/any_io_executor.hpp>

#include "cable/channel.hpp"
#include "cable/session.hpp"
#include "cable/usb_device.hpp"
#include "common/guarded.hpp"
#include "hub/companion_state.hpp"
#include "hub/subsystems.hpp"
#include "platform/worker_thread.hpp"

namespace korvanet::cable {

using SteadyTime = std::chrono::steady_clock::time_point;

inline constexpr std::uint16_t kAoaVendorId = 0x18D1;
inline constexpr std::uint16_t kAppleVendorId = 0x05AC;
inline constexpr std::uint8_t kAoaGetProtocol = 51;
inline constexpr std::uint8_t kAoaSendString = 52;
inline constexpr std::uint8_t kAoaStart = 53;
inline constexpr unsigned kAoaControlTimeoutMs = 1000;
inline constexpr std::size_t kAndroidReadSize = 65536;
inline constexpr unsigned kAndroidReadTimeoutMs = 20;
inline constexpr std::size_t kAndroidWriteChunk = 16384;
inline constexpr std::chrono::seconds kAndroidWatchCadence{2};
inline constexpr std::chrono::seconds kAndroidForcedRescan{30};
inline constexpr std::chrono::seconds kAccessoryRequestSpacing{15};
inline constexpr std::chrono::seconds kAccessoryRequestWindow{90};
inline constexpr std::chrono::milliseconds kAccessoryClaimPause{500};
inline constexpr std::size_t kOneShotMostDevices = 4;
inline constexpr int kOneShotPolls = 40;
inline constexpr std::chrono::milliseconds kOneShotPollPause{200};

// The identity strings by index: manufacturer, model, description, version, URI, serial.
std::array<std::string, 6> aoa_identity_strings(std::string_view uri);

// Where the watcher and the transports read the time and wait; tests give a clock of their own.
class AndroidClock {
 public:
  virtual ~AndroidClock() = default;
  virtual SteadyTime now() = 0;
  // Waits `wait`; returns at once once the clock is interrupted.
  virtual void sleep_for(std::chrono::milliseconds wait) = 0;
  virtual void interrupt() {}
};
std::shared_ptr<AndroidClock> system_android_clock();

struct AndroidTransportOptions {
  std::shared_ptr<UsbBackend> usb;      // libusb_backend() when null
  std::shared_ptr<AndroidClock> clock;  // system_android_clock() when null
  // The live second-screen sessions; none until that subsystem provides its count.
  std::function<std::size_t()> second_screen_session_count = [] { return std::size_t{0}; };
  std::string accessory_uri;  // the maker's Android page when empty
  CableSessionOptions session;
};

// The device key: "{bus}:{address}".
std::string usb_device_key(const UsbDevice& device);
// Vendor 0x18D1 with product 0x2D00, 0x2D01, 0x2D04 or 0x2D05.
bool is_android_accessory(const UsbDeviceDescriptor& descriptor);
// A phone worth asking: not Apple, not a hub, with an interface of class 0xFF/0x40 or 0x42/1 or of
// class 6 in any readable configuration.
bool is_accessory_candidate(UsbDevice& device, const UsbDeviceDescriptor& descriptor);

// Cuts frames out of the bulk IN stream and hands each payload to the session, waiting for room.
// A frame above the session's limit is skipped as it arrives, or waits at its length until the
// session has answered the hello (see channel.hpp).
class AndroidFrameReassembler {
 public:
  enum class Outcome { more, invalid, session_gone };
  Outcome feed(std::span<const std::uint8_t> data, PayloadSender& inbound, const std::atomic<bool>& stopping);

 private:
  std::vector<std::uint8_t> buffer_;
  std::size_t skipping_ = 0;
};

// The accessory handshake: GET_PROTOCOL, the six identity strings, START. A phone without the
// protocol (a reply of 0, or not 2 bytes) is left alone and counts as success.
Status start_accessory_mode(UsbDevice& device, std::string_view uri);

// The one-shot request of the setup modes: at most 4 phones asked, then up to 40 looks 200 ms apart
// for an accessory. Reports nothing.
void request_accessory_mode_on_connected_devices(UsbBackend& usb, AndroidClock& clock, std::string_view uri);
// The same through libusb with the real clock and the maker's page (the setup modes' call).
void request_accessory_mode_on_connected_devices();

// The second-screen request window, under "Android AOA request lock".
void request_android_accessory_for_second_screen(const server::AppState& state,
                                                 SteadyTime now = std::chrono::steady_clock::now());
bool android_accessory_request_pending(const server::AppState& state,
                                       SteadyTime now = std::chrono::steady_clock::now());

// The device keys that have a running accessory thread ("AOA device lock").
using ActiveAccessories = std::shared_ptr<Guarded<std::set<std::string>>>;

// The writer of one accessory: frames from the outbound channel through the send queue, each
// written whole within 2 s + its length at 2 MiB/s, in chunks of at most 16 KiB. Ends with success
// once the channel is closed and drained (or `stopping` is set).
Status android_usb_writer_thread(UsbDeviceHandle& handle, std::uint8_t out_endpoint, PayloadReceiver outbound,
                                 AndroidClock& clock, const std::atomic<bool>* stopping = nullptr);

// One accessory's transport: opens it, claims its vendor interface, runs the session, the writer
// and the reader loop until one ends; the error text, if any, of that end.
Status run_android_cable_transport(UsbDevice& device, const server::AppState& state,
                                   const boost::asio::any_io_executor& runtime, const AndroidTransportOptions& options,
                                   const std::atomic<bool>& stopping);

// The watcher: its state and one pass at a time, so tests can drive it pass by pass.
class AndroidWatcher {
 public:
  AndroidWatcher(server::AppState state, boost::asio::any_io_executor runtime, AndroidTransportOptions options);
  AndroidWatcher(const AndroidWatcher&) = delete;
  AndroidWatcher& operator=(const AndroidWatcher&) = delete;
  // Stops the accessory threads and waits for them.
  ~AndroidWatcher();

  // One pass, its wait included; false once the watcher must end (an accessory thread could not be
  // started: the reason is logged and recorded).
  bool pass();
  // Passes until `stopping` is set or a pass says to end.
  void run(const std::atomic<bool>& stopping);

  const ActiveAccessories& active() const { return active_; }
  bool hotplug_registered() const { return hotplug_ != nullptr; }

 private:
  void scan(bool forced);
  void start_accessory(const std::string& key, std::shared_ptr<UsbDevice> device);
  void reap_finished();

  struct AccessoryThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  server::AppState state_;
  boost::asio::any_io_executor runtime_;
  AndroidTransportOptions options_;
  ActiveAccessories active_;
  std::map<std::string, SteadyTime> request_times_;
  std::shared_ptr<std::atomic<bool>> hotplug_flag_ = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<UsbHotplugRegistration> hotplug_;
  std::optional<SteadyTime> last_scan_;
  std::atomic<bool> stopping_{false};
  const std::atomic<bool>* external_stop_ = nullptr;
  std::list<AccessoryThread> accessories_;
  bool must_end_ = false;
};

// Registers the hot-plug callback that sets `flag`; none (after "[korvanet-usb] Android USB hotplug
// unavailable: {error}") when it cannot.
std::unique_ptr<UsbHotplugRegistration> register_android_hotplug(UsbBackend& usb,
                                                                 std::shared_ptr<std::atomic<bool>> flag);

// The thread "Korvanet-Android-USB": started once, stopped and joined by the process's main path.
class AndroidUsbThread final : public server::OwnedWorker {
 public:
  Status start(server::AppState state, boost::asio::any_io_executor runtime, AndroidTransportOptions options = {});
  void stop() override;
  void join() override;
  ~AndroidUsbThread() override;

 private:
  std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<AndroidClock> clock_;
  platform::WorkerThread thread_;
};

}  // namespace korvanet::cable
