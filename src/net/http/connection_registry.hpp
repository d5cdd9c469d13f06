// The open connections of all listeners of one start, counted against one total kept below the
// descriptor limit. Near that total, a newcomer is made room for by closing the oldest idle
// connection of the address holding the most, rather than being refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

namespace korvanet::server {

// Idle connections closed for one newcomer at most: each admission costs a bounded amount of work.
inline constexpr std::size_t kIdleClosesPerAdmission = 2;

class ConnectionRegistry {
 private:
  struct Entry;

 public:
  // `bound`: connections admitted at most. Below it a margin (bound / 16, at most 16) is kept for
  // the connections being closed, so that descriptors stay within the bound while they go; as many
  // may be under way at once (one when the bound is too small for a margin).
  explicit ConnectionRegistry(std::size_t bound);
  ConnectionRegistry(const ConnectionRegistry&) = delete;
  ConnectionRegistry& operator=(const ConnectionRegistry&) = delete;

  // Held while the connection is open. Its methods are called from the connection's own task.
  class Registration {
   public:
    Registration(std::shared_ptr<ConnectionRegistry> owner, Entry* entry) : owner_(std::move(owner)), entry_(entry) {}
    Registration(Registration&& other) noexcept : owner_(std::move(other.owner_)), entry_(other.entry_) {
      other.entry_ = nullptr;
    }
    Registration& operator=(Registration&&) = delete;
    ~Registration() { release(); }
    void release();

    // How the connection is closed from another task: `close` is called at most once, from the
    // task admitting a newcomer, and must only post the close to the connection's own executor.
    // Without it the connection is never picked.
    void on_close(std::function<void()> close);
    // Waiting for a request with nothing of it read yet: the connection may be picked from now on.
    void mark_idle();
    // Reading, answering or taken over. False when it was picked while idle: it is being closed.
    bool mark_busy();

   private:
    std::shared_ptr<ConnectionRegistry> owner_;
    Entry* entry_;
  };

  // What an admission closed to make room: how many, and the address of the first with what it held.
  struct Closed {
    std::size_t count = 0;
    std::string peer;
    std::size_t held = 0;
  };

  // None when the bound is reached and no idle connection can be closed (or enough are closing).
  static std::optional<Registration> enter(const std::shared_ptr<ConnectionRegistry>& self, const std::string& peer,
                                           Closed* closed = nullptr);

  std::size_t bound() const { return bound_; }
  // Open connections, those being closed aside.
  std::size_t in_use() const;
  std::size_t idle_count() const;

 private:
  struct PeerRecord;
  // An address with idle connections: the most connections first, then the one idle longest.
  struct Rank {
    std::size_t open = 0;
    std::uint64_t oldest_idle = 0;
    PeerRecord* peer = nullptr;
  };
  struct RankOrder {
    bool operator()(const Rank& a, const Rank& b) const {
      return a.open != b.open ? a.open > b.open : a.oldest_idle < b.oldest_idle;
    }
  };
  using RankSet = std::set<Rank, RankOrder>;

  struct Entry {
    PeerRecord* peer = nullptr;
    // In its address's idle list, oldest first.
    Entry* older = nullptr;
    Entry* newer = nullptr;
    std::uint64_t idle_since = 0;
    bool idle = false;
    bool closing = false;
    std::function<void()> close;
  };
  struct PeerRecord {
    std::string address;
    std::size_t entries = 0;  // closing ones included
    std::size_t open = 0;     // closing ones aside
    Entry* oldest_idle = nullptr;
    Entry* newest_idle = nullptr;
    // Its place in ranked_ while it has an idle connection, else the node kept for it: ranking
    // again never allocates.
    RankSet::iterator ranked;
    RankSet::node_type parked;
  };

  void rank(PeerRecord& peer);
  void unlink_idle(Entry& entry);
  // Takes the oldest idle connection of the top-ranked address out; its close handle.
  std::function<void()> pick_victim(Closed* closed);

  std::size_t bound_;
  std::size_t margin_;
  std::size_t closing_limit_;
  mutable std::mutex mutex_;
  std::size_t entries_ = 0;
  std::size_t closing_ = 0;
  std::size_t idle_ = 0;
  std::uint64_t next_idle_ = 0;
  std::unordered_map<std::string, PeerRecord> peers_;
  RankSet ranked_;
};

}  // namespace korvanet::server
