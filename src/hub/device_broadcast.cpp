#include "hub/device_broadcast.hpp"

#include <atomic>
#include <deque>
#include <mutex>
#include <vector>

namespace korvanet::server {

namespace detail {

// One session's queue of the messages addressed to its device: only what the session has not read.
struct DeviceQueue {
  DeviceQueue(std::size_t slots, std::size_t bytes) : slot_bound(slots == 0 ? 1 : slots), byte_bound(bytes) {}
  const std::size_t slot_bound;
  const std::size_t byte_bound;
  std::mutex mutex;
  std::deque<EnvelopePtr> items;  // oldest first
  std::size_t bytes = 0;          // of the texts in `items`
  std::uint64_t missed = 0;       // dropped since the last read
  bool closed = false;            // the broadcast is gone
  std::shared_ptr<const std::function<void()>> waker;
  std::atomic<bool> news{false};  // an item, a loss or the close not yet read

  void refresh_news() { news.store(!items.empty() || missed > 0 || closed, std::memory_order_release); }

  // Called with the hub's lock held, which orders pushes by sequence.
  void push(EnvelopePtr envelope) {
    std::shared_ptr<const std::function<void()>> wake;
    {
      std::lock_guard lock(mutex);
      bytes += envelope->text.size();
      items.push_back(std::move(envelope));
      while (items.size() > slot_bound || (items.size() > 1 && bytes > byte_bound)) {
        bytes -= items.front()->text.size();
        items.pop_front();
        ++missed;
      }
      refresh_news();
      wake = waker;
    }
    if (wake) (*wake)();
  }

  void close() {
    std::shared_ptr<const std::function<void()>> wake;
    {
      std::lock_guard lock(mutex);
      closed = true;
      refresh_news();
      wake = waker;
    }
    if (wake) (*wake)();
  }

  Received<EnvelopePtr> take() {
    std::lock_guard lock(mutex);
    Received<EnvelopePtr> out;
    if (missed > 0) {
      out.kind = Received<EnvelopePtr>::Kind::lagged;
      out.missed = std::exchange(missed, 0);
    } else if (!items.empty()) {
      out.kind = Received<EnvelopePtr>::Kind::value;
      out.value = std::move(items.front());
      items.pop_front();
      bytes -= out.value->text.size();
    } else {
      out.kind = closed ? Received<EnvelopePtr>::Kind::closed : Received<EnvelopePtr>::Kind::empty;
    }
    refresh_news();
    return out;
  }
};

// The sequence number, plus one, of the newest devices patch sent; 0 before the first.
struct DevicePatchMark {
  std::atomic<std::uint64_t> newest{0};
};

struct DeviceHub {
  DeviceHub(std::size_t capacity, std::size_t device_capacity, std::size_t device_bytes)
      : shared(capacity), device_capacity(device_capacity), device_bytes(device_bytes), observers(capacity) {}
  ~DeviceHub() {
    for (auto& [token, queues] : devices) {
      for (auto& queue : queues) queue->close();
    }
  }
  std::mutex mutex;  // orders sends: stamps the sequence and pushes under it
  std::uint64_t next_seq = 0;
  BroadcastSender<EnvelopePtr> shared;
  const std::size_t device_capacity;
  const std::size_t device_bytes;
  // By token, one queue per listening session; an entry goes with the device's last session.
  std::unordered_map<std::string, std::vector<std::shared_ptr<DeviceQueue>>> devices;
  BroadcastSender<std::string> observers;
  std::shared_ptr<DevicePatchMark> mark = std::make_shared<DevicePatchMark>();
};

}  // namespace detail

namespace {

bool is_string(const nlohmann::json& v, const char* key, const char* value) {
  auto it = v.find(key);
  return it != v.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

bool only_live_parts(const nlohmann::json& state_object) {
  if (!state_object.is_object() || state_object.empty()) return false;
  for (auto it = state_object.begin(); it != state_object.end(); ++it) {
    if (it.key() != "music" && it.key() != "lyrics" && it.key() != "system") return false;
  }
  return true;
}

void read_audience(Envelope& envelope, const nlohmann::json& message) {
  if (!message.is_object()) return;
  envelope.clipboard_update = is_string(message, "type", "clipboard.update");
  if (auto it = message.find("desktopOnly"); it != message.end() && it->is_boolean() && it->get<bool>()) {
    envelope.desktop_only = true;
  } else if (auto target = message.find("targetToken"); target != message.end() && target->is_string()) {
    envelope.target_token = target->get<std::string>();
  }
  if (is_string(message, "type", "state.patch")) {
    envelope.state_patch = true;
    const auto patch = message.find("state");
    if (patch != message.end()) {
      envelope.patch_only_live_parts = only_live_parts(*patch);
      envelope.patch_empty = !patch->is_object() || patch->empty() || (patch->size() == 1 && patch->contains("system"));
      envelope.devices_patch = !envelope.desktop_only && !envelope.target_token && patch->is_object() &&
                               patch->size() == 1 && patch->contains("devices");
    }
  }
  envelope.pointer_route = pointer_route_key(message);
}

}  // namespace

Envelope make_envelope(const nlohmann::json& message) {
  Envelope envelope;
  envelope.text = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  read_audience(envelope, message);
  return envelope;
}

Envelope make_envelope(std::string text) {
  Envelope envelope;
  envelope.text = std::move(text);
  const auto message = nlohmann::json::parse(envelope.text, nullptr, false);
  if (!message.is_discarded()) read_audience(envelope, message);
  return envelope;
}

DeviceReceiver::DeviceReceiver(BroadcastReceiver<EnvelopePtr> shared, std::shared_ptr<detail::DeviceQueue> own,
                               std::weak_ptr<detail::DeviceHub> hub,
                               std::shared_ptr<const detail::DevicePatchMark> mark, std::string token)
    : shared_(std::move(shared)),
      own_(std::move(own)),
      hub_(std::move(hub)),
      mark_(std::move(mark)),
      token_(std::move(token)) {}

// The moved-from receiver keeps no queue, so its destructor leaves nothing.
DeviceReceiver::DeviceReceiver(DeviceReceiver&& other) noexcept = default;

DeviceReceiver& DeviceReceiver::operator=(DeviceReceiver&& other) noexcept {
  if (this != &other) {
    leave();
    shared_ = std::move(other.shared_);
    own_ = std::move(other.own_);
    hub_ = std::move(other.hub_);
    mark_ = std::move(other.mark_);
    token_ = std::move(other.token_);
    shared_head_ = std::move(other.shared_head_);
    own_head_ = std::move(other.own_head_);
    shared_closed_ = other.shared_closed_;
    own_closed_ = other.own_closed_;
  }
  return *this;
}

DeviceReceiver::~DeviceReceiver() { leave(); }

void DeviceReceiver::leave() {
  if (!own_) return;
  if (auto hub = hub_.lock()) {
    std::lock_guard lock(hub->mutex);
    if (auto device = hub->devices.find(token_); device != hub->devices.end()) {
      std::erase(device->second, own_);
      if (device->second.empty()) hub->devices.erase(device);
    }
  }
  own_.reset();
  own_head_.reset();
}

bool DeviceReceiver::has_news() const {
  return shared_head_ || own_head_ || shared_.has_news() || (own_ && own_->news.load(std::memory_order_acquire));
}

Received<EnvelopePtr> DeviceReceiver::next() {
  using Kind = Received<EnvelopePtr>::Kind;
  Received<EnvelopePtr> lagged;
  lagged.kind = Kind::lagged;
  const auto fill_shared = [&] {
    if (shared_head_ || shared_closed_ || !shared_.has_news()) return true;
    auto item = shared_.try_recv();
    if (item.kind == Kind::lagged) {
      lagged.missed += item.missed;
      return false;
    }
    if (item.kind == Kind::closed) shared_closed_ = true;
    if (item.kind == Kind::value) shared_head_ = std::move(item.value);
    return true;
  };
  const auto fill_own = [&] {
    if (own_head_ || own_closed_ || !own_->news.load(std::memory_order_acquire)) return true;
    auto item = own_->take();
    if (item.kind == Kind::lagged) {
      lagged.missed += item.missed;
      return false;
    }
    if (item.kind == Kind::closed) own_closed_ = true;
    if (item.kind == Kind::value) own_head_ = std::move(item.value);
    return true;
  };
  // Sends are pushed in sequence order, so an item seen in one source means every lower one of the
  // other is visible too; a source is read again after the other showed something.
  if (!fill_shared() || !fill_own()) return lagged;
  // A shared item sent before the device's one may have come in after the first look.
  if (own_head_ && !fill_shared()) return lagged;
  Received<EnvelopePtr> out;
  EnvelopePtr* pick = nullptr;
  if (shared_head_ && own_head_) {
    pick = shared_head_->seq < own_head_->seq ? &shared_head_ : &own_head_;
  } else if (shared_head_) {
    pick = &shared_head_;
  } else if (own_head_) {
    pick = &own_head_;
  }
  if (pick) {
    out.kind = Kind::value;
    out.value = std::move(*pick);
    pick->reset();
    return out;
  }
  out.kind = shared_closed_ ? Kind::closed : Kind::empty;
  return out;
}

Received<EnvelopePtr> DeviceReceiver::try_recv() {
  for (;;) {
    auto item = next();
    // A newer devices patch, sent after this one on the shared ring, reaches this session too
    // (or the session falls behind and ends): this one's list is out of date.
    if (item.has_value() && item.value->devices_patch &&
        item.value->seq + 1 < mark_->newest.load(std::memory_order_acquire)) {
      continue;
    }
    return item;
  }
}

void DeviceReceiver::set_waker(std::function<void()> waker) {
  auto shared_waker = std::make_shared<const std::function<void()>>(waker);
  shared_.set_waker(std::move(waker));
  std::lock_guard lock(own_->mutex);
  own_->waker = std::move(shared_waker);
}

DeviceBroadcast::DeviceBroadcast(std::size_t capacity, std::size_t device_capacity, std::size_t device_bytes)
    : hub_(std::make_shared<detail::DeviceHub>(capacity, device_capacity, device_bytes)) {}

std::size_t DeviceBroadcast::send(Envelope envelope) const {
  auto owned = std::make_shared<Envelope>(std::move(envelope));
  std::lock_guard lock(hub_->mutex);
  owned->seq = hub_->next_seq++;
  std::size_t reached = 0;
  if (hub_->observers.receiver_count() > 0) reached += hub_->observers.send(owned->text);
  EnvelopePtr shared = std::move(owned);
  if (!shared->target_token) {
    if (shared->devices_patch) hub_->mark->newest.store(shared->seq + 1, std::memory_order_release);
    return reached + hub_->shared.send(std::move(shared));
  }
  auto device = hub_->devices.find(*shared->target_token);
  if (device == hub_->devices.end()) return reached;
  for (const auto& queue : device->second) queue->push(shared);
  return reached + device->second.size();
}

DeviceReceiver DeviceBroadcast::subscribe_device(const std::string& token) const {
  std::lock_guard lock(hub_->mutex);
  auto queue = std::make_shared<detail::DeviceQueue>(hub_->device_capacity, hub_->device_bytes);
  hub_->devices[token].push_back(queue);
  return DeviceReceiver(hub_->shared.subscribe(), std::move(queue), hub_, hub_->mark, token);
}

BroadcastReceiver<std::string> DeviceBroadcast::subscribe() const {
  std::lock_guard lock(hub_->mutex);
  return hub_->observers.subscribe();
}

std::size_t DeviceBroadcast::device_queue_count() const {
  std::lock_guard lock(hub_->mutex);
  return hub_->devices.size();
}

}  // namespace korvanet::server
