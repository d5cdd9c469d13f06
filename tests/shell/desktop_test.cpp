// The desktop application's setup step, focus, exit clean-up and page messages against a scripted
// shell. The setup step starts the companion server (on a loopback port of its own), so this
// program runs inside tests/e2e/isolated.sh.
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "bridge/command_bridge.hpp"
#include "hub/endpoint_record.hpp"
#include "shell/desktop.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace korvanet::shell {
namespace {

using platform::ShellEvent;
using platform::WindowAction;

class ScriptedShell : public platform::DesktopShell {
 public:
  bool has_window(std::string_view label) const override { return window && label == "main"; }
  Status window_action(std::string_view label, WindowAction action) override {
    actions.emplace_back(std::string(label), action);
    if (failing) return fail("the window system refused");
    return {};
  }
  Status run_on_main_thread(std::function<void()>) override { return fail("the event loop has ended"); }
  void request_restart() override { ++restarts; }

  bool window = true;
  bool failing = false;
  int restarts = 0;
  std::vector<std::pair<std::string, WindowAction>> actions;
};

// What the seams were asked to do, in order.
struct SeamLog {
  std::vector<std::string> calls;
};

DesktopOptions recording_options(std::shared_ptr<SeamLog> log, std::filesystem::path config_dir = {}) {
  DesktopOptions options;
  // A port range of its own for each case: a listener of the case before may still be closing.
  static int port = 4700;
  port += 10;
  options.listen_address = "127.0.0.1:" + std::to_string(port);
  options.seams.recover_primary_display = [log] { log->calls.push_back("recover_primary_display"); };
  auto camera = options.seams.create_camera_receiver;
  options.seams.create_camera_receiver = [log, camera, config_dir](server::Subsystems& subsystems,
                                                                   boost::asio::io_context& io) {
    // Before the state, which makes the transport identity on its first start.
    const bool state_made = !config_dir.empty() && std::filesystem::exists(config_dir / "transport-identity-key.der");
    log->calls.push_back(state_made ? "create_camera_receiver after the state" : "create_camera_receiver");
    return camera(subsystems, io);
  };
  options.seams.start_computer_links = [log](server::CompanionState& state, bridge::StateRegistry& states,
                                             boost::asio::io_context&) {
    // Runs with the state and the records of the steps before it.
    log->calls.push_back(states.contains("endpoint") && states.contains("pairing") && !state.auth_token.empty()
                             ? "start_computer_links"
                             : "start_computer_links too early");
  };
  options.seams.stop_cursor_capture = [log](const bridge::StateRegistry&) {
    log->calls.push_back("stop_cursor_capture");
  };
  options.seams.shutdown_second_screen = [log] { log->calls.push_back("shutdown_second_screen"); };
  return options;
}

// True once the server the setup started serves; false after 10 s without.
bool wait_until_serving(const server::ServiceStartup& startup) {
  for (int i = 0; i < 200 && !startup.started->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return startup.started->load();
}

// A page message answered through `app`, waited for.
Result<std::string> send(DesktopApp& app, const std::string& message) {
  auto promise = std::make_shared<std::promise<Result<std::string>>>();
  auto future = promise->get_future();
  app.invoke_handler(message, [promise](Result<std::string> answer) { promise->set_value(std::move(answer)); });
  if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return fail("no answer");
  return future.get();
}

class DesktopAppTest : public ::testing::Test {
 protected:
  korvanet::testing::TempDir dir;
  korvanet::testing::ScopedEnv config{"KORVANET_CONFIG_DIR", dir.path().string()};
  std::shared_ptr<SeamLog> log = std::make_shared<SeamLog>();
};

TEST_F(DesktopAppTest, SetupStartsEveryServiceAndShowsTheWindow) {
  DesktopApp app(recording_options(log, dir.path()));
  ScriptedShell shell;
  shell.failing = true;  // every window operation is still tried
  app.setup_app(shell);

  EXPECT_EQ(log->calls,
            (std::vector<std::string>{"create_camera_receiver", "recover_primary_display", "start_computer_links"}));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "transport-identity-key.der"));
  using A = WindowAction;
  EXPECT_EQ(shell.actions, (std::vector<std::pair<std::string, A>>{
                               {"main", A::center}, {"main", A::unminimize}, {"main", A::show}, {"main", A::focus}}));

  const auto states = app.states();
  const auto endpoint = states->find<server::ServerEndpoint>("endpoint");
  const auto pairing = states->find<server::CompanionState>("pairing");
  const auto startup = states->find<server::ServiceStartup>("runtime");
  ASSERT_TRUE(endpoint && pairing && startup);
  EXPECT_EQ(endpoint->base_url, "http://127.0.0.1:4177");
  EXPECT_EQ(endpoint->ws_url, "ws://127.0.0.1:4177/ws");
  EXPECT_EQ(endpoint->auth_token, pairing->auth_token);
  EXPECT_EQ(endpoint->auth_token.size(), 64u);
  EXPECT_FALSE(endpoint->desktop_name.empty());

  // The server binds in the background; the page sees it through the start command.
  EXPECT_TRUE(wait_until_serving(*startup));
  const auto status = send(app, R"({"command":"start_companion_services","args":{}})");
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_NE(status->find(R"("servicesStarted":true)"), std::string::npos) << *status;

  // A second setup call changes nothing.
  app.setup_app(shell);
  EXPECT_EQ(log->calls.size(), 3u);
}

TEST_F(DesktopAppTest, SecondLaunchRestoresShowsAndFocusesWithoutCentering) {
  DesktopApp app(recording_options(log));
  ScriptedShell shell;
  app.single_instance_focus(shell, {"korvanet", "--ignored"}, "/somewhere");
  using A = WindowAction;
  EXPECT_EQ(shell.actions,
            (std::vector<std::pair<std::string, A>>{{"main", A::unminimize}, {"main", A::show}, {"main", A::focus}}));
  shell.actions.clear();
  shell.window = false;
  app.single_instance_focus(shell, {}, "");
  EXPECT_TRUE(shell.actions.empty());
  EXPECT_TRUE(log->calls.empty());  // no service started
}

TEST_F(DesktopAppTest, ExitCleanUpRunsOnEachExitEventAndIsSafeTwice) {
  DesktopApp app(recording_options(log));
  ScriptedShell shell;
  app.setup_app(shell);
  log->calls.clear();
  app.on_run_event(shell, ShellEvent::exit_requested);
  app.on_run_event(shell, ShellEvent::exit);
  EXPECT_EQ(log->calls, (std::vector<std::string>{"stop_cursor_capture", "shutdown_second_screen",
                                                  "stop_cursor_capture", "shutdown_second_screen"}));
  app.shut_down();
  app.shut_down();
}

// True when this process can bind the UDP port on loopback, as the next process of a restart does.
bool udp_port_free(int port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

// The services keep timers on the runtime's context: shutting down lets them go with the runtime,
// none is left for the app's own end to destroy on a context already gone. Nothing of the server
// outlives it, a start still under way included: no listener thread keeps a port the next process
// of a restart binds.
TEST_F(DesktopAppTest, ShutDownLetsTheServicesGoWithTheRuntime) {
  for (const bool serving : {false, true}) {
    SCOPED_TRACE(serving ? "shut down while serving" : "shut down while starting");
    auto options = recording_options(log);
    const int port = std::stoi(options.listen_address.substr(options.listen_address.rfind(':') + 1));
    DesktopApp app(std::move(options));
    ScriptedShell shell;
    app.setup_app(shell);
    std::weak_ptr<server::Subsystems> subsystems;
    {
      const auto pairing = app.states()->find<server::CompanionState>("pairing");
      ASSERT_TRUE(pairing && pairing->app.subsystems);
      subsystems = pairing->app.subsystems;
      const auto startup = app.states()->find<server::ServiceStartup>("runtime");
      ASSERT_TRUE(startup);
      // Without the wait the shutdown meets the start wherever it has got to.
      if (serving) {
        ASSERT_TRUE(wait_until_serving(*startup));
      }
    }
    app.shut_down();
    EXPECT_TRUE(subsystems.expired());
    EXPECT_FALSE(app.states()->contains("pairing"));
    EXPECT_EQ(app.io(), nullptr);
    // The trackpad's datagrams on N + 1 and the encrypted ones on N + 4.
    EXPECT_TRUE(udp_port_free(port + 1));
    EXPECT_TRUE(udp_port_free(port + 4));
  }
}

TEST_F(DesktopAppTest, PageMessagesReachTheBridge) {
  DesktopApp app(recording_options(log));
  ScriptedShell shell;
  EXPECT_EQ(send(app, R"({"command":"server_endpoint","args":{}})"), fail("Korvanet is still starting"));
  EXPECT_EQ(send(app, R"({"command":"app_version"})"), Result<std::string>("\"" KORVANET_TEST_APP_VERSION "\""));
  app.setup_app(shell);

  const auto endpoint = send(app, R"({"command":"server_endpoint","args":{}})");
  ASSERT_TRUE(endpoint.has_value()) << endpoint.error();
  EXPECT_TRUE(endpoint->starts_with(R"({"baseUrl":"http://127.0.0.1:4177","wsUrl":"ws://127.0.0.1:4177/ws",)"))
      << *endpoint;
  // "args" may be left out or null.
  EXPECT_TRUE(send(app, R"({"command":"server_endpoint"})").has_value());
  EXPECT_TRUE(send(app, R"({"command":"server_endpoint","args":null})").has_value());

  // The shell's own version command, answered before and after the services start.
  EXPECT_EQ(send(app, R"({"command":"app_version","args":{}})"),
            Result<std::string>("\"" KORVANET_TEST_APP_VERSION "\""));

  const std::pair<const char*, std::string> refused[] = {
      {R"({"command":"no_such_command","args":{}})", bridge::unknown_command_text("no_such_command")},
      {R"({"command":"set_autostart_enabled","args":{}})",
       bridge::missing_argument_text("set_autostart_enabled", "enabled")},
      {R"({"args":{}})", "invalid UI command message: missing field `command`"},
      {R"({"command":5,"args":{}})", "invalid UI command message: invalid type: integer `5`, expected a string"},
      {R"({"command":"server_endpoint","args":[]})", "invalid UI command message: `args` must be an object"},
      {R"(["server_endpoint"])", "invalid UI command message: expected an object"},
      {R"({"command":"a","command":"b","args":{}})", "invalid UI command message: duplicate field `command`"},
  };
  for (const auto& [message, text] : refused) {
    EXPECT_EQ(send(app, message), fail(text)) << message;
  }
  const auto garbage = send(app, "{not json");
  ASSERT_FALSE(garbage.has_value());
  EXPECT_TRUE(garbage.error().starts_with("invalid UI command message: ")) << garbage.error();
}

TEST_F(DesktopAppTest, RestartGoesToTheShell) {
  DesktopApp app(recording_options(log));
  ScriptedShell shell;
  app.setup_app(shell);
  bool answered = false;
  app.invoke_handler(R"({"command":"restart_app","args":{}})", [&answered](Result<std::string>) { answered = true; });
  EXPECT_EQ(shell.restarts, 1);  // an inline command: the shell has been asked before the handler returns
  EXPECT_FALSE(answered);
}

}  // namespace
}  // namespace korvanet::shell
