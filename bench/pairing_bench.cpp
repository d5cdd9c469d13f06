// PIN confirmation: the time from a POST "/pair/confirm" body to its answer (route logic, without
// the HTTP transport), and how long "state lock" is held by it, registry file write included.
//
// Run from a directory of your choice: KORVANET_CONFIG_DIR is pointed at a fresh temporary
// directory, so the registry is written where a real one would be (same file system as /tmp).
#include <cstdlib>
#include <filesystem>

#include <benchmark/benchmark.h>

#include "common/random.hpp"
#include "common/time_text.hpp"
#include "hub/companion_state.hpp"
#include "pairing/pairing_routes.hpp"

namespace {

using namespace korvanet;

std::filesystem::path make_config_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "korvanet-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  ::setenv("KORVANET_CONFIG_DIR", pattern.c_str(), 1);
  return pattern;
}

server::CompanionState make_companion(const std::filesystem::path& dir) {
  auto companion = server::build_companion_state({dir});
  if (!companion) std::abort();
  return std::move(*companion);
}

struct BenchState {
  std::filesystem::path dir = make_config_dir();
  server::CompanionState companion = make_companion(dir);
  std::string body;

  explicit BenchState(std::size_t stored_devices) {
    auto guard = companion.app.state->lock_or_fatal();
    for (std::size_t i = 0; i < stored_devices; ++i) {
      guard->paired_devices[server::make_auth_token()] = security::Device{
          new_uuid_v4(), "Phone " + std::to_string(i), "ios", utc_timestamp_after(0), utc_timestamp_after(0), false,
          std::nullopt};
    }
    const auto window = server::start_pairing_window(*guard, companion.app.desktop_id);
    body = R"({"pin": ")" + window.pin + R"(", "sessionId": ")" + window.id +
           R"(", "name": "Bench phone", "platform": "android"})";
  }
  ~BenchState() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  BenchState(const BenchState&) = delete;
  BenchState& operator=(const BenchState&) = delete;

  // Takes the device just paired out again, so every iteration writes the same registry size.
  void forget(const std::string& reply_body) {
    const auto token = nlohmann::json::parse(reply_body).at("token").get<std::string>();
    auto guard = companion.app.state->lock_or_fatal();
    guard->paired_devices.erase(token);
  }
};

void BM_ConfirmPairingRoute(benchmark::State& st) {
  BenchState bench(static_cast<std::size_t>(st.range(0)));
  server::RouteInput input;
  input.request.method = "POST";
  input.request.headers = {{"content-type", "application/json"}};
  input.request.body = bench.body;
  input.request.peer_ip = "192.168.1.50";
  for (auto _ : st) {
    server::HttpReply reply = server::confirm_pairing_route(bench.companion.app, input);
    st.PauseTiming();
    if (reply.status != 200) st.SkipWithError("pairing refused");
    bench.forget(reply.body);
    st.ResumeTiming();
  }
}
BENCHMARK(BM_ConfirmPairingRoute)->Arg(1)->Arg(20)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The section run under "state lock": the decision, the new device, the snapshot rebuild and
// the registry write.
void BM_StateLockHeldBySuccess(benchmark::State& st) {
  BenchState bench(static_cast<std::size_t>(st.range(0)));
  const auto request = security::read_confirm_pairing_request(nlohmann::json::parse(bench.body)).value();
  for (auto _ : st) {
    auto guard = bench.companion.app.state->lock_or_fatal();
    server::ConfirmPairingStep step =
        server::confirm_pairing_locked(*guard, "192.168.1.50", request, security::SteadyClock::now());
    st.PauseTiming();
    if (step.reply.status != 200) st.SkipWithError("pairing refused");
    guard->paired_devices.erase(nlohmann::json::parse(step.reply.body).at("token").get<std::string>());
    st.ResumeTiming();
  }
}
BENCHMARK(BM_StateLockHeldBySuccess)->Arg(1)->Arg(20)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A wrong PIN: held only for the checks and the attempt count.
void BM_StateLockHeldByWrongPin(benchmark::State& st) {
  BenchState bench(1);
  security::ConfirmPairingRequest request;
  request.pin = "000000";  // never a PIN: those start at 100000
  for (auto _ : st) {
    auto guard = bench.companion.app.state->lock_or_fatal();
    auto step = server::confirm_pairing_locked(*guard, "192.168.1.50", request, security::SteadyClock::now());
    guard->pairing_attempts.clear();
    benchmark::DoNotOptimize(step);
  }
}
BENCHMARK(BM_StateLockHeldByWrongPin)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
