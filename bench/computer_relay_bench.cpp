// The link runtime's hot path and its peer exchange: one event routed to a connected outbound
// session, to an inbound computer and through a neighbour, and a routed envelope passed on from
// one neighbour to another, with time and allocations per call; then five in-process runtimes
// wired as a chain, a ring and a star, their peer lists delivered by hand round by round,
// counting messages and rounds until no list is left to deliver.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "allocation_count.hpp"
#include "computers/links/link_runtime.hpp"
#include "computers/links/peers.hpp"
#include "computers/links/relay.hpp"

namespace korvanet::computers {
namespace {

using nlohmann::json;

DisplayTopology screen(double width, double height) { return single_monitor_topology(width, height); }

ComputerSession connected_session(std::optional<DisplayTopology> display = std::nullopt) {
  ComputerSession session;
  session.sender = std::make_shared<ComputerSessionQueue>();
  session.connected->store(true);
  **session.display->lock() = std::move(display);
  return session;
}

constexpr const char* kThisDesktop = "this-desktop-0000000000";

const json kPointerEvent = {{"type", "computer.pointer"}, {"computerId", "this-desktop"}, {"x", 0.4375}, {"y", 0.8125}};

// The peer: the library's own copy and compact dump of the same event, which a hand-over that
// copies the event and dumps it would pay on top of the queueing.
void BM_EventCopyAndDump(benchmark::State& state) {
  bench::AllocationCount allocations;
  for (auto _ : state) {
    json copy = kPointerEvent;
    copy["targetToken"] = "target-token";
    benchmark::DoNotOptimize(copy.dump());
  }
  allocations.report(state);
}
BENCHMARK(BM_EventCopyAndDump);

void BM_RouteToConnectedSession(benchmark::State& state) {
  auto runtime = new_computer_link_runtime({}, {}, kThisDesktop);
  auto session = connected_session();
  (*runtime.sessions->lock())->emplace("target", session);
  // Warm the ring slot so only the hand-over itself is counted.
  route_computer_event(runtime, "target", kPointerEvent);
  session.sender->try_take();
  bench::AllocationCount allocations;
  for (auto _ : state) {
    if (!route_computer_event(runtime, "target", kPointerEvent)) {
      state.SkipWithError("not queued");
      return;
    }
    benchmark::DoNotOptimize(session.sender->try_take());
  }
  allocations.report(state);
}
BENCHMARK(BM_RouteToConnectedSession);

void BM_RouteToInboundComputer(benchmark::State& state) {
  auto runtime = new_computer_link_runtime({}, {}, kThisDesktop);
  server::DeviceBroadcast broadcast;
  (void)set_computer_broadcaster(runtime, broadcast);
  auto device = broadcast.subscribe_device("target-token");
  (*runtime.inbound->lock())
      ->emplace("target", InboundComputer{"Target", "target-token", "connection", screen(1920, 1080)});
  bench::AllocationCount allocations;
  for (auto _ : state) {
    if (!route_computer_event(runtime, "target", kPointerEvent)) {
      state.SkipWithError("not delivered");
      return;
    }
    benchmark::DoNotOptimize(device.try_recv());
  }
  allocations.report(state);
}
BENCHMARK(BM_RouteToInboundComputer);

void BM_RouteThroughNeighbourSession(benchmark::State& state) {
  auto runtime = new_computer_link_runtime({}, {}, kThisDesktop);
  auto neighbour = connected_session();
  (*runtime.sessions->lock())->emplace("neighbour", neighbour);
  (*runtime.relay->lock())->emplace("target", ComputerRoute{"neighbour", "Target", screen(1920, 1080), 2});
  bench::AllocationCount allocations;
  for (auto _ : state) {
    if (!route_computer_event(runtime, "target", kPointerEvent)) {
      state.SkipWithError("not queued");
      return;
    }
    benchmark::DoNotOptimize(neighbour.sender->try_take());
  }
  allocations.report(state);
}
BENCHMARK(BM_RouteThroughNeighbourSession);

// A "computer.route" envelope from one neighbour, passed on to another: the sender and hop checks,
// the target's reachability and place in the layout, and the hand-over to its session.
void BM_ForwardRouteEnvelope(benchmark::State& state) {
  auto runtime = new_computer_link_runtime({}, {}, kThisDesktop);
  auto sender = connected_session();
  auto target = connected_session();
  (*runtime.sessions->lock())->emplace("sender", sender);
  (*runtime.sessions->lock())->emplace("target", target);
  **runtime.layout.layout->lock() = Placements{{"target", "Target", 1, 0, 1, 1, true}};
  const json envelope = {{"type", "computer.route"},
                         {"targetId", "target"},
                         {"event", {{"type", "computer.pointer"}, {"x", 0.4375}, {"y", 0.8125}}}};
  bench::AllocationCount allocations;
  for (auto _ : state) {
    forward_computer_route(runtime, "sender", envelope, false);
    if (!target.sender->try_take()) {
      state.SkipWithError("not forwarded");
      return;
    }
  }
  allocations.report(state);
}
BENCHMARK(BM_ForwardRouteEnvelope);

// Five desktops; each link is a connected session at both ends whose displays have arrived.
struct Mesh {
  std::vector<std::string> ids;
  std::vector<ComputerLinkRuntime> runtimes;
  explicit Mesh(const std::vector<std::pair<int, int>>& links) {
    for (int i = 0; i < 5; ++i) {
      ids.push_back("desktop-" + std::to_string(i));
      runtimes.push_back(new_computer_link_runtime({}, {}, ids.back()));
    }
    for (const auto& [a, b] : links) {
      (*runtimes[a].sessions->lock())->emplace(ids[b], connected_session(screen(1920 + b, 1080)));
      (*runtimes[b].sessions->lock())->emplace(ids[a], connected_session(screen(1920 + a, 1080)));
    }
  }
  // Every queued list, taken out before any is applied: one round of the exchange.
  struct Pending {
    std::size_t receiver;
    std::string sender;
    std::string text;
  };
  std::vector<Pending> take_round() {
    std::vector<Pending> pending;
    for (std::size_t i = 0; i < runtimes.size(); ++i) {
      for (const auto& [peer, session] : **runtimes[i].sessions->lock()) {
        while (auto text = session.sender->try_take()) {
          const auto receiver = static_cast<std::size_t>(std::find(ids.begin(), ids.end(), peer) - ids.begin());
          pending.push_back({receiver, ids[i], std::move(*text)});
        }
      }
    }
    return pending;
  }
  std::size_t known_by(std::size_t i) {
    const std::size_t neighbours = (*runtimes[i].sessions->lock())->size();
    return neighbours + (*runtimes[i].relay->lock())->size();
  }
};

void run_exchange(benchmark::State& state, const std::vector<std::pair<int, int>>& links) {
  double messages = 0, rounds = 0, quiet_messages = 0;
  bool complete = true;
  for (auto _ : state) {
    Mesh mesh(links);
    // Each desktop announces itself once its links are up.
    for (const auto& runtime : mesh.runtimes) broadcast_computer_peers(runtime);
    std::size_t sent = 0, round = 0;
    for (auto pending = mesh.take_round(); !pending.empty(); pending = mesh.take_round()) {
      ++round;
      sent += pending.size();
      for (const auto& p : pending) {
        apply_peer_topologies(mesh.runtimes[p.receiver], p.sender, json::parse(p.text));
      }
    }
    // Stable routes: the same lists again change nothing and send nothing.
    for (std::size_t i = 0; i < mesh.runtimes.size(); ++i) {
      broadcast_computer_peers(mesh.runtimes[i]);
      if (mesh.known_by(i) != 4) complete = false;
    }
    auto again = mesh.take_round();
    for (const auto& p : again) apply_peer_topologies(mesh.runtimes[p.receiver], p.sender, json::parse(p.text));
    quiet_messages = static_cast<double>(mesh.take_round().size());
    messages = static_cast<double>(sent);
    rounds = static_cast<double>(round);
  }
  if (!complete) state.SkipWithError("a desktop does not know all four others");
  state.counters["messages"] = messages;
  state.counters["rounds"] = rounds;
  state.counters["after_stable"] = quiet_messages;
}

void BM_PeerExchangeChain(benchmark::State& state) { run_exchange(state, {{0, 1}, {1, 2}, {2, 3}, {3, 4}}); }
BENCHMARK(BM_PeerExchangeChain);
void BM_PeerExchangeRing(benchmark::State& state) { run_exchange(state, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 0}}); }
BENCHMARK(BM_PeerExchangeRing);
void BM_PeerExchangeStar(benchmark::State& state) { run_exchange(state, {{0, 1}, {0, 2}, {0, 3}, {0, 4}}); }
BENCHMARK(BM_PeerExchangeStar);

}  // namespace
}  // namespace korvanet::computers

BENCHMARK_MAIN();
