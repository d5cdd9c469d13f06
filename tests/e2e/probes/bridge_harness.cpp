// The command bridge driven as the desktop shell drives it, for the tests in a private network
// namespace. Each line of standard input is one call, {"id": any, "name": text, "args": object};
// each line of standard output one answer, {"id", "value"} or {"id", "error"} (unknown names:
// {"id", "handled": false, "error"}). The main thread delivers the calls and runs the main-thread
// steps; a restart prints {"restart": true}. Ends when standard input closes.
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <variant>

#include "async/runtime.hpp"
#include "bridge/command_bridge.hpp"
#include "camera/install.hpp"
#include "commands/setup_modes.hpp"
#include "common/diagnostics.hpp"
#include "companion/companion.hpp"
#include "computers/start.hpp"
#include "hub/companion_state.hpp"
#include "hub/endpoint_record.hpp"
#include "hub/endpoints.hpp"
#include "platform/elevation.hpp"
#include "platform/environment.hpp"
#include "second_screen/display_layout.hpp"
#include "second_screen/session_manager.hpp"
#include "server/service_startup.hpp"

namespace {

using namespace korvanet;
using nlohmann::json;

struct Line {
  std::string text;
};
struct Step {
  std::function<void()> run;
};
struct End {};
using Item = std::variant<Line, Step, End>;

class MainQueue {
 public:
  void push(Item item) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      if (std::holds_alternative<End>(item)) closed_ = true;
      items_.push_back(std::move(item));
    }
    ready_.notify_one();
  }
  bool accepting() {
    std::lock_guard lock(mutex_);
    return !closed_;
  }
  Item pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return !items_.empty(); });
    Item item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Item> items_;
  bool closed_ = false;
};

std::mutex output_mutex;

// Answers keep their key order, as the page receives them.
void print_line(const nlohmann::ordered_json& value) {
  std::lock_guard lock(output_mutex);
  const std::string text = value.dump() + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

class HarnessApp : public bridge::AppHandle {
 public:
  explicit HarnessApp(MainQueue& queue) : queue_(queue) {}
  void restart() override { print_line({{"restart", true}}); }
  Status run_on_main_thread(std::function<void()> step) override {
    if (!queue_.accepting()) return fail("the event loop has ended");
    queue_.push(Step{std::move(step)});
    return {};
  }

 private:
  MainQueue& queue_;
};

}  // namespace

int main(int argc, char** argv) {
  // Started elevated by a setup operation, the harness stands in for the program's own modes.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--setup-windows-components") platform::exit_process(commands::run_windows_components_setup());
    if (arg == "--setup-android-usb") platform::exit_process(commands::run_android_usb_setup());
  }
  // The desktop's start and exit steps of the second screen, as the shell runs them.
  second_screen::recover_primary_display();
  server::Runtime runtime;
  server::CompanionState state = server::new_companion_state();
  if (auto installed = companion::install_companion(state.app); !installed) fatal(installed.error());
  // The camera receiver, as the desktop application's setup step installs it.
  if (auto camera = camera::install_camera_receiver(*state.app.subsystems, runtime.io()); !camera) {
    fatal(camera.error());
  }
  const auto subsystems = state.app.subsystems;

  auto endpoint = std::make_shared<server::ServerEndpoint>();
  endpoint->desktop_name = server::local_desktop_name();
  endpoint->auth_token = state.auth_token;
  endpoint->lan_addresses = server::lan_addresses();
  auto states = std::make_shared<bridge::StateRegistry>();
  states->manage("endpoint", endpoint);
  states->manage("pairing", std::make_shared<server::CompanionState>(state));
  // The computer links' start, as the desktop application's setup step runs it.
  computers::start_computer_links(state, *states, runtime.io());
  const std::string listen = platform::env_var("KORVANET_HARNESS_LISTEN").value_or(server::kDesktopListenAddress);
  auto startup = std::make_shared<server::ServiceStartup>();
  // KORVANET_HARNESS_SERVE=1: the companion server starts too, as the desktop application starts it
  // (the link tests need a desktop that linked computers can reach).
  if (platform::env_var("KORVANET_HARNESS_SERVE") == "1") {
    server::spawn_companion_server(runtime.io(), *startup, state, companion::companion_services(), listen);
  }
  states->manage("runtime", startup);

  MainQueue queue;
  auto app = std::make_shared<HarnessApp>(queue);
  bridge::CommandBridge bridge(runtime.io(), states, app, companion::build_command_bodies(runtime.io(), listen));

  std::thread reader([&queue] {
    std::string line;
    while (std::getline(std::cin, line)) queue.push(Line{line});
    queue.push(End{});
  });
  for (;;) {
    Item item = queue.pop();
    if (std::holds_alternative<End>(item)) break;
    if (auto* step = std::get_if<Step>(&item)) {
      step->run();
      continue;
    }
    const json request = json::parse(std::get<Line>(item).text);
    const json id = request.value("id", json(nullptr));
    const std::string name = request.at("name").get<std::string>();
    bridge::Call call{name, request.value("args", json::object()), [id](bridge::Answer answer) {
                        if (answer) {
                          print_line({{"id", id}, {"value", *answer}});
                        } else {
                          print_line({{"id", id}, {"error", answer.error()}});
                        }
                      }};
    if (bridge.invoke(std::move(call)) == bridge::Handled::no) {
      print_line({{"id", id}, {"handled", false}, {"error", bridge::unknown_command_text(name)}});
    }
  }
  reader.join();
  computers::stop_computer_links_capture(*states);
  second_screen::shutdown_second_screen();
  subsystems->stop();
  subsystems->join();
  return 0;
}
