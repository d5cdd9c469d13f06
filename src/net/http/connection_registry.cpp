#include "net/http/connection_registry.hpp"

#include <algorithm>
#include <array>

namespace korvanet::server {

ConnectionRegistry::ConnectionRegistry(std::size_t bound)
    : bound_(bound),
      margin_(std::min<std::size_t>(bound / 16, 16)),
      closing_limit_(std::max<std::size_t>(margin_, 1)) {}

void ConnectionRegistry::rank(PeerRecord& peer) {
  const bool ranked = !peer.parked;
  RankSet::node_type node = ranked ? ranked_.extract(peer.ranked) : std::move(peer.parked);
  if (!peer.oldest_idle) {
    peer.parked = std::move(node);
    return;
  }
  node.value() = Rank{peer.open, peer.oldest_idle->idle_since, &peer};
  peer.ranked = ranked_.insert(std::move(node)).position;
}

void ConnectionRegistry::unlink_idle(Entry& entry) {
  PeerRecord& peer = *entry.peer;
  (entry.older ? entry.older->newer : peer.oldest_idle) = entry.newer;
  (entry.newer ? entry.newer->older : peer.newest_idle) = entry.older;
  entry.older = entry.newer = nullptr;
  entry.idle = false;
  --idle_;
}

std::function<void()> ConnectionRegistry::pick_victim(Closed* closed) {
  PeerRecord& peer = *ranked_.begin()->peer;
  Entry& victim = *peer.oldest_idle;
  if (closed && closed->count++ == 0) {
    closed->peer = peer.address;
    closed->held = peer.open;
  }
  unlink_idle(victim);
  victim.closing = true;
  --peer.open;
  ++closing_;
  rank(peer);
  return std::move(victim.close);
}

std::optional<ConnectionRegistry::Registration> ConnectionRegistry::enter(
    const std::shared_ptr<ConnectionRegistry>& self, const std::string& peer, Closed* closed) {
  std::array<std::function<void()>, kIdleClosesPerAdmission> closes;
  std::optional<Registration> registration;
  {
    std::lock_guard lock(self->mutex_);
    auto& s = *self;
    // The closes under way are bounded by the margin, so descriptors stay within the bound.
    for (auto& close : closes) {
      if (s.entries_ - s.closing_ < s.bound_ - s.margin_ || s.closing_ >= s.closing_limit_ || s.ranked_.empty()) break;
      close = s.pick_victim(closed);
    }
    if (s.entries_ - s.closing_ < s.bound_) {
      auto [it, added] = s.peers_.try_emplace(peer);
      PeerRecord& record = it->second;
      if (added) {
        record.address = peer;
        RankSet spare;
        spare.insert(Rank{});
        record.parked = spare.extract(spare.begin());
      }
      ++record.entries;
      ++record.open;
      ++s.entries_;
      if (record.oldest_idle) s.rank(record);
      auto* entry = new Entry;
      entry->peer = &record;
      registration.emplace(self, entry);
    }
  }
  for (auto& close : closes) {
    if (close) close();
  }
  return registration;
}

std::size_t ConnectionRegistry::in_use() const {
  std::lock_guard lock(mutex_);
  return entries_ - closing_;
}

std::size_t ConnectionRegistry::idle_count() const {
  std::lock_guard lock(mutex_);
  return idle_;
}

void ConnectionRegistry::Registration::release() {
  if (!entry_) return;
  std::function<void()> close;  // destroyed outside the lock
  {
    std::lock_guard lock(owner_->mutex_);
    auto& s = *owner_;
    PeerRecord& peer = *entry_->peer;
    const bool was_oldest = peer.oldest_idle == entry_;
    if (entry_->idle) s.unlink_idle(*entry_);
    if (entry_->closing) {
      --s.closing_;
    } else {
      --peer.open;
    }
    --s.entries_;
    close = std::move(entry_->close);
    if (was_oldest || peer.oldest_idle) s.rank(peer);
    if (--peer.entries == 0) s.peers_.erase(s.peers_.find(peer.address));
  }
  delete entry_;
  entry_ = nullptr;
  owner_.reset();
}

void ConnectionRegistry::Registration::on_close(std::function<void()> close) {
  std::lock_guard lock(owner_->mutex_);
  if (!entry_->closing) entry_->close = std::move(close);
}

void ConnectionRegistry::Registration::mark_idle() {
  std::lock_guard lock(owner_->mutex_);
  auto& s = *owner_;
  Entry& entry = *entry_;
  if (entry.idle || entry.closing || !entry.close) return;
  PeerRecord& peer = *entry.peer;
  entry.idle = true;
  entry.idle_since = s.next_idle_++;
  entry.older = peer.newest_idle;
  (peer.newest_idle ? peer.newest_idle->newer : peer.oldest_idle) = &entry;
  peer.newest_idle = &entry;
  ++s.idle_;
  if (peer.oldest_idle == &entry) s.rank(peer);
}

bool ConnectionRegistry::Registration::mark_busy() {
  std::lock_guard lock(owner_->mutex_);
  auto& s = *owner_;
  Entry& entry = *entry_;
  if (entry.closing) return false;
  if (!entry.idle) return true;
  PeerRecord& peer = *entry.peer;
  const bool was_oldest = peer.oldest_idle == &entry;
  s.unlink_idle(entry);
  if (was_oldest) s.rank(peer);
  return true;
}

}  // namespace korvanet::server
