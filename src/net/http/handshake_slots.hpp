// The TLS handshakes a listener has under way: at most `limit` at once and `per_peer` for one peer
// address. While every slot is taken, a newcomer takes the slot of the oldest handshake under way,
// whether its peer has sent nothing, a few bytes or most of a ClientHello: a peer that stalls or
// trickles keeps its slot only until `limit` newer handshakes have come, and a real client, the
// newest when it enters, is the last to go while it finishes. Only the per-peer share refuses.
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
    // The peer's first bytes have arrived. False when the slot already went to a newcomer (the
    // connection is to end).
    bool mark_started();

   private:
    std::shared_ptr<HandshakeSlots> owner_;
    std::uint64_t id_;
  };

  // None when `peer` already holds its share (or the limit is 0). `give_way` is called at most once,
  // from the newcomer's thread and outside any lock, when this handshake must end to make room; it
  // only asks the connection to end (the slot is already handed over).
  static std::optional<Ticket> try_enter(const std::shared_ptr<HandshakeSlots>& self, const std::string& peer,
                                         std::function<void()> give_way);

  std::size_t limit() const { return limit_; }
  std::size_t in_use() const;
  // Of those, the handshakes whose peer has sent its first bytes.
  std::size_t started() const;

 private:
  struct Entry {
    std::string peer;
    bool started = false;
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
