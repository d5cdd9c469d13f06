#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <map>
#include <set>

#include "async/blocking.hpp"
#include "async/runtime.hpp"
#include "bridge/command_bridge.hpp"
#include "bridge_support.hpp"
#include "hub/endpoint_record.hpp"
#include "server/service_startup.hpp"
#include "support/server_fixture.hpp"

namespace korvanet::bridge {
namespace {

using nlohmann::json;
using testing::TestApp;

// Bodies that only count their runs, with every state registered.
class BridgeTest : public server::testing::ServerFixture {
 protected:
  std::shared_ptr<StateRegistry> full_states() {
    auto states = std::make_shared<StateRegistry>();
    states->manage("pairing", std::make_shared<server::CompanionState>(companion));
    states->manage("endpoint", std::make_shared<server::ServerEndpoint>());
    states->manage("runtime", std::make_shared<server::ServiceStartup>());
    for (const char* key : {"links", "layout", "connections", "capture"}) states->manage(key, std::make_shared<int>(0));
    return states;
  }

  CommandBodies counting_bodies() {
    CommandBodies bodies;
    for (const auto& entry : command_table()) {
      bodies.set(entry.name, SyncBody([this](const CallContext& call) -> Answer {
                   std::lock_guard lock(mutex);
                   ++runs[call.command()];
                   return json(call.command());
                 }));
    }
    return bodies;
  }

  CommandBridge make_bridge(std::shared_ptr<StateRegistry> states, CommandBodies bodies) {
    return CommandBridge(runtime.io(), std::move(states), app, std::move(bodies));
  }

  int runs_of(const std::string& name) {
    std::lock_guard lock(mutex);
    return runs[name];
  }
  int total_runs() {
    std::lock_guard lock(mutex);
    int total = 0;
    for (auto& [name, count] : runs) total += count;
    return total;
  }

  // A value the command accepts for each argument; optional ones are left out.
  static json valid_args(const CommandSpec& entry) {
    json args = json::object();
    for (const auto& arg : entry.args) {
      switch (arg.kind) {
        case ArgKind::text:
          args[std::string(arg.key)] = "x";
          break;
        case ArgKind::boolean:
          args[std::string(arg.key)] = true;
          break;
        case ArgKind::u16:
          args[std::string(arg.key)] = 4455;
          break;
        case ArgKind::number:
          args[std::string(arg.key)] = 1.5;
          break;
        case ArgKind::record:
        case ArgKind::any:
          args[std::string(arg.key)] = json::object();
          break;
        default:
          break;
      }
    }
    return args;
  }

  static json wrong_value(ArgKind kind) {
    switch (kind) {
      case ArgKind::text:
      case ArgKind::opt_text:
        return 5;
      case ArgKind::u16:
      case ArgKind::opt_u32:
      case ArgKind::number:
        return "5";
      default:
        return "true";
    }
  }

  server::Runtime runtime;
  std::shared_ptr<TestApp> app = std::make_shared<TestApp>();
  std::mutex mutex;
  std::map<std::string, int> runs;
};

TEST_F(BridgeTest, TheTableHoldsTheSixtyTwoCommandsSortedByName) {
  const auto table = command_table();
  ASSERT_EQ(table.size(), 62u);
  std::set<std::string_view> names;
  for (std::size_t i = 0; i < table.size(); ++i) {
    names.insert(table[i].name);
    EXPECT_GE(table[i].name.size(), 11u) << table[i].name;
    EXPECT_LE(table[i].name.size(), 32u) << table[i].name;
    if (i > 0) {
      EXPECT_LT(table[i - 1].name, table[i].name);
    }
    EXPECT_EQ(find_command(table[i].name), &table[i]);
  }
  EXPECT_EQ(names.size(), 62u);
  // The five commands that read `pairing` first.
  std::set<std::string_view> pairing_first;
  for (const auto& entry : table) {
    if (entry.pairing_first) pairing_first.insert(entry.name);
  }
  EXPECT_EQ(pairing_first,
            (std::set<std::string_view>{"configure_camera", "configure_camera_audio", "configure_second_screen_mode",
                                        "stop_second_screen", "store_custom_deck_icon"}));
}

TEST_F(BridgeTest, EveryNameRunsItsBodyOnceAndNoOtherNameRunsAnything) {
  auto bridge = make_bridge(full_states(), counting_bodies());
  for (const auto& entry : command_table()) {
    const std::string name(entry.name);
    auto answer = testing::call(bridge, name, valid_args(entry));
    ASSERT_TRUE(answer) << name;
    EXPECT_EQ(*answer, json(name)) << name;
    EXPECT_EQ(runs_of(name), 1) << name;
  }
  const int before = total_runs();
  for (const auto& entry : command_table()) {
    std::string upper(entry.name);
    upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
    for (const std::string& other : {upper, std::string(entry.name) + " ", " " + std::string(entry.name),
                                     std::string(entry.name.substr(0, entry.name.size() - 1))}) {
      auto pending = testing::send(bridge, other, valid_args(entry));
      EXPECT_EQ(pending.handled, Handled::no) << other;
      EXPECT_FALSE(pending.answered()) << other;
    }
  }
  for (const char* other : {"", "x", "START_PAIRING", "start_pairing\n", "start-pairing"}) {
    EXPECT_FALSE(testing::call(bridge, other)) << other;
  }
  EXPECT_EQ(total_runs(), before);
}

TEST_F(BridgeTest, AMissingNullOrIllTypedArgumentNamesCommandAndKeyAndRunsNothing) {
  auto bridge = make_bridge(full_states(), counting_bodies());
  for (const auto& entry : command_table()) {
    const std::string name(entry.name);
    for (const auto& arg : entry.args) {
      const std::string key(arg.key);
      const bool optional =
          arg.kind == ArgKind::opt_text || arg.kind == ArgKind::opt_bool || arg.kind == ArgKind::opt_u32;
      json missing = valid_args(entry);
      missing.erase(key);
      json null = valid_args(entry);
      null[key] = nullptr;
      json wrong = valid_args(entry);
      wrong[key] = wrong_value(arg.kind);
      const int before = runs_of(name);
      for (const json& args : {missing, null}) {
        auto answer = testing::call(bridge, name, args);
        ASSERT_TRUE(answer) << name;
        if (optional || (arg.kind == ArgKind::any && args.contains(key))) {
          EXPECT_TRUE(*answer) << name << " " << key << " " << args.dump();
        } else {
          ASSERT_FALSE(*answer) << name << " " << key;
          EXPECT_EQ(answer->error(), missing_argument_text(name, key));
        }
      }
      if (arg.kind != ArgKind::record && arg.kind != ArgKind::any) {
        auto answer = testing::call(bridge, name, wrong);
        ASSERT_TRUE(answer);
        ASSERT_FALSE(*answer) << name << " " << key;
        EXPECT_NE(answer->error().find("`" + key + "`"), std::string::npos) << answer->error();
        EXPECT_NE(answer->error().find("`" + name + "`"), std::string::npos) << answer->error();
      }
      const int expected_runs = optional ? 2 : (arg.kind == ArgKind::any ? 1 : 0);
      EXPECT_EQ(runs_of(name) - before, expected_runs) << name << " " << key;
    }
  }
}

json with(json base, const json& extra) {
  base.update(extra);
  return base;
}

TEST_F(BridgeTest, NumbersAreCheckedAgainstTheirKindsRange) {
  auto bridge = make_bridge(full_states(), counting_bodies());
  const json obs = {{"host", "h"}, {"password", nullptr}};
  const json camera = {
      {"deviceId", "d"}, {"active", true}, {"position", "front"}, {"resolution", "720p"}, {"torch", false}};
  struct Case {
    std::string name;
    json args;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"save_obs_config", with(obs, {{"port", 0}}), true},
      {"save_obs_config", with(obs, {{"port", 65535}}), true},
      {"save_obs_config", with(obs, {{"port", 65536}}), false},
      {"save_obs_config", with(obs, {{"port", 70000}}), false},
      {"save_obs_config", with(obs, {{"port", -1}}), false},
      {"save_obs_config", with(obs, {{"port", 4455.5}}), false},
      {"save_obs_config", with(obs, {{"port", "4455"}}), false},
      {"configure_camera", with(camera, {{"zoom", 2}}), true},
      {"configure_camera", with(camera, {{"zoom", -0.5}}), true},
      {"configure_camera", with(camera, {{"zoom", "1.0"}}), false},
      {"configure_camera", with(camera, {{"zoom", 1}, {"fps", 4294967295u}}), true},
      {"configure_camera", with(camera, {{"zoom", 1}, {"fps", 4294967296u}}), false},
      {"configure_camera", with(camera, {{"zoom", 1}, {"fps", -1}}), false},
      {"configure_camera", with(camera, {{"zoom", 1}, {"fps", 30.5}}), false},
      {"configure_camera", with(camera, {{"zoom", 1}, {"screenSaver", "yes"}}), false},
      // Keys a command does not read are ignored.
      {"revoke_device", {{"deviceId", "a"}, {"device", 5}, {"extra", {1, 2}}}, true},
  };
  for (const auto& c : cases) {
    const int before = runs_of(c.name);
    auto answer = testing::call(bridge, c.name, c.args);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->has_value(), c.accepted) << c.name << " " << c.args.dump();
    EXPECT_EQ(runs_of(c.name) - before, c.accepted ? 1 : 0);
  }
  auto port = testing::call(bridge, "save_obs_config", with(obs, {{"port", 65536}}));
  EXPECT_EQ(port->error(),
            invalid_argument_text("save_obs_config", "port", "invalid value: integer `65536`, expected u16"));
}

TEST_F(BridgeTest, AnArgumentPayloadThatIsNotAnObjectFailsOnlyCommandsWithArguments) {
  auto bridge = make_bridge(full_states(), counting_bodies());
  auto revoke = testing::call(bridge, "revoke_device", json::array({"a"}));
  ASSERT_FALSE(*revoke);
  EXPECT_EQ(revoke->error(), invalid_argument_text("revoke_device", "deviceId", "the arguments are not a JSON object"));
  EXPECT_EQ(runs_of("revoke_device"), 0);
  EXPECT_TRUE(*testing::call(bridge, "start_pairing", json(nullptr)));
}

TEST_F(BridgeTest, TheFirstFailureInReadingOrderIsAnswered) {
  auto states = std::make_shared<StateRegistry>();  // nothing registered
  auto bridge = make_bridge(states, counting_bodies());
  struct Case {
    std::string name;
    json args;
    std::string error;
  };
  const std::vector<Case> cases = {
      // Arguments before states...
      {"revoke_device", json::object(), missing_argument_text("revoke_device", "deviceId")},
      {"revoke_device", {{"deviceId", "a"}}, missing_state_text("revoke_device", "pairing")},
      {"save_deck_config", {{"profiles", json::array()}}, missing_argument_text("save_deck_config", "activeProfileId")},
      // ...each group in table order...
      {"start_companion_services", json::object(), missing_state_text("start_companion_services", "runtime")},
      {"pair_computer", {{"pin", "1"}}, missing_argument_text("pair_computer", "address")},
      {"pair_computer",
       {{"address", "a"}, {"pin", "1"}, {"securityCode", "c"}},
       missing_state_text("pair_computer", "links")},
      {"configure_camera_audio",
       {{"deviceId", "d"}, {"microphone", true}},
       missing_state_text("configure_camera_audio", "pairing")},
      // ...except the five that read `pairing` first.
      {"stop_second_screen", json::object(), missing_state_text("stop_second_screen", "pairing")},
      {"configure_camera", json::object(), missing_state_text("configure_camera", "pairing")},
      {"store_custom_deck_icon", json::object(), missing_state_text("store_custom_deck_icon", "pairing")},
  };
  for (const auto& c : cases) {
    auto answer = testing::call(bridge, c.name, c.args);
    ASSERT_TRUE(answer);
    ASSERT_FALSE(*answer) << c.name;
    EXPECT_EQ(answer->error(), c.error);
  }
  states->manage("pairing", std::make_shared<server::CompanionState>(companion));
  EXPECT_EQ(testing::call(bridge, "configure_camera", json::object())->error(),
            missing_argument_text("configure_camera", "deviceId"));
  EXPECT_EQ(testing::call(bridge, "reset_computer_pairings")->error(),
            missing_state_text("reset_computer_pairings", "links"));
  // A state registered under the key with another type is not the command's state.
  states->manage("runtime", std::make_shared<int>(1));
  EXPECT_EQ(testing::call(bridge, "startup_preflight_status")->error(),
            missing_state_text("startup_preflight_status", "runtime"));
  EXPECT_EQ(total_runs(), 0);
}

TEST_F(BridgeTest, InlineBodiesAnswerBeforeTheBridgeReturnsAndTasksAfter) {
  auto bodies = counting_bodies();
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<std::thread::id> ran_on{};
  bodies.set("start_pairing", SyncBody([&](const CallContext&) -> Answer {
               ran_on = std::this_thread::get_id();
               return json(1);
             }));
  bodies.set("check_for_update", SyncBody([released](const CallContext&) -> Answer {
               released.wait();
               return json(2);
             }));
  auto bridge = make_bridge(full_states(), std::move(bodies));
  auto inline_call = testing::send(bridge, "start_pairing");
  EXPECT_TRUE(inline_call.answered());
  EXPECT_EQ(ran_on.load(), std::this_thread::get_id());
  auto task = testing::send(bridge, "check_for_update");
  EXPECT_EQ(task.handled, Handled::yes);
  EXPECT_FALSE(task.answered());
  release.set_value();
  EXPECT_EQ(*task.get(), json(2));
  EXPECT_EQ(*task.answers, 1);
}

TEST_F(BridgeTest, TwoTaskCommandsAnswerEachWhenItsOwnBodyEnds) {
  auto bodies = counting_bodies();
  std::promise<void> second_answered;
  auto gate = second_answered.get_future().share();
  // The update check ends only after the checklist has answered: two tasks run side by side.
  bodies.set("check_for_update", AsyncBody([gate](CallContext) -> boost::asio::awaitable<Answer> {
               auto blocking = server::run_blocking([gate] {
                 gate.wait();
                 return 0;
               });
               co_await std::move(blocking);
               co_return json("update");
             }));
  bodies.set("startup_preflight_status", SyncBody([](const CallContext&) -> Answer { return json("checks"); }));
  auto bridge = make_bridge(full_states(), std::move(bodies));
  auto first = testing::send(bridge, "check_for_update");
  auto second = testing::send(bridge, "startup_preflight_status");
  EXPECT_EQ(*second.get(), json("checks"));
  EXPECT_FALSE(first.answered());
  second_answered.set_value();
  EXPECT_EQ(*first.get(), json("update"));
}

TEST_F(BridgeTest, ABodyThatThrowsIsAnsweredOnceAsAnError) {
  auto bodies = counting_bodies();
  auto thrower = SyncBody([](const CallContext&) -> Answer { throw std::runtime_error("boom"); });
  bodies.set("start_pairing", thrower);
  bodies.set("setup_android_usb", thrower);
  bodies.set("check_for_update", AsyncBody([](CallContext) -> boost::asio::awaitable<Answer> {
               throw std::runtime_error("boom");
               co_return json(nullptr);
             }));
  auto bridge = make_bridge(full_states(), std::move(bodies));
  for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
           {"start_pairing", "command start_pairing failed: boom"},
           {"setup_android_usb", "blocking task failed: boom"},
           {"check_for_update", "command check_for_update failed: boom"}}) {
    auto pending = testing::send(bridge, name);
    auto answer = pending.get();
    ASSERT_FALSE(answer) << name;
    EXPECT_EQ(answer.error(), text);
    EXPECT_EQ(*pending.answers, 1);
  }
}

}  // namespace
}  // namespace korvanet::bridge
