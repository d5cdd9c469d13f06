// The page's deck commands: the whole-deck save, custom icons, the application chooser and the test
// of one action. The chooser and the action run on the blocking pool.
#include <exception>

#include <boost/asio/awaitable.hpp>

#include "async/blocking.hpp"
#include "bridge/bodies.hpp"
#include "common/base64.hpp"
#include "common/diagnostics.hpp"
#include "common/text_rules.hpp"
#include "deck/application_chooser.hpp"
#include "deck/deck_icons.hpp"
#include "deck/deck_press.hpp"
#include "deck/deck_store.hpp"
#include "deck/execution.hpp"
#include "deck/model.hpp"
#include "hub/companion_state.hpp"
#include "obs/obs_subsystem.hpp"

namespace korvanet::bridge {

namespace asio = boost::asio;
using nlohmann::ordered_json;

namespace {

constexpr std::string_view kPngDataPrefix = "data:image/png;base64,";

Answer save_deck(const CallContext& call) {
  auto profiles = deck::profiles_from_value(call.value("profiles"));
  if (!profiles) return fail(call.invalid_argument("profiles", profiles.error()));
  if (auto saved = deck::save_deck_config(call.pairing().app, std::move(*profiles), call.text("activeProfileId"));
      !saved) {
    return fail(saved.error());
  }
  return ordered_json(nullptr);
}

Answer store_icon(const CallContext& call) {
  const std::string sent = call.text("base64Png");
  std::string_view text = trim_white_space(sent);
  if (text.starts_with(kPngDataPrefix)) text.remove_prefix(kPngDataPrefix.size());
  auto bytes = base64_decode(text);
  if (!bytes) return fail("failed to decode icon base64: " + bytes.error());
  const std::span<const std::uint8_t> png(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
  auto stored = deck::store_custom_deck_icon(call.pairing().app, png, call.opt_text("preferredId"));
  if (!stored) return fail(stored.error());
  return ordered_json(*stored);
}

asio::awaitable<Answer> choose_application(CallContext call) {
  Result<std::optional<deck::ApplicationChoice>> chosen = fail("");
  try {
    auto choosing = server::run_blocking([] { return deck::run_application_chooser(); });
    chosen = co_await std::move(choosing);
  } catch (...) {
    co_return fail("application chooser worker failed: " + exception_text(std::current_exception()));
  }
  if (!chosen) co_return fail(chosen.error());
  if (!*chosen) co_return ordered_json(nullptr);
  const deck::ApplicationChoice& choice = **chosen;
  std::optional<std::string> icon_asset_id;
  if (choice.icon) {
    // An icon that cannot be stored leaves the selection without one.
    auto storing = server::run_blocking(
        [app = call.pairing().app, icon = *choice.icon] { return deck::store_application_icon(app, icon); });
    try {
      if (auto stored = co_await std::move(storing)) icon_asset_id = std::move(*stored);
    } catch (...) {
    }
  }
  co_return deck::to_json(choice, icon_asset_id);
}

asio::awaitable<Answer> test_action(CallContext call) {
  Result<std::optional<deck::DeckAction>> resolved = fail("");
  try {
    // The switches it applies are stored, so it waits on the disk too.
    auto resolving = server::run_blocking(
        [state = call.pairing(), action = call.value("action")] { return deck::test_deck_action(state, action); });
    resolved = co_await std::move(resolving);
  } catch (...) {
    co_return fail("deck action worker failed: " + exception_text(std::current_exception()));
  }
  if (!resolved) co_return fail(resolved.error());
  if (!*resolved) co_return ordered_json(nullptr);
  Status ran;
  try {
    auto running =
        server::run_blocking([action = std::move(**resolved), obs = obs::obs_command_slot(call.pairing().app)] {
          return deck::execute_deck_action(action, *obs);
        });
    ran = co_await std::move(running);
  } catch (...) {
    co_return fail("deck action worker failed: " + exception_text(std::current_exception()));
  }
  if (!ran) co_return fail(ran.error());
  co_return ordered_json(nullptr);
}

}  // namespace

void add_deck_commands(CommandBodies& bodies) {
  bodies.set("save_deck_config", SyncBody(save_deck));
  bodies.set_record_reader("save_deck_config", "profiles", [](const nlohmann::json& value) -> Status {
    if (auto profiles = deck::profiles_from_value(value); !profiles) return fail(profiles.error());
    return {};
  });
  bodies.set("store_custom_deck_icon", SyncBody(store_icon));
  bodies.set("choose_application", AsyncBody(choose_application));
  bodies.set("test_deck_action", AsyncBody(test_action));
}

}  // namespace korvanet::bridge
