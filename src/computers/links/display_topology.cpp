#include "computers/links/display_topology.hpp"

#include <time.h>

#include <algorithm>
#include <vector>

namespace korvanet::computers {

namespace {

DisplayMonitor monitor_from_windows(const platform::MonitorInfo& record, std::size_t index, std::int32_t box_left,
                                    std::int32_t box_top) {
  DisplayMonitor monitor;
  monitor.id = static_cast<std::uint32_t>(index + 1);
  monitor.kind = "external";
  monitor.primary = record.primary;
  monitor.x = static_cast<double>(std::int64_t{record.left} - box_left);
  monitor.y = static_cast<double>(std::int64_t{record.top} - box_top);
  const std::int64_t width = std::int64_t{record.right} - record.left;
  const std::int64_t height = std::int64_t{record.bottom} - record.top;
  monitor.width = static_cast<double>(width);
  monitor.height = static_cast<double>(height);
  monitor.pixel_width = static_cast<std::uint64_t>(width);
  monitor.pixel_height = static_cast<std::uint64_t>(height);
  return monitor;
}

DisplayTopology primary_screen_fallback(platform::ScreenSize screen) {
  return single_monitor_topology(std::max(screen.width, 1), std::max(screen.height, 1));
}

// Whether a copy read at `read_at` is still young enough by the clock reading `current`; a
// reading before the stored instant counts as no time elapsed.
bool is_fresh_copy(std::chrono::steady_clock::time_point read_at, std::chrono::steady_clock::time_point current) {
  const auto elapsed = current > read_at ? current - read_at : std::chrono::nanoseconds::zero();
  return elapsed < kInputTopologyMaxAge;
}

// Whether a copy read at `read_at` is under 500 ms old by the steady clock. Most copies are told
// young by the monotonic clock as of the last scheduler tick (a cheap read that lags the precise
// clock by a tick or so, never leads it), with a margin far beyond that lag; the precise clock is
// read only near the end of a copy's life, so the answer is the precise clock's.
bool is_young_copy(std::chrono::steady_clock::time_point read_at) {
#ifdef CLOCK_MONOTONIC_COARSE
  static constexpr std::chrono::milliseconds kCoarseLagMargin{50};
  timespec coarse{};
  if (clock_gettime(CLOCK_MONOTONIC_COARSE, &coarse) == 0) {
    const std::chrono::steady_clock::time_point at{std::chrono::seconds(coarse.tv_sec) +
                                                   std::chrono::nanoseconds(coarse.tv_nsec)};
    if (at + kCoarseLagMargin < read_at + kInputTopologyMaxAge) return true;
  }
#endif
  return is_fresh_copy(read_at, std::chrono::steady_clock::now());
}

// Reads the topology afresh when none is cached or the copy is older than kInputTopologyMaxAge
// (`is_young` tells from the copy's time); under the cache's lock, so callers arriving meanwhile
// wait and then take the fresh copy. `now` is the clock of the new copy's time.
template <class Read, class IsYoung, class Now>
void refresh_input_topology(InputTopologyCache::Cached& cached, const Read& read, const IsYoung& is_young,
                            const Now& now) {
  if (cached.topology && is_young(cached.read_at)) return;
  cached.topology = read();
  cached.read_at = now();
}

bool is_fresh_cache(const InputTopologyCache::Cached& cached) {
  return cached.topology && is_young_copy(cached.read_at);
}

}  // namespace

DisplayTopology display_topology_from_monitors(std::span<const std::optional<platform::MonitorInfo>> monitors,
                                               platform::ScreenSize primary_screen) {
  std::vector<platform::MonitorInfo> listed;
  listed.reserve(monitors.size());
  for (const auto& record : monitors) {
    if (record && record->right > record->left && record->bottom > record->top) listed.push_back(*record);
  }
  if (listed.empty()) return primary_screen_fallback(primary_screen);
  std::int32_t left = listed.front().left, top = listed.front().top;
  std::int32_t right = listed.front().right, bottom = listed.front().bottom;
  for (const auto& record : listed) {
    left = std::min(left, record.left);
    top = std::min(top, record.top);
    right = std::max(right, record.right);
    bottom = std::max(bottom, record.bottom);
  }
  DisplayTopology topology;
  topology.width = static_cast<double>(std::int64_t{right} - left);
  topology.height = static_cast<double>(std::int64_t{bottom} - top);
  topology.monitors.reserve(listed.size());
  for (std::size_t i = 0; i < listed.size(); ++i)
    topology.monitors.push_back(monitor_from_windows(listed[i], i, left, top));
  return topology;
}

DisplayTopology read_display_topology() {
  auto& displays = platform::displays();
  const auto monitors = displays.monitors();
  // The screen size is asked only when the fallback needs it.
  const bool any = std::any_of(monitors.begin(), monitors.end(),
                               [](const auto& m) { return m && m->right > m->left && m->bottom > m->top; });
  return display_topology_from_monitors(monitors, any ? platform::ScreenSize{} : displays.primary_screen_size());
}

Result<DisplayTopology> current_input_topology(InputTopologyCache& cache) {
  // Most calls find a fresh copy: a read, which leaves the hook path's snapshots valid.
  std::optional<DisplayTopology> fresh;
  auto read = cache.cached.read([&](const InputTopologyCache::Cached& cached) {
    if (is_fresh_cache(cached)) fresh = *cached.topology;
  });
  if (!read) return fail(read.error());
  if (fresh) return std::move(*fresh);
  auto guard = lock_input_topology(cache);
  if (!guard) return fail(guard.error());
  return *(**guard).topology;
}

Result<DisplayTopology> current_input_topology(InputTopologyCache& cache, const std::function<DisplayTopology()>& read,
                                               const std::function<std::chrono::steady_clock::time_point()>& now) {
  auto guard = lock_input_topology(cache, read, now);
  if (!guard) return fail(guard.error());
  return *(**guard).topology;
}

Result<Guarded<InputTopologyCache::Cached>::Guard> lock_input_topology(InputTopologyCache& cache) {
  auto guard = cache.cached.lock();
  if (!guard) return fail(guard.error());
  // Called directly, not through std::function: the hook path refreshes its snapshot through it.
  refresh_input_topology(**guard, read_display_topology, is_young_copy, std::chrono::steady_clock::now);
  return guard;
}

Result<Guarded<InputTopologyCache::Cached>::Guard> lock_input_topology(
    InputTopologyCache& cache, const std::function<DisplayTopology()>& read,
    const std::function<std::chrono::steady_clock::time_point()>& now) {
  auto guard = cache.cached.lock();
  if (!guard) return fail(guard.error());
  refresh_input_topology(
      **guard, read, [&](std::chrono::steady_clock::time_point read_at) { return is_fresh_copy(read_at, now()); }, now);
  return guard;
}

Result<const DisplayTopology*> InputTopologySnapshot::current(InputTopologyCache& cache) {
  if (cache.cached.stamp() == stamp_ && is_young_copy(read_at_)) return &topology_;
  // Copied from a fresh cache under a read, with the stamp of what was copied.
  bool copied = false;
  auto read = cache.cached.read([&](const InputTopologyCache::Cached& cached) {
    if (!is_fresh_cache(cached)) return;
    topology_ = *cached.topology;
    read_at_ = cached.read_at;
    stamp_ = cache.cached.stamp();
    copied = true;
  });
  if (!read) return fail(read.error());
  if (copied) return &topology_;
  // A stale cache is refreshed as lock_input_topology does; that guard's release moves the stamp,
  // so the copy taken under it is stamped as none and the next call copies again under a read.
  auto refreshed = lock_input_topology(cache);
  if (!refreshed) return fail(refreshed.error());
  topology_ = *(**refreshed).topology;
  read_at_ = (**refreshed).read_at;
  stamp_ = {};
  return &topology_;
}

}  // namespace korvanet::computers
