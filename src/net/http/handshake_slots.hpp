// The TLS handshakes a listener has under way: at most `limit` at once and `per_peer` for one peer
// address. A handshake is silent until the peer's first bytes (its ClientHello) arrive; while every
// slot is taken, a newcomer takes the slot of the oldest silent one, which gives way. So peers that
// connect and say nothing, however many addresses they come from and however often they renew, never
// keep a real client out; a handshake that has spoken is never pushed out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace korvanet::server {

class HandshakeSlots {
 public:
  HandshakeSlots(std::size_t limit, std::size_t per_peer) : limit_(limit), per_peer_(per_peer) {}

  // Held while the handshake counts.
  class Ticket {
   public:
    Ticket(std::shared_ptr<HandshakeSlots> owner, std::uint64_t id) : owner_(std::move(owner)), id_(id) {}
    Ticket(Ticket&& other) noexcept = default;
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket() { release(); }
    void release();
    // The peer has spoken: from now on this handshake never gives way. False when it already has
    // (its slot is someone else's; the connection is to end).
    bool spoken();

   private:
    std::shared_ptr<HandshakeSlots> owner_;
    std::uint64_t id_;
  };

  // None when `peer` already holds its share, or every slot is taken by a handshake that has spoken.
  // `give_way` is called at most once, from the newcomer's thread and outside any lock, when this
  // silent handshake must end to make room; it only asks the connection to end (the slot is already
  // handed over).
  static std::optional<Ticket> try_enter(const std::shared_ptr<HandshakeSlots>& self, const std::string& peer,
                                         std::function<void()> give_way);

  std::size_t limit() const { return limit_; }
  std::size_t in_use() const;

 private:
  struct Entry {
    std::string peer;
    bool silent = true;
    std::function<void()> give_way;
  };
  // Erases `it` and its peer's count; the caller holds mutex_.
  void erase_locked(std::map<std::uint64_t, Entry>::iterator it);

  std::size_t limit_;
  std::size_t per_peer_;
  mutable std::mutex mutex_;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, Entry> entries_;          // by id: the oldest first
  std::map<std::string, std::size_t> per_address_;  // none at zero
};

}  // namespace korvanet::server
