#include "hub/device_broadcast.hpp"

namespace korvanet::server {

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

Received<EnvelopePtr> DeviceReceiver::try_recv() {
  using Kind = Received<EnvelopePtr>::Kind;
  // Sends are pushed in sequence order, so an item seen in one source means every lower one of the
  // other is visible too; a source is read again after the other showed something.
  const auto fill = [](BroadcastReceiver<EnvelopePtr>& rx, EnvelopePtr& head, bool& closed) {
    if (head || closed || !rx.has_news()) return true;
    auto item = rx.try_recv();
    if (item.kind == Kind::lagged) return false;
    if (item.kind == Kind::closed) closed = true;
    if (item.kind == Kind::value) head = std::move(item.value);
    return true;
  };
  Received<EnvelopePtr> lagged;
  lagged.kind = Kind::lagged;
  if (!fill(shared_, shared_head_, shared_closed_) || !fill(own_, own_head_, own_closed_)) return lagged;
  // A shared item sent before the device's one may have come in after the first look.
  if (own_head_ && !fill(shared_, shared_head_, shared_closed_)) return lagged;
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

void DeviceReceiver::set_waker(std::function<void()> waker) {
  shared_.set_waker(waker);
  own_.set_waker(std::move(waker));
}

DeviceBroadcast::DeviceBroadcast(std::size_t capacity, std::size_t device_capacity)
    : hub_(std::make_shared<Hub>(capacity, device_capacity)) {}

std::size_t DeviceBroadcast::send(Envelope envelope) const {
  auto owned = std::make_shared<Envelope>(std::move(envelope));
  std::lock_guard lock(hub_->mutex);
  owned->seq = hub_->next_seq++;
  std::size_t reached = 0;
  if (hub_->observers.receiver_count() > 0) reached += hub_->observers.send(owned->text);
  EnvelopePtr shared = std::move(owned);
  if (!shared->target_token) return reached + hub_->shared.send(std::move(shared));
  auto device = hub_->devices.find(*shared->target_token);
  if (device == hub_->devices.end()) return reached;
  const auto sent = device->second.send(std::move(shared));
  if (sent == 0) hub_->devices.erase(device);  // no session of the device listens any more
  return reached + sent;
}

DeviceReceiver DeviceBroadcast::subscribe_device(const std::string& token) const {
  std::lock_guard lock(hub_->mutex);
  auto device = hub_->devices.find(token);
  if (device == hub_->devices.end()) {
    device = hub_->devices.emplace(token, BroadcastSender<EnvelopePtr>(hub_->device_capacity)).first;
  }
  return DeviceReceiver(hub_->shared.subscribe(), device->second.subscribe());
}

BroadcastReceiver<std::string> DeviceBroadcast::subscribe() const {
  std::lock_guard lock(hub_->mutex);
  return hub_->observers.subscribe();
}

}  // namespace korvanet::server
