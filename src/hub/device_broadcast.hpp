// The device broadcast: messages for device connections, each built once as an immutable envelope
// that carries its audience, so a session decides delivery without parsing the text.
//
// A message addressed to one device ("targetToken", not "desktopOnly") goes to that device's own
// bounded queue and never takes a place in the shared ring: a device that floods itself with
// replies can fall behind (and be cut off) alone. A session reads the shared ring and its device's
// queue merged in send order. A session's queue holds only what it has not read, within a number
// of messages and of bytes, and goes with the session.
//
// A devices patch ("state.patch" whose "state" holds only "devices", for every device) carries the
// whole list, so a session skips one that a newer devices patch already follows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "common/broadcast.hpp"
#include "protocol/pointer_route.hpp"

namespace korvanet::server {

inline constexpr std::size_t kDeviceBroadcastCapacity = 128;
inline constexpr std::size_t kDeviceQueueCapacity = 128;
// Bytes of unread messages one session's device queue holds: four messages of the largest size a
// device may send. Beyond it the oldest are dropped and the session is told it fell behind; a
// single message above the bound is still kept, alone.
inline constexpr std::size_t kDeviceQueueBytes = 16 * 1024 * 1024;

struct Envelope {
  std::string text;
  std::uint64_t seq = 0;                    // send order over the shared ring and every device queue
  std::optional<std::string> target_token;  // the one addressee; never set together with desktop_only
  bool desktop_only = false;                // for devices of the "desktop" platform, whatever the address
  bool clipboard_update = false;            // type "clipboard.update"
  bool state_patch = false;                 // type "state.patch" (an object)
  bool patch_only_live_parts = false;       // its "state" has only "music", "lyrics", "system"
  bool patch_empty = true;                  // its "state" is missing, not an object, empty or only "system"
  bool devices_patch = false;               // a patch of "devices" alone, for all devices
  std::optional<PointerRouteKey> pointer_route;
};
using EnvelopePtr = std::shared_ptr<const Envelope>;

// Reads the audience from a message (any JSON value) and dumps it compactly as the text.
Envelope make_envelope(const nlohmann::json& message);
// Same from a text; a text that is not a JSON object carries no audience.
Envelope make_envelope(std::string text);

namespace detail {
struct DeviceHub;
struct DeviceQueue;
struct DevicePatchMark;
}  // namespace detail

// One session's view: the shared ring and its device's queue, merged in send order. Moving it
// keeps the queue; destroying it frees the queue and what it holds.
class DeviceReceiver {
 public:
  DeviceReceiver(DeviceReceiver&&) noexcept;
  DeviceReceiver& operator=(DeviceReceiver&&) noexcept;
  DeviceReceiver(const DeviceReceiver&) = delete;
  DeviceReceiver& operator=(const DeviceReceiver&) = delete;
  ~DeviceReceiver();

  // lagged when either source lost items; closed once the broadcast is gone and both are read.
  Received<EnvelopePtr> try_recv();
  // Whether try_recv may give something other than empty; takes no lock.
  bool has_news() const;
  void set_waker(std::function<void()> waker);

 private:
  friend class DeviceBroadcast;
  DeviceReceiver(BroadcastReceiver<EnvelopePtr> shared, std::shared_ptr<detail::DeviceQueue> own,
                 std::weak_ptr<detail::DeviceHub> hub, std::shared_ptr<const detail::DevicePatchMark> mark,
                 std::string token);
  void leave();
  Received<EnvelopePtr> next();

  BroadcastReceiver<EnvelopePtr> shared_;
  std::shared_ptr<detail::DeviceQueue> own_;
  std::weak_ptr<detail::DeviceHub> hub_;
  std::shared_ptr<const detail::DevicePatchMark> mark_;
  std::string token_;
  EnvelopePtr shared_head_;
  EnvelopePtr own_head_;
  bool shared_closed_ = false;
  bool own_closed_ = false;
};

// A handle; copies share one channel, which closes when the last handle is gone.
class DeviceBroadcast {
 public:
  explicit DeviceBroadcast(std::size_t capacity = kDeviceBroadcastCapacity,
                           std::size_t device_capacity = kDeviceQueueCapacity,
                           std::size_t device_bytes = kDeviceQueueBytes);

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

  // How many devices have a queue (a session listening); for tests and benches.
  std::size_t device_queue_count() const;

 private:
  std::shared_ptr<detail::DeviceHub> hub_;
};

}  // namespace korvanet::server
