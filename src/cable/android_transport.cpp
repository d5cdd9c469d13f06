#include "cable/android_transport.hpp"

#include <cstdio>
#include <cstring>
#include <future>

#include <boost/asio/co_spawn.hpp>

#include "cable/frame.hpp"
#include "cable/status.hpp"
#include "common/diagnostics.hpp"
#include "hub/trackpad_activity.hpp"
#include "platform/named_thread.hpp"

#ifndef KORVANET_MAKER_SITE
#define KORVANET_MAKER_SITE "https://korvanet.app"
#endif

namespace korvanet::cable {

namespace asio = boost::asio;
using server::AppState;
using std::chrono::milliseconds;

namespace {

constexpr std::uint8_t kRequestIn = 0xC0;
constexpr std::uint8_t kRequestOut = 0x40;
constexpr int kHotplugSlices = 8;
// How often the end of a transport looks again for its session's end while not stopping.
constexpr milliseconds kSessionEndPoll{20};

std::string hex_byte(std::uint8_t value) {
  char text[3];
  std::snprintf(text, sizeof text, "%02x", static_cast<unsigned>(value));
  return text;
}

bool is_bulk(const UsbEndpointInfo& endpoint) { return (endpoint.attributes & 3) == 2; }
bool is_in(const UsbEndpointInfo& endpoint) { return (endpoint.address & 0x80) != 0; }

bool marks_candidate(const UsbAltSetting& alt) {
  if (alt.interface_class == 6) return true;
  return alt.interface_class == 0xFF && (alt.interface_subclass == 0x40 || alt.interface_subclass == 0x42) &&
         alt.interface_protocol == 1;
}

class SystemClock final : public AndroidClock {
 public:
  SteadyTime now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(milliseconds wait) override {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, wait, [this] { return interrupted_; });
  }
  void interrupt() override {
    {
      std::lock_guard lock(mutex_);
      interrupted_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool interrupted_ = false;
};

std::string default_uri() { return std::string(KORVANET_MAKER_SITE) + "/android"; }

const std::string& uri_of(const AndroidTransportOptions& options) {
  static const std::string fallback = default_uri();
  return options.accessory_uri.empty() ? fallback : options.accessory_uri;
}

// The claimed accessory interface of an opened device.
struct AccessoryInterface {
  std::uint8_t number = 0;
  std::uint8_t in = 0;
  std::uint8_t out = 0;
};

Result<AccessoryInterface> find_accessory_interface(UsbDevice& device, const UsbDeviceDescriptor& descriptor) {
  for (std::uint8_t c = 0; c < descriptor.configurations; ++c) {
    auto config = device.config_descriptor(c);
    if (!config) return fail(usb_error_text(config.error()));
    for (const auto& interface : config->interfaces) {
      if (interface.alt_settings.empty()) break;
      for (const auto& alt : interface.alt_settings) {
        if (alt.interface_class != 0xFF || alt.interface_subclass != 0xFF || alt.interface_protocol != 0) continue;
        std::optional<std::uint8_t> in;
        std::optional<std::uint8_t> out;
        for (const auto& endpoint : alt.endpoints) {
          if (!is_bulk(endpoint)) continue;
          if (is_in(endpoint) && !in) in = endpoint.address;
          if (!is_in(endpoint) && !out) out = endpoint.address;
          if (in && out) return AccessoryInterface{alt.interface_number, *in, *out};
        }
      }
    }
  }
  return fail("AOA interface unavailable");
}

// One frame, written whole before its deadline.
Status write_android_frame(UsbDeviceHandle& handle, std::uint8_t endpoint, const Payload& payload,
                           AndroidClock& clock) {
  std::vector<std::uint8_t> frame(kUsbFrameHeaderSize + payload.size());
  const auto length = static_cast<std::uint32_t>(payload.size());
  frame[0] = static_cast<std::uint8_t>(length >> 24);
  frame[1] = static_cast<std::uint8_t>(length >> 16);
  frame[2] = static_cast<std::uint8_t>(length >> 8);
  frame[3] = static_cast<std::uint8_t>(length);
  if (!payload.empty()) std::memcpy(frame.data() + kUsbFrameHeaderSize, payload.data(), payload.size());
  const auto deadline = clock.now() + usb_write_deadline(payload.size());
  const auto failed = [&](int code) {
    return fail("writing " + std::to_string(payload.size()) + "-byte Android USB frame to endpoint 0x" +
                hex_byte(endpoint) + " failed: " + usb_error_text(code));
  };
  for (std::size_t written = 0; written < frame.size();) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - clock.now());
    // libusb takes a time-out of 0 as no limit.
    if (left.count() < 1) return failed(kUsbErrorTimeout);
    const std::size_t chunk = std::min(kAndroidWriteChunk, frame.size() - written);
    const auto moved =
        handle.bulk_transfer(endpoint, std::span(frame.data() + written, chunk), static_cast<unsigned>(left.count()));
    if (moved.transferred > 0 &&
        (moved.code == 0 || moved.code == kUsbErrorTimeout || moved.code == kUsbErrorInterrupted)) {
      written += std::min(moved.transferred, chunk);
      continue;
    }
    if (moved.code != 0) return failed(moved.code);
    return failed(kUsbErrorIo);  // nothing moved and no error
  }
  return {};
}

}  // namespace

AndroidFrameReassembler::Outcome AndroidFrameReassembler::feed(std::span<const std::uint8_t> data,
                                                               PayloadSender& inbound,
                                                               const std::atomic<bool>& stopping) {
  while (!data.empty() && skipping_ > 0) {
    const std::size_t n = std::min<std::size_t>(skipping_, data.size());
    skipping_ -= n;
    data = data.subspan(n);
  }
  buffer_.insert(buffer_.end(), data.begin(), data.end());
  std::size_t start = 0;
  Outcome outcome = Outcome::more;
  while (buffer_.size() - start >= kUsbFrameHeaderSize) {
    const std::uint8_t* p = buffer_.data() + start;
    const std::uint32_t length =
        (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
    if (length == 0 || length > kMaxUsbFrameLength) {
      outcome = Outcome::invalid;
      break;
    }
    const std::size_t buffered = buffer_.size() - start - kUsbFrameHeaderSize;
    const auto admission = inbound.admit_blocking(length, &stopping);
    if (admission == FrameAdmission::closed) {
      outcome = Outcome::session_gone;
      break;
    }
    if (admission == FrameAdmission::skip) {
      const std::size_t dropped = std::min<std::size_t>(buffered, length);
      skipping_ = length - dropped;
      start += kUsbFrameHeaderSize + dropped;
      continue;
    }
    if (buffered < length) break;
    const auto first = buffer_.begin() + static_cast<std::ptrdiff_t>(start + kUsbFrameHeaderSize);
    Payload payload(first, first + length);
    start += kUsbFrameHeaderSize + length;
    if (!inbound.send_blocking(std::move(payload), &stopping)) {
      outcome = Outcome::session_gone;
      break;
    }
  }
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start));
  return outcome;
}

std::array<std::string, 6> aoa_identity_strings(std::string_view uri) {
  return {"QOLT", "Korvanet", "Korvanet direct USB control", "1.0", std::string(uri), "korvanet-desktop"};
}

std::shared_ptr<AndroidClock> system_android_clock() { return std::make_shared<SystemClock>(); }

std::string usb_device_key(const UsbDevice& device) {
  return std::to_string(device.bus_number()) + ":" + std::to_string(device.address());
}

bool is_android_accessory(const UsbDeviceDescriptor& descriptor) {
  return descriptor.vendor_id == kAoaVendorId && (descriptor.product_id & 0xFFFA) == 0x2D00;
}

bool is_accessory_candidate(UsbDevice& device, const UsbDeviceDescriptor& descriptor) {
  if (descriptor.vendor_id == kAppleVendorId || descriptor.device_class == 9 || descriptor.configurations == 0) {
    return false;
  }
  for (std::uint8_t c = 0; c < descriptor.configurations; ++c) {
    auto config = device.config_descriptor(c);
    if (!config) continue;
    for (const auto& interface : config->interfaces) {
      if (interface.alt_settings.empty()) break;
      for (const auto& alt : interface.alt_settings) {
        if (marks_candidate(alt)) return true;
      }
    }
  }
  return false;
}

Status start_accessory_mode(UsbDevice& device, std::string_view uri) {
  auto opened = device.open();
  if (!opened) return fail(usb_error_text(opened.error()));
  auto& handle = **opened;  // closed when `opened` goes, on every path
  std::array<std::uint8_t, 2> version{};
  const auto protocol = handle.control_transfer(kRequestIn, kAoaGetProtocol, 0, 0, version, kAoaControlTimeoutMs);
  if (protocol.code != 0) return fail("reading AOA protocol failed: " + usb_error_text(protocol.code));
  if (protocol.transferred != 2 || (version[0] | (version[1] << 8)) == 0) return {};
  const auto strings = aoa_identity_strings(uri);
  for (std::uint16_t index = 0; index < strings.size(); ++index) {
    std::vector<std::uint8_t> data(strings[index].begin(), strings[index].end());
    data.push_back(0);
    const auto sent = handle.control_transfer(kRequestOut, kAoaSendString, 0, index, data, kAoaControlTimeoutMs);
    if (sent.code != 0) {
      return fail("sending AOA identity field " + std::to_string(index) + " failed: " + usb_error_text(sent.code));
    }
  }
  const auto started = handle.control_transfer(kRequestOut, kAoaStart, 0, 0, {}, kAoaControlTimeoutMs);
  if (started.code != 0) return fail("starting AOA accessory mode failed: " + usb_error_text(started.code));
  log_line("[korvanet-usb] Android accessory-mode request sent");
  return {};
}

void request_accessory_mode_on_connected_devices(UsbBackend& usb, AndroidClock& clock, std::string_view uri) {
  auto devices = usb.list_devices();
  if (!devices) return;
  std::size_t asked = 0;
  bool any_sent = false;
  for (const auto& device : *devices) {
    auto descriptor = device->device_descriptor();
    if (!descriptor || is_android_accessory(*descriptor) || !is_accessory_candidate(*device, *descriptor)) continue;
    if (asked == kOneShotMostDevices) break;
    ++asked;
    if (start_accessory_mode(*device, uri)) any_sent = true;
  }
  if (!any_sent) return;
  for (int poll = 0; poll < kOneShotPolls; ++poll) {
    clock.sleep_for(kOneShotPollPause);
    auto again = usb.list_devices();
    if (!again) continue;
    for (const auto& device : *again) {
      auto descriptor = device->device_descriptor();
      if (descriptor && is_android_accessory(*descriptor)) return;
    }
  }
}

void request_accessory_mode_on_connected_devices() {
  const auto usb = libusb_backend();
  if (!usb) return;
  const auto clock = system_android_clock();
  request_accessory_mode_on_connected_devices(*usb, *clock, default_uri());
}

void request_android_accessory_for_second_screen(const AppState& state, SteadyTime now) {
  auto set = state.android_accessory_request->with(
      [&](std::optional<SteadyTime>& deadline) { deadline = now + kAccessoryRequestWindow; });
  if (!set) {
    log_line(set.error());
    return;
  }
  log_line("[korvanet-usb] Second Screen requested Android accessory mode");
}

bool android_accessory_request_pending(const AppState& state, SteadyTime now) {
  auto pending = state.android_accessory_request->with([&](std::optional<SteadyTime>& deadline) {
    if (!deadline) return false;
    if (now < *deadline) return true;
    deadline.reset();
    return false;
  });
  if (!pending) {
    log_line(pending.error());
    return false;
  }
  return *pending;
}

Status android_usb_writer_thread(UsbDeviceHandle& handle, std::uint8_t out_endpoint, PayloadReceiver outbound,
                                 AndroidClock& clock, const std::atomic<bool>* stopping) {
  UsbSendQueue queue;
  for (;;) {
    auto first = outbound.recv_blocking(stopping);
    if (!first) return {};
    enqueue_usb_frame(queue, std::move(*first));
    enqueue_waiting_usb_frames(outbound, queue);
    while (!queue.empty()) {
      Payload payload = std::move(queue.front());
      queue.pop_front();
      if (!writable_usb_payload(payload)) {
        enqueue_waiting_usb_frames(outbound, queue);
        continue;
      }
      if (auto written = write_android_frame(handle, out_endpoint, payload, clock); !written) return written;
      enqueue_waiting_usb_frames(outbound, queue);
    }
  }
}

Status run_android_cable_transport(UsbDevice& device, const AppState& state, const asio::any_io_executor& runtime,
                                   const AndroidTransportOptions& options, const std::atomic<bool>& stopping) {
  auto opened = device.open();
  if (!opened) return fail(usb_error_text(opened.error()));
  std::shared_ptr<UsbDeviceHandle> handle = std::move(*opened);
  auto descriptor = device.device_descriptor();
  if (!descriptor) return fail(usb_error_text(descriptor.error()));
  auto found = find_accessory_interface(device, *descriptor);
  if (!found) return fail(found.error());
  const AccessoryInterface accessory = *found;
  if (handle->kernel_driver_active(accessory.number) == 1) (void)handle->detach_kernel_driver(accessory.number);
  if (const int claimed = handle->claim_interface(accessory.number); claimed != 0) {
    return fail("claiming AOA interface " + std::to_string(accessory.number) + " failed: " + usb_error_text(claimed));
  }
  log_line("[korvanet-usb] Android cable transport opened: interface=" + std::to_string(accessory.number) + " in=0x" +
           hex_byte(accessory.in) + " out=0x" + hex_byte(accessory.out));
  AndroidClock& clock = *options.clock;
  clock.sleep_for(kAccessoryClaimPause);

  auto channels = make_cable_channels(kAndroidOutboundCapacity);
  // The transport returns only after its session has ended, so the session's own status updates
  // (opened, closed) never land after the transport's error and hide it.
  auto session_over = std::make_shared<std::promise<void>>();
  auto session_end = session_over->get_future();
  asio::co_spawn(runtime,
                 run_cable_session(server::clone_app_state(state), std::move(channels.inbound_receiver),
                                   std::move(channels.outbound_sender), "android", options.session),
                 [session_over](const std::exception_ptr&) { session_over->set_value(); });
  const auto await_session = [&] {
    while (!stopping.load() && session_end.wait_for(kSessionEndPoll) != std::future_status::ready) {
    }
  };

  struct WriterEnd {
    std::atomic<bool> finished{false};
    bool panicked = false;
    Status result;
  };
  auto writer_end = std::make_shared<WriterEnd>();
  auto writer = platform::spawn_named_thread(
      "Korvanet-Android-USB-Writer", [handle, out = accessory.out, outbound = std::move(channels.outbound_receiver),
                                      &clock, &stopping, writer_end]() mutable {
        try {
          writer_end->result = android_usb_writer_thread(*handle, out, std::move(outbound), clock, &stopping);
        } catch (...) {
          writer_end->panicked = true;
        }
        writer_end->finished.store(true);
      });
  PayloadSender inbound = std::move(channels.inbound_sender);
  if (!writer) {
    inbound = PayloadSender(nullptr);  // the session sees the end of input
    await_session();
    (void)handle->release_interface(accessory.number);
    return fail(writer.error());
  }

  // The reader loop.
  std::optional<std::string> read_error;
  std::vector<std::uint8_t> buffer(kAndroidReadSize, 0);
  AndroidFrameReassembler frames;
  while (!writer_end->finished.load() && !stopping.load()) {
    const auto read = handle->bulk_transfer(accessory.in, buffer, kAndroidReadTimeoutMs);
    const bool data =
        read.transferred > 0 && (read.code == 0 || read.code == kUsbErrorTimeout || read.code == kUsbErrorInterrupted);
    if (!data) {
      if (read.code == 0 || read.code == kUsbErrorTimeout) continue;
      read_error =
          "reading Android USB input endpoint 0x" + hex_byte(accessory.in) + " failed: " + usb_error_text(read.code);
      break;
    }
    const auto outcome = frames.feed(
        std::span<const std::uint8_t>(buffer.data(), std::min(read.transferred, buffer.size())), inbound, stopping);
    if (outcome == AndroidFrameReassembler::Outcome::invalid) {
      read_error = "invalid Android USB frame length";
      break;
    }
    if (outcome == AndroidFrameReassembler::Outcome::session_gone) {
      if (!stopping.load()) read_error = "Android cable session stopped";
      break;
    }
  }

  // The end: the session sees the end of input, the writer follows it.
  inbound = PayloadSender(nullptr);
  writer->join();
  await_session();
  (void)handle->release_interface(accessory.number);
  if (writer_end->panicked) return fail("Android USB writer panicked");
  if (read_error) return fail(*read_error);
  return writer_end->result;
}

std::unique_ptr<UsbHotplugRegistration> register_android_hotplug(UsbBackend& usb,
                                                                 std::shared_ptr<std::atomic<bool>> flag) {
  auto registered = usb.register_hotplug([flag] { flag->store(true); });
  if (!registered) {
    log_line("[korvanet-usb] Android USB hotplug unavailable: " + usb_error_text(registered.error()));
    return nullptr;
  }
  return std::move(*registered);
}

AndroidWatcher::AndroidWatcher(AppState state, asio::any_io_executor runtime, AndroidTransportOptions options)
    : state_(std::move(state)),
      runtime_(std::move(runtime)),
      options_(std::move(options)),
      active_(std::make_shared<Guarded<std::set<std::string>>>("AOA device")) {
  if (!options_.clock) options_.clock = system_android_clock();
  if (!options_.usb) options_.usb = libusb_backend();
  if (options_.usb && options_.usb->has_hotplug()) hotplug_ = register_android_hotplug(*options_.usb, hotplug_flag_);
}

AndroidWatcher::~AndroidWatcher() {
  stopping_.store(true);
  for (auto& accessory : accessories_) {
    if (accessory.thread.joinable()) accessory.thread.join();
  }
}

void AndroidWatcher::reap_finished() {
  for (auto it = accessories_.begin(); it != accessories_.end();) {
    if (it->done->load()) {
      if (it->thread.joinable()) it->thread.join();
      it = accessories_.erase(it);
    } else {
      ++it;
    }
  }
}

bool AndroidWatcher::pass() {
  reap_finished();
  AndroidClock& clock = *options_.clock;
  const auto now = clock.now();
  const bool pending = android_accessory_request_pending(state_, now);
  const auto active_count = active_->with([](std::set<std::string>& set) { return set.size(); });
  const bool no_active = !active_count || *active_count == 0;
  const std::size_t sessions = options_.second_screen_session_count ? options_.second_screen_session_count() : 0;
  const bool hotplug = hotplug_flag_->exchange(false);
  const bool forced = pending || !last_scan_ || now - *last_scan_ >= kAndroidForcedRescan || hotplug;
  if (no_active || sessions == 0 || forced) scan(forced);
  if (must_end_) return false;
  if (hotplug_) {
    // In slices, so that an event or a stop ends the wait early.
    for (int slice = 0; slice < kHotplugSlices; ++slice) {
      if (const int code =
              hotplug_->handle_events(std::chrono::duration_cast<milliseconds>(kAndroidWatchCadence) / kHotplugSlices);
          code < 0) {
        log_line("[korvanet-usb] Android USB hotplug event error: " + usb_error_text(code));
        clock.sleep_for(kAndroidWatchCadence);
        break;
      }
      if (hotplug_flag_->load() || (external_stop_ && external_stop_->load())) break;
    }
  } else {
    clock.sleep_for(kAndroidWatchCadence);
  }
  return true;
}

void AndroidWatcher::run(const std::atomic<bool>& stopping) {
  external_stop_ = &stopping;
  while (!stopping.load()) {
    if (!pass()) return;
  }
}

void AndroidWatcher::scan(bool forced) {
  AndroidClock& clock = *options_.clock;
  const auto now = clock.now();
  last_scan_ = now;
  auto busy = server::trackpad_recently_active(state_, now);
  if (!busy) log_line(busy.error());
  std::expected<UsbDeviceList, int> devices = std::unexpected(kUsbErrorIo);  // libusb did not initialise
  if (options_.usb) devices = options_.usb->list_devices();
  const auto board = usb_status_board_of(state_);
  if (!devices) {
    board->set_android_last_error("USB device enumeration unavailable");
    return;
  }
  const bool allow_switch = !(busy && *busy) || forced;
  for (auto& device : *devices) {
    auto descriptor = device->device_descriptor();
    if (!descriptor) continue;
    const std::string key = usb_device_key(*device);
    if (is_android_accessory(*descriptor)) {
      request_times_.erase(key);
      auto inserted = active_->with([&](std::set<std::string>& set) { return set.insert(key).second; });
      if (!inserted) {
        log_line(inserted.error());
        continue;
      }
      if (*inserted) {
        start_accessory(key, device);
        if (must_end_) return;
      }
      continue;
    }
    if (!allow_switch || !is_accessory_candidate(*device, *descriptor)) continue;
    if (auto it = request_times_.find(key); it != request_times_.end() && now - it->second < kAccessoryRequestSpacing) {
      continue;
    }
    request_times_[key] = now;
    if (auto started = start_accessory_mode(*device, uri_of(options_)); !started) {
      log_line("[korvanet-usb] Android accessory-mode request failed: " + started.error());
      board->set_android_last_error(started.error());
    }
  }
}

void AndroidWatcher::start_accessory(const std::string& key, std::shared_ptr<UsbDevice> device) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread thread([this, key, device = std::move(device), done, state = server::clone_app_state(state_)] {
      auto ended = run_android_cable_transport(*device, state, runtime_, options_, stopping_);
      if (!ended) {
        log_line("[korvanet-usb] Android " + key + ": " + ended.error());
        usb_status_board_of(state)->set_android_last_error(ended.error());
      }
      auto removed = active_->with([&](std::set<std::string>& set) { set.erase(key); });
      if (!removed) log_line(removed.error());
      done->store(true);
    });
    accessories_.push_back({std::move(thread), std::move(done)});
  } catch (const std::system_error& e) {
    // The watcher ends here; the reason stays visible in the log and the cable status.
    const std::string reason =
        std::string("Android USB watcher stopped: could not start an accessory thread: ") + e.what();
    log_line("[korvanet-usb] " + reason);
    usb_status_board_of(state_)->set_android_last_error(reason);
    (void)active_->with([&](std::set<std::string>& set) { set.erase(key); });
    must_end_ = true;
  }
}

Status AndroidUsbThread::start(AppState state, asio::any_io_executor runtime, AndroidTransportOptions options) {
  if (!options.clock) options.clock = system_android_clock();
  clock_ = options.clock;
  auto stopping = stopping_;
  auto started = thread_.start(
      "Korvanet-Android-USB",
      [state = std::move(state), runtime = std::move(runtime), options = std::move(options), stopping]() mutable {
        AndroidWatcher watcher(std::move(state), std::move(runtime), std::move(options));
        watcher.run(*stopping);
      },
      [stopping, clock = clock_] {
        stopping->store(true);
        clock->interrupt();
      });
  return started;
}

void AndroidUsbThread::stop() { thread_.stop(); }

void AndroidUsbThread::join() { thread_.join(); }

AndroidUsbThread::~AndroidUsbThread() {
  stop();
  join();
}

}  // namespace korvanet::cable
