#include "system/metrics_worker.hpp"

#include <exception>
#include <optional>

#include "async/blocking.hpp"
#include "common/diagnostics.hpp"
#include "common/time_text.hpp"
#include "hub/trackpad_activity.hpp"

namespace korvanet::system {

namespace asio = boost::asio;

namespace {

struct JobResult {
  std::optional<SystemSampler> sampler;
  Result<SystemSample> sample = fail("no sample");
};

class SystemPart final : public server::SnapshotContributor {
 public:
  void write_initial(server::StateSnapshot& snapshot) const override {
    snapshot.system = system_state_to_value(initial_system_state());
  }
};

}  // namespace

asio::awaitable<void> system_metrics_worker(server::AppState state) {
  co_await system_metrics_worker(std::move(state), SystemMetricsSeams{}, server::steady_tick_clock());
}

asio::awaitable<void> system_metrics_worker(server::AppState state, SystemMetricsSeams seams,
                                            std::shared_ptr<server::TickClock> clock) {
  std::optional<SystemSampler> slot;
  // Tick k falls at start + k seconds: ticks that fell due during a slow sample run back to back
  // until the schedule has caught up.
  const server::SteadyTime start = clock->now();
  for (std::uint64_t k = 0;; ++k) {
    co_await clock->sleep_until(start + k * kSystemMetricsPeriod);
    const auto active = server::trackpad_recently_active(state, clock->now());
    if (!active) {
      log_line("[sablecrest] system metrics worker stopped: " + active.error());
      co_return;
    }
    if (*active || seams.second_screen_session_count() > 0) continue;

    std::optional<SystemSampler> given = std::exchange(slot, std::nullopt);
    std::string failure;
    JobResult job;
    try {
      auto running = server::run_blocking([given = std::move(given), make = seams.make_sampler]() mutable {
        JobResult out;
        if (!given) {
          auto created = make();
          if (!created) {
            out.sample = fail(created.error());
            return out;
          }
          given.emplace(std::move(*created));
        }
        out.sample = given->take_sample();
        out.sampler = std::move(given);
        return out;
      });
      job = co_await std::move(running);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (failure.empty() && !job.sample) failure = job.sample.error();
    if (!failure.empty()) {
      log_line("[sablecrest] system metrics worker failed: " + failure);
      continue;  // the sampler is lost; the next job creates a new one
    }
    slot = std::move(job.sampler);

    auto changed = state.state->with(
        [&](server::ServerState& s) { return apply_system_sample(s.snapshot.system, *job.sample, seams.stamp()); });
    if (!changed) {
      log_line("[sablecrest] system metrics worker stopped: " + changed.error());
      co_return;
    }
    if (*changed) {
      server::broadcast_message(state, {{"type", "state.patch"}, {"state", {{"system", std::move(**changed)}}}});
    }
  }
}

void install_system_services(server::ServerServices& services) {
  services.set_task(kSystemMetricsTask,
                    [](const server::ServerStartInfo& start) { return system_metrics_worker(start.app); });
}

std::shared_ptr<const server::SnapshotContributor> system_snapshot_part() { return std::make_shared<SystemPart>(); }

}  // namespace korvanet::system
