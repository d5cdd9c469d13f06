// The statistics worker: one sample a second on the blocking pool, stored as the snapshot's
// "system" part and sent to the devices as a "system" patch when it changed.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"
#include "common/time_text.hpp"
#include "hub/companion_state.hpp"
#include "hub/tick_clock.hpp"
#include "server/server_start.hpp"
#include "system/sampler.hpp"

namespace korvanet::system {

inline constexpr std::chrono::seconds kSystemMetricsPeriod{1};
inline constexpr std::string_view kSystemMetricsTask = "system metrics";

struct SystemMetricsSeams {
  // Live second-screen sessions; the worker takes no sample while there is one.
  std::function<std::size_t()> second_screen_session_count = [] { return std::size_t{0}; };
  // Builds a sampler (on the blocking pool); the live system by default.
  std::function<Result<SystemSampler>()> make_sampler = [] { return SystemSampler::create(default_sampler_sources()); };
  // The record's "updatedAt": the UTC time now.
  std::function<std::string()> stamp = [] { return utc_timestamp_after(0); };
};

// Spawned once per server start; runs until serving ends. A poisoned "state lock" ends it with
// one diagnostic line.
boost::asio::awaitable<void> system_metrics_worker(server::AppState state);
boost::asio::awaitable<void> system_metrics_worker(server::AppState state, SystemMetricsSeams seams,
                                                   std::shared_ptr<server::TickClock> clock);

// The worker as the server start's task, and the snapshot's starting "system" part.
void install_system_services(server::ServerServices& services);
std::shared_ptr<const server::SnapshotContributor> system_snapshot_part();

}  // namespace korvanet::system
