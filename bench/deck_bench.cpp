// Validation and save of decks at the largest sizes the checks allow, and how long the whole-deck
// save holds "state lock".
//
// Two shapes: the widest tree (32 profiles of 32 pages of 128 buttons, one action each) and the
// fullest page (128 buttons of 16 actions each, mixed types with long members). The tree with 16
// actions on every one of its 131,072 buttons would be a file of some hundred megabytes; its cost
// follows from the two shapes, as both scale linearly.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>

#include "deck/deck_state.hpp"
#include "deck/deck_store.hpp"
#include "deck/store.hpp"
#include "deck/validation.hpp"
#include "hub/companion_state.hpp"

namespace {

using namespace korvanet;
using nlohmann::json;

json mixed_action(std::size_t i) {
  switch (i % 5) {
    case 0:
      return {{"type", "hotkey"}, {"keys", {"primary", "shift", "alt", "meta", "F12"}}};
    case 1:
      return {{"type", "open_url"}, {"url", "https://www.example.com/" + std::string(2000, 'p')}};
    case 2:
      return {{"type", "open_app"},
              {"path", "\"C:\\Program Files\\App\\app.exe\""},
              {"args", std::vector<std::string>(32, std::string(64, 'a'))}};
    case 3:
      return {
          {"type", "obs_source_toggle"}, {"sceneName", std::string(256, 's')}, {"sourceName", std::string(256, 'c')}};
    default:
      return {{"type", "page_switch"}, {"pageId", "page-0"}};
  }
}

deck::StoredDeckConfig make_deck(std::size_t profiles, std::size_t pages, std::size_t actions) {
  deck::StoredDeckConfig d{"profile-0", {}};
  std::size_t button_number = 0;
  for (std::size_t p = 0; p < profiles; ++p) {
    deck::Profile profile{fmt::format("profile-{}", p), fmt::format("Profile {}", p), "page-0", {}};
    for (std::size_t g = 0; g < pages; ++g) {
      deck::DeckPage page{fmt::format("page-{}", g), fmt::format("Page {}", g), 8, {}};
      for (std::size_t b = 0; b < deck::kMaxButtonsPerPage; ++b, ++button_number) {
        deck::DeckButton button{fmt::format("button-{}", button_number),
                                fmt::format("Button {}", b),
                                "app-icon-custom-my-app-0a1b2c.png",
                                "#0f766e",
                                {}};
        for (std::size_t a = 0; a < actions; ++a) {
          button.actions.push_back(actions == 1 ? json{{"type", "volume_up"}} : mixed_action(a + b));
        }
        page.buttons.push_back(std::move(button));
      }
      profile.pages.push_back(std::move(page));
    }
    d.profiles.push_back(std::move(profile));
  }
  return d;
}

const deck::StoredDeckConfig& widest_tree() {
  static const auto d = make_deck(deck::kMaxProfiles, deck::kMaxPagesPerProfile, 1);
  return d;
}

const deck::StoredDeckConfig& fullest_page() {
  static const auto d = make_deck(1, 1, deck::kMaxActionsPerButton);
  return d;
}

const deck::StoredDeckConfig& shape(std::int64_t which) { return which == 0 ? widest_tree() : fullest_page(); }

void label(benchmark::State& state) {
  state.SetLabel(state.range(0) == 0 ? "32x32x128 buttons, 1 action" : "128 buttons, 16 actions");
}

std::filesystem::path bench_dir() {
  static const auto dir = [] {
    auto d = std::filesystem::temp_directory_path() / (fmt::format("korvanet-deck-bench-{}", ::getpid()));
    std::filesystem::create_directories(d);
    ::setenv("KORVANET_CONFIG_DIR", d.c_str(), 1);
    return d;
  }();
  return dir;
}

void BM_ValidateDeckConfig(benchmark::State& state) {
  const auto& d = shape(state.range(0));
  for (auto _ : state) {
    auto result = deck::validate_deck_config(d.profiles, d.active_profile_id);
    if (!result) state.SkipWithError(result.error().c_str());
    benchmark::DoNotOptimize(result);
  }
  label(state);
}
BENCHMARK(BM_ValidateDeckConfig)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_SaveDeckProfiles(benchmark::State& state) {
  const auto& d = shape(state.range(0));
  const auto dir = bench_dir();
  for (auto _ : state) {
    auto result = deck::save_deck_profiles(dir, d.active_profile_id, d.profiles);
    if (!result) state.SkipWithError(result.error().c_str());
  }
  state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(dir / deck::kDeckFileName));
  label(state);
}
BENCHMARK(BM_SaveDeckProfiles)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_LoadStoredDeck(benchmark::State& state) {
  const auto& d = shape(state.range(0));
  const auto dir = bench_dir();
  (void)deck::save_deck_profiles(dir, d.active_profile_id, d.profiles);
  for (auto _ : state) {
    auto loaded = deck::load_stored_deck(dir);
    if (!loaded) state.SkipWithError("the deck did not load");
    benchmark::DoNotOptimize(loaded);
  }
  label(state);
}
BENCHMARK(BM_LoadStoredDeck)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The whole-deck save: validation outside the lock, then the swap, the file write and the copy for
// the patch under "state lock", then the broadcast. "lock_held_ms" repeats the steps done under the
// lock, with the lock taken, and times them.
void BM_SaveDeckConfig(benchmark::State& state) {
  const auto& d = shape(state.range(0));
  bench_dir();
  auto companion = server::build_companion_state({bench_dir()});
  if (!companion) {
    state.SkipWithError(companion.error().c_str());
    return;
  }
  if (auto installed = deck::install_deck(companion->app, bench_dir()); !installed) {
    state.SkipWithError(installed.error().c_str());
    return;
  }
  double held_total_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto profiles = d.profiles;
    state.ResumeTiming();
    auto result = deck::save_deck_config(companion->app, std::move(profiles), d.active_profile_id);
    if (!result) state.SkipWithError(result.error().c_str());
  }
  // Hold time on its own: what stays under the lock now that the file is written outside it (the
  // swap and the draft of the text), timed with the lock taken.
  for (int i = 0; i < 3; ++i) {
    auto profiles = d.profiles;
    auto guard = companion->app.state->lock();
    const auto start = std::chrono::steady_clock::now();
    deck::DeckState& live = deck::live_deck((*guard)->snapshot);
    std::swap(live.profiles, profiles);
    benchmark::DoNotOptimize(deck::profiles_to_value(live.profiles));
    held_total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["lock_held_ms"] = held_total_ms / 3;
  label(state);
}
BENCHMARK(BM_SaveDeckConfig)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
