#include "computers/display_topology.hpp"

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

// Reads the topology afresh when none is cached or the copy is older than kInputTopologyMaxAge;
// under the cache's lock, so callers arriving meanwhile wait and then take the fresh copy.
// `check_now` is the clock of the age check, `now` that of the new copy's time.
template <class Read, class CheckNow, class Now>
void refresh_input_topology(InputTopologyCache::Cached& cached, const Read& read, const CheckNow& check_now,
                            const Now& now) {
  if (cached.topology) {
    const auto current = check_now();
    // A clock reading before the stored instant counts as no time elapsed.
    const auto elapsed = current > cached.read_at ? current - cached.read_at : std::chrono::nanoseconds::zero();
    if (elapsed < kInputTopologyMaxAge) return;
  }
  cached.topology = read();
  cached.read_at = now();
}

// The steady clock of the hook path's age check. Most reads are told fresh by the monotonic
// clock as of the last scheduler tick (a cheap read that lags the precise clock by a tick or so,
// never leads it), with a margin far beyond that lag; the precise clock is read only near the end
// of a copy's life, so the answer is the precise clock's.
class FreshnessClock {
 public:
  explicit FreshnessClock(const InputTopologyCache::Cached& cached) : cached_(cached) {}
  std::chrono::steady_clock::time_point operator()() const {
#ifdef CLOCK_MONOTONIC_COARSE
    static constexpr std::chrono::milliseconds kCoarseLagMargin{50};
    timespec coarse{};
    if (cached_.topology && clock_gettime(CLOCK_MONOTONIC_COARSE, &coarse) == 0) {
      const std::chrono::steady_clock::time_point at{std::chrono::seconds(coarse.tv_sec) +
                                                     std::chrono::nanoseconds(coarse.tv_nsec)};
      if (at + kCoarseLagMargin < cached_.read_at + kInputTopologyMaxAge) return at;
    }
#endif
    return std::chrono::steady_clock::now();
  }

 private:
  const InputTopologyCache::Cached& cached_;
};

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
  return current_input_topology(cache, read_display_topology, std::chrono::steady_clock::now);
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
  // Called directly, not through std::function: the hook path takes this on every pointer move.
  refresh_input_topology(**guard, read_display_topology, FreshnessClock(**guard), std::chrono::steady_clock::now);
  return guard;
}

Result<Guarded<InputTopologyCache::Cached>::Guard> lock_input_topology(
    InputTopologyCache& cache, const std::function<DisplayTopology()>& read,
    const std::function<std::chrono::steady_clock::time_point()>& now) {
  auto guard = cache.cached.lock();
  if (!guard) return fail(guard.error());
  refresh_input_topology(**guard, read, now, now);
  return guard;
}

}  // namespace korvanet::computers
