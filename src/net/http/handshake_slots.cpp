#include "net/http/handshake_slots.hpp"

#include <algorithm>

namespace korvanet::server {

void HandshakeSlots::erase_locked(std::map<std::uint64_t, Entry>::iterator it) {
  auto count = per_address_.find(it->second.peer);
  if (count != per_address_.end() && --count->second == 0) per_address_.erase(count);
  entries_.erase(it);
}

void HandshakeSlots::Ticket::release() {
  if (!owner_) return;
  std::function<void()> dropped;  // destroyed outside the lock
  {
    std::lock_guard lock(owner_->mutex_);
    auto it = owner_->entries_.find(id_);
    if (it != owner_->entries_.end()) {
      dropped = std::move(it->second.give_way);
      owner_->erase_locked(it);
    }
  }
  owner_.reset();
}

bool HandshakeSlots::Ticket::mark_started() {
  if (!owner_) return false;
  std::lock_guard lock(owner_->mutex_);
  auto it = owner_->entries_.find(id_);
  if (it == owner_->entries_.end()) return false;
  it->second.started = true;
  return true;
}

std::optional<HandshakeSlots::Ticket> HandshakeSlots::try_enter(const std::shared_ptr<HandshakeSlots>& self,
                                                                const std::string& peer,
                                                                std::function<void()> give_way) {
  std::function<void()> evicted;
  std::optional<Ticket> ticket;
  {
    std::lock_guard lock(self->mutex_);
    auto count = self->per_address_.find(peer);
    if (count != self->per_address_.end() && count->second >= self->per_peer_) return std::nullopt;
    if (self->entries_.size() >= self->limit_) {
      if (self->entries_.empty()) return std::nullopt;
      const auto oldest = self->entries_.begin();
      evicted = std::move(oldest->second.give_way);
      self->erase_locked(oldest);
    }
    const std::uint64_t id = self->next_id_++;
    self->entries_.emplace(id, Entry{peer, false, std::move(give_way)});
    ++self->per_address_[peer];
    ticket.emplace(self, id);
  }
  if (evicted) evicted();
  return ticket;
}

std::size_t HandshakeSlots::in_use() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::size_t HandshakeSlots::started() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(entries_.begin(), entries_.end(), [](const auto& entry) { return entry.second.started; }));
}

}  // namespace korvanet::server
