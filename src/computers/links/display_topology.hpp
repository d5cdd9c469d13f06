// This computer's displays as a topology: the bounding box of every monitor, ids from 1, kind
// "external", the primary screen's size as a one-monitor fallback; and the input paths' copy of it
// at most 500 ms old.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <span>

#include "common/guarded.hpp"
#include "common/result.hpp"
#include "computers/stores/records.hpp"
#include "platform/display.hpp"

namespace korvanet::computers {

// Read afresh from the desktop's monitor list; always at least one monitor.
DisplayTopology read_display_topology();
// The conversion behind it: monitors in enumeration order (none for one that could not be read,
// which is left out, as is one with an empty rectangle) and the primary screen's size, raised to at
// least 1, for the fallback when none is left.
DisplayTopology display_topology_from_monitors(std::span<const std::optional<platform::MonitorInfo>> monitors,
                                               platform::ScreenSize primary_screen);

inline constexpr std::chrono::milliseconds kInputTopologyMaxAge{500};

// The copy the input paths read on every pointer event; one per runtime, shared by its copies.
class InputTopologyCache {
 public:
  struct Cached {
    std::chrono::steady_clock::time_point read_at;
    std::optional<DisplayTopology> topology;
  };
  Guarded<Cached> cached{"input topology"};
};

// The cached copy, read afresh when older than 500 ms or absent, with the cache's lock held as long
// as the guard lives (for the hook path, which reads it on every pointer move without copying).
Result<Guarded<InputTopologyCache::Cached>::Guard> lock_input_topology(InputTopologyCache& cache);
Result<Guarded<InputTopologyCache::Cached>::Guard> lock_input_topology(
    InputTopologyCache& cache, const std::function<DisplayTopology()>& read,
    const std::function<std::chrono::steady_clock::time_point()>& now);

// A copy at most 500 ms old, read afresh (under the cache's lock) when older or absent; fails
// only with "input topology lock poisoned". A fresh copy is read without moving the cache's stamp.
Result<DisplayTopology> current_input_topology(InputTopologyCache& cache);
// The same with the reader and the clock given; the time is taken after the read.
Result<DisplayTopology> current_input_topology(InputTopologyCache& cache, const std::function<DisplayTopology()>& read,
                                               const std::function<std::chrono::steady_clock::time_point()>& now);

// One thread's own copy of the cache, for the hook path: the topology lock_input_topology would
// give, read without the lock while the cache has not changed since the copy was taken and the
// copy is under 500 ms old. A new copy reuses this one's storage: steady use allocates nothing.
class InputTopologySnapshot {
 public:
  // Valid until the next call on this snapshot; fails only with "input topology lock poisoned".
  Result<const DisplayTopology*> current(InputTopologyCache& cache);

 private:
  GuardedStamp stamp_;  // owner 0 until the first copy
  std::chrono::steady_clock::time_point read_at_;
  DisplayTopology topology_;
};

}  // namespace korvanet::computers
