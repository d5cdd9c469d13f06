// The device broadcast: messages for device connections, each built once as an immutable envelope
// that carries its audience, so a session decides delivery without parsing the text.
//
// A message addressed to one device ("targetToken", not "desktopOnly") goes to that device's own
// bounded queue and never takes a place in the shared ring: a device that floods itself with
// replies can fall behind (and be cut off) alone. A session reads the shared ring and its device's
// queue merged in send order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "common/broadcast.hpp"
#include "protocol/pointer_route.hpp"

namespace korvanet::server {

inline constexpr std::size_t kDeviceBroadcastCapacity = 128;
inline constexpr std::size_t kDeviceQueueCapacity = 128;

struct Envelope {
  std::string text;
  std::uint64_t seq = 0;                    // send order over the shared ring and every device queue
  std::optional<std::string> target_token;  // the one addressee; never set together with desktop_only
  bool desktop_only = false;                // for devices of the "desktop" platform, whatever the address
  bool clipboard_update = false;            // type "clipboard.update"
  bool state_patch = false;                 // type "state.patch" (an object)
  bool patch_only_live_parts = false;       // its "state" has only "music", "lyrics", "system"
  bool patch_empty = true;                  // its "state" is missing, not an object, empty or only "system"
  std::optional<PointerRouteKey> pointer_route;
};
using EnvelopePtr = std::shared_ptr<const Envelope>;

// Reads the audience from a message (any JSON value) and dumps it compactly as the text.
Envelope make_envelope(const nlohmann::json& message);
// Same from a text; a text that is not a JSON object carries no audience.
Envelope make_envelope(std::string text);

// One session's view: the shared ring and its device's queue, merged in send order.
class DeviceReceiver {
 public:
  DeviceReceiver(BroadcastReceiver<EnvelopePtr> shared, BroadcastReceiver<EnvelopePtr> own)
      : shared_(std::move(shared)), own_(std::move(own)) {}

  // lagged when either source lost items; closed once the broadcast is gone and both are read.
  Received<EnvelopePtr> try_recv();
  // Whether try_recv may give something other than empty; takes no lock.
  bool has_news() const { return shared_head_ || own_head_ || shared_.has_news() || own_.has_news(); }
  void set_waker(std::function<void()> waker);

 private:
  BroadcastReceiver<EnvelopePtr> shared_;
  BroadcastReceiver<EnvelopePtr> own_;
  EnvelopePtr shared_head_;
  EnvelopePtr own_head_;
  bool shared_closed_ = false;
  bool own_closed_ = false;
};

// A handle; copies share one channel, which closes when the last handle is gone.
class DeviceBroadcast {
 public:
  explicit DeviceBroadcast(std::size_t capacity = kDeviceBroadcastCapacity,
                           std::size_t device_capacity = kDeviceQueueCapacity);

  // How many receivers the message reached (observers included); 0 means it was dropped.
  std::size_t send(const nlohmann::json& message) const { return send(make_envelope(message)); }
  std::size_t send(std::string text) const { return send(make_envelope(std::move(text))); }
  std::size_t send(const char* text) const { return send(make_envelope(std::string(text))); }
  std::size_t send(Envelope envelope) const;

  // What a session of the device with `token` gets: every message from now on for all devices or
  // for this one.
  DeviceReceiver subscribe_device(const std::string& token) const;
  // Every message's text from now on, whatever its audience: for observers and tests.
  BroadcastReceiver<std::string> subscribe() const;

 private:
  struct Hub {
    Hub(std::size_t capacity, std::size_t device_capacity)
        : shared(capacity), device_capacity(device_capacity), observers(capacity) {}
    std::mutex mutex;  // orders sends: stamps the sequence and pushes under it
    std::uint64_t next_seq = 0;
    BroadcastSender<EnvelopePtr> shared;
    const std::size_t device_capacity;
    std::unordered_map<std::string, BroadcastSender<EnvelopePtr>> devices;  // by token, while subscribed
    BroadcastSender<std::string> observers;
  };
  std::shared_ptr<Hub> hub_;
};

}  // namespace korvanet::server
