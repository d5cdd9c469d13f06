// The OBS client against scripted OBS servers (tests/obs/client/fake_obs.py) on loopback, inside
// the private network namespace of isolated.sh. Waits have generous deadlines; the retry delays are
// checked from below only, and told apart by the states the client went through.
#include "obs/obs_client.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "async/runtime.hpp"
#include "obs/obs_config.hpp"
#include "obs/obs_state.hpp"
#include "obs/obs_subsystem.hpp"
#include "support/server_fixture.hpp"

extern char** environ;

namespace korvanet::obs {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One fake OBS server process; its log is read back as JSON lines.
class FakeObs {
 public:
  FakeObs(const std::filesystem::path& log, std::uint16_t port, std::vector<std::string> options) : log_(log) {
    std::vector<std::string> argv = {KORVANET_PYTHON, std::string(KORVANET_TESTS_DIR) + "/obs/client/fake_obs.py",
                                     std::to_string(port), log.string()};
    argv.insert(argv.end(), options.begin(), options.end());
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) pid_ = -1;
    EXPECT_GT(pid_, 0);
    EXPECT_TRUE(wait_for([&] { return count("listening") > 0; })) << "the fake OBS server did not start";
  }
  ~FakeObs() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  std::vector<json> events() const {
    std::vector<json> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(json::parse(line));
    }
    return out;
  }
  std::vector<json> events(const std::string& name) const {
    std::vector<json> out;
    for (auto& e : events()) {
      if (e["event"] == name) out.push_back(e);
    }
    return out;
  }
  std::size_t count(const std::string& name) const { return events(name).size(); }
  // The requests received, in order: their "d".
  std::vector<json> requests() const {
    std::vector<json> out;
    for (auto& e : events("recv")) {
      if (e["message"].value("op", -1) == 6) out.push_back(e["message"]["d"]);
    }
    return out;
  }

  template <class Pred>
  static bool wait_for(Pred pred, Clock::duration limit = 40s) {
    const auto deadline = Clock::now() + limit;
    while (!pred()) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

 private:
  std::filesystem::path log_;
  pid_t pid_ = -1;
};

class ObsClientTest : public server::testing::ServerFixture {
 protected:
  void SetUp() override {
    obs_snapshot_part()->write_initial(locked().snapshot);
    ASSERT_TRUE(app.subsystems->provide(std::make_shared<ObsCommandSlot>()));
  }
  void TearDown() override {
    client.stop();
    client.join();
  }

  void configure(std::uint16_t port, std::optional<std::string> password) {
    ASSERT_TRUE(save_obs_config_file({"127.0.0.1", port, std::move(password)}, dir.path()));
  }
  void start() {
    client.start(app, runtime.io().get_executor(), [this](ObsClientPhase phase) {
      std::lock_guard lock(phases_mutex);
      phases.push_back(phase);
    });
  }
  ObsState stored() { return obs_state_from_value(app.state->lock_or_fatal()->snapshot.obs); }
  std::vector<ObsClientPhase> seen() {
    std::lock_guard lock(phases_mutex);
    return phases;
  }
  // The phases after the first `skip` ones, up to the next connecting.
  static double gap(const json& before, const json& after) {
    return after["t"].get<double>() - before["t"].get<double>();
  }

  // The "obs" patches heard until one carries `last` (or the wait's deadline).
  std::vector<json> obs_patches_until(const json& last) {
    std::vector<json> out;
    FakeObs::wait_for([&] {
      for (const auto& m : drain(rx)) {
        if (m["type"] == "state.patch" && m["state"].contains("obs")) out.push_back(m["state"]["obs"]);
      }
      return !out.empty() && out.back() == last;
    });
    return out;
  }

  server::Runtime runtime;
  BroadcastReceiver<std::string> rx = app.device_broadcast.subscribe();
  ObsClient client;
  std::mutex phases_mutex;
  std::vector<ObsClientPhase> phases;
};

using P = ObsClientPhase;

TEST_F(ObsClientTest, AStopBeforeTheStartKeepsItFromStarting) {
  // A shutdown that overtakes the server's start: the late start must not leave a client running
  // that nobody stops, nor one that a join waits for.
  client.stop();
  start();
  // A start takes the command slot before it spawns anything: a refused one leaves it free.
  EXPECT_FALSE(obs_command_slot(app)->installed());
  client.join();
  EXPECT_TRUE(seen().empty());
}

TEST_F(ObsClientTest, AStopRacingTheStartEndsTheClient) {
  // Ctrl+C while the server starts: the stop may see the start before the start has finished.
  for (int round = 0; round < 50; ++round) {
    auto racing = std::make_unique<ObsClient>();
    std::thread stopper([&] { racing->stop(); });
    racing->start(app, runtime.io().get_executor(), [](ObsClientPhase) {});
    stopper.join();
    racing->stop();
    racing->join();
  }
}

TEST_F(ObsClientTest, IdentifiesWithThePasswordAndCarriesOutCommands) {
  configure(4460, "s3cret p\xc3\xa4ss");
  FakeObs obs(dir / "obs.log", 4460, {"--password", "s3cret p\xc3\xa4ss"});
  start();
  ASSERT_TRUE(FakeObs::wait_for([&] { return stored().current_scene == "Scene A"; }));
  EXPECT_EQ(stored(), (ObsState{true, true, "Scene A", false, false}));
  ASSERT_EQ(obs.count("identified"), 1u);
  const json identify = obs.events("recv").at(0)["message"];
  EXPECT_EQ(identify["op"], 1);
  EXPECT_EQ(identify["d"]["rpcVersion"], 1);
  EXPECT_EQ(identify["d"]["eventSubscriptions"], 205);
  const auto initial = obs.requests();
  ASSERT_EQ(initial.size(), 3u);
  EXPECT_EQ(initial[0]["requestId"], "req_init_record");
  EXPECT_EQ(initial[1]["requestId"], "req_init_stream");
  EXPECT_EQ(initial[2]["requestId"], "req_init_scene");

  // Deck actions go through the slot the client filled.
  ASSERT_TRUE(validate_obs_action({{"type", "obs_scene_switch"}, {"sceneName", "Scene B"}}, *obs_command_slot(app)));
  ASSERT_TRUE(validate_obs_action({{"type", "obs_record_toggle"}}, *obs_command_slot(app)));
  ASSERT_TRUE(FakeObs::wait_for([&] { return stored().current_scene == "Scene B" && stored().is_recording; }));
  ASSERT_TRUE(validate_obs_action(
      {{"type", "obs_source_toggle"}, {"sceneName", "Sc_ne/\xc3\xa9"}, {"sourceName", "Cam"}}, *obs_command_slot(app)));
  ASSERT_TRUE(FakeObs::wait_for([&] { return obs.requests().size() >= 8; }));
  const auto chain = obs.requests();
  EXPECT_EQ(chain[5]["requestType"], "GetSceneItemId");
  EXPECT_EQ(chain[6]["requestType"], "GetSceneItemEnabled");
  EXPECT_EQ(chain[7]["requestType"], "SetSceneItemEnabled");
  EXPECT_EQ(chain[7]["requestData"],
            (json{{"sceneName", "Sc_ne/\xc3\xa9"}, {"sceneItemId", 7}, {"sceneItemEnabled", false}}));

  // Devices heard the newest state as an "obs" patch.
  const json newest = {{"isConfigured", true},
                       {"isConnected", true},
                       {"currentScene", "Scene B"},
                       {"isRecording", true},
                       {"isStreaming", false}};
  EXPECT_EQ(obs_patches_until(newest).back(), newest);
  EXPECT_EQ(obs.count("connect"), 1u);
}

TEST_F(ObsClientTest, WrongPasswordIsRetriedAfterThreeSeconds) {
  configure(4461, "wrong");
  FakeObs obs(dir / "obs.log", 4461, {"--password", "right"});
  start();
  ASSERT_TRUE(FakeObs::wait_for([&] { return obs.count("connect") >= 2; }));
  EXPECT_FALSE(stored().is_connected);
  EXPECT_TRUE(stored().is_configured);
  EXPECT_GE(obs.count("auth_failed"), 1u);
  EXPECT_GE(gap(obs.events("disconnect").at(0), obs.events("connect").at(1)), 2.5);
  const auto p = seen();
  ASSERT_GE(p.size(), 5u);
  EXPECT_EQ(std::vector<P>(p.begin(), p.begin() + 5),
            (std::vector<P>{P::connecting, P::hello, P::identified_check, P::waiting, P::connecting}));
}

TEST_F(ObsClientTest, NoHelloMeansNoIdentifyAndTheWriterIsClosed) {
  configure(4462, "pw");
  FakeObs obs(dir / "obs.log", 4462, {"--no-hello"});
  start();
  ASSERT_TRUE(FakeObs::wait_for([&] { return obs.count("connect") >= 2; }));
  EXPECT_TRUE(obs.events("recv").empty()) << "the client answered a message that was no Hello";
  EXPECT_EQ(obs.events("disconnect").at(0)["code"], 1000);  // the client's close frame
  EXPECT_GE(gap(obs.events("disconnect").at(0), obs.events("connect").at(1)), 2.5);
  const auto p = seen();
  EXPECT_EQ(std::vector<P>(p.begin(), p.begin() + 5),
            (std::vector<P>{P::connecting, P::hello, P::identified_check, P::waiting, P::connecting}));
  EXPECT_FALSE(stored().is_connected);
}

TEST_F(ObsClientTest, ACloseMidRequestPausesTwoSecondsAndReconnects) {
  configure(4463, std::nullopt);
  FakeObs obs(dir / "obs.log", 4463, {"--close-on-first-request"});
  start();
  ASSERT_TRUE(FakeObs::wait_for([&] { return obs.count("identified") >= 2 && stored().is_connected; }));
  EXPECT_GE(gap(obs.events("disconnect").at(0), obs.events("connect").at(1)), 1.5);
  const auto p = seen();
  ASSERT_GE(p.size(), 6u);
  EXPECT_EQ(std::vector<P>(p.begin(), p.begin() + 6),
            (std::vector<P>{P::connecting, P::hello, P::identified_check, P::running, P::pause, P::connecting}));
  // Connected, then disconnected, then connected again: each a patch.
  std::vector<bool> connected;
  for (const auto& m : drain(rx)) {
    if (m["type"] == "state.patch") connected.push_back(m["state"]["obs"]["isConnected"]);
  }
  ASSERT_GE(connected.size(), 3u);
  EXPECT_EQ(std::vector<bool>(connected.begin(), connected.begin() + 3), (std::vector<bool>{true, false, true}));
}

TEST_F(ObsClientTest, UnknownAndMalformedMessagesAreIgnoredOnTheDefaultAddress) {
  // No obs.json: 127.0.0.1:4455, no password.
  FakeObs obs(dir / "obs.log", 4455, {"--noise"});
  start();
  ASSERT_TRUE(FakeObs::wait_for([&] { return stored().current_scene == "Noise Scene"; }));
  EXPECT_TRUE(stored().is_connected);
  EXPECT_FALSE(obs.events("recv").at(0)["message"]["d"].contains("authentication"));
  EXPECT_EQ(obs.count("connect"), 1u);
  EXPECT_EQ(obs.count("disconnect"), 0u);
}

TEST_F(ObsClientTest, ASilentServerIsLeftAndAQueuedSettingsChangeTakesEffectAfterTheRetry) {
  configure(4464, std::nullopt);
  FakeObs silent(dir / "silent.log", 4464, {"--silent"});
  FakeObs obs(dir / "obs.log", 4465, {"--password", "new"});
  start();
  ASSERT_TRUE(FakeObs::wait_for([&] { return silent.count("connect") == 1; }));
  // Queued while the client waits for a Hello that never comes.
  ASSERT_TRUE(save_obs_config(*obs_command_slot(app), {"127.0.0.1", 4465, "new"}, dir.path()));
  ASSERT_TRUE(FakeObs::wait_for([&] { return stored().is_connected; }));
  EXPECT_EQ(obs.count("identified"), 1u);
  EXPECT_EQ(silent.count("connect"), 1u);
  // The fake writes its log on its own: the disconnect may land after the client is identified.
  ASSERT_TRUE(FakeObs::wait_for([&] { return silent.count("disconnect") == 1; }));
  EXPECT_GE(gap(silent.events("connect").at(0), silent.events("disconnect").at(0)),
            std::chrono::duration<double>(kObsHandshakeReadLimit).count() - 0.5);
  const auto p = seen();
  EXPECT_EQ(std::vector<P>(p.begin(), p.begin() + 5),
            (std::vector<P>{P::connecting, P::hello, P::waiting, P::connecting, P::hello}));
}

TEST_F(ObsClientTest, ASettingsChangeWhileRunningReconnectsWithTheNewSettings) {
  configure(4466, std::nullopt);
  FakeObs first(dir / "first.log", 4466, {});
  FakeObs second(dir / "second.log", 4467, {"--password", "pw2"});
  start();
  ASSERT_TRUE(FakeObs::wait_for([&] { return stored().is_connected; }));
  ASSERT_TRUE(save_obs_config(*obs_command_slot(app), {"127.0.0.1", 4467, "pw2"}, dir.path()));
  ASSERT_TRUE(FakeObs::wait_for([&] { return second.count("identified") == 1 && stored().is_connected; }));
  ASSERT_TRUE(FakeObs::wait_for([&] { return first.count("disconnect") == 1; }));
  EXPECT_EQ(first.events("disconnect").at(0)["code"], 1000);
  EXPECT_GE(gap(first.events("disconnect").at(0), second.events("connect").at(0)), 1.5);
  EXPECT_EQ(first.count("connect"), 1u);
}

TEST_F(ObsClientTest, AFloodOfSceneChangesReachesDevicesAsFewPatchesWithTheNewestState) {
  configure(4468, std::nullopt);
  // 3000 distinct scene names, every tenth one over the name bound, then "Final".
  FakeObs obs(dir / "obs.log", 4468, {"--flood", "3000", "--flood-name-bytes", std::to_string(kObsNameLimit + 1)});
  start();
  const json newest = {{"isConfigured", true},
                       {"isConnected", true},
                       {"currentScene", "Final"},
                       {"isRecording", false},
                       {"isStreaming", false}};
  const auto heard = obs_patches_until(newest);
  ASSERT_EQ(heard.back(), newest);
  EXPECT_LT(heard.size(), 300u);
  for (const auto& patch : heard) {
    EXPECT_LE(patch.value("currentScene", "").size(), kObsNameLimit);
  }
}

}  // namespace
}  // namespace korvanet::obs
