#include "shell/desktop.hpp"

#include <algorithm>
#include <utility>

#include "camera/install.hpp"
#include "common/diagnostics.hpp"
#include "common/json/dom.hpp"
#include "companion/companion.hpp"
#include "computers/start.hpp"
#include "hub/endpoint_record.hpp"
#include "hub/endpoints.hpp"
#include "second_screen/display_layout.hpp"
#include "second_screen/session_manager.hpp"
#include "shell/app_config.hpp"
#include "shell/page_set.hpp"

namespace korvanet::shell {

namespace {

using platform::WindowAction;

// The bridge's application handle over the shell.
class ShellAppHandle : public bridge::AppHandle {
 public:
  explicit ShellAppHandle(platform::DesktopShell& shell) : shell_(shell) {}
  void restart() override { shell_.request_restart(); }
  Status run_on_main_thread(std::function<void()> step) override { return shell_.run_on_main_thread(std::move(step)); }

 private:
  platform::DesktopShell& shell_;
};

// Each result is ignored: a failing operation does not stop the next.
void send_window(platform::DesktopShell& shell, std::initializer_list<WindowAction> actions) {
  if (!shell.has_window(kMainWindow)) return;
  for (auto action : actions) (void)shell.window_action(kMainWindow, action);
}

std::string message_error(std::string_view reason) { return "invalid UI command message: " + std::string(reason); }

}  // namespace

DesktopSeams desktop_seams() {
  DesktopSeams seams;
  seams.create_camera_receiver = [](server::Subsystems& subsystems, boost::asio::io_context& io) {
    return camera::install_camera_receiver(subsystems, io);
  };
  seams.recover_primary_display = [] { second_screen::recover_primary_display(); };
  seams.start_computer_links = computers::start_computer_links;
  seams.stop_cursor_capture = computers::stop_computer_links_capture;
  seams.shutdown_second_screen = [] { second_screen::shutdown_second_screen(); };
  return seams;
}

DesktopApp::DesktopApp(DesktopOptions options) : options_(std::move(options)) {}

DesktopApp::~DesktopApp() { shut_down(); }

void DesktopApp::setup_app(platform::DesktopShell& shell) {
  if (set_up_) return;
  set_up_ = true;
  // The shell's async runtime, created on first use.
  runtime_ = std::make_unique<server::Runtime>();
  auto& seams = options_.seams;
  // The camera receiver exists before anything else, in the registry the state takes over below.
  subsystems_ = std::make_shared<server::Subsystems>();
  if (auto camera = seams.create_camera_receiver(*subsystems_, runtime_->io()); !camera) fatal(camera.error());
  seams.recover_primary_display();

  server::CompanionState state = server::new_companion_state();
  state.app.subsystems = subsystems_;
  if (auto installed = companion::install_companion(state.app); !installed) fatal(installed.error());

  auto endpoint = std::make_shared<server::ServerEndpoint>();
  endpoint->desktop_name = server::local_desktop_name();
  endpoint->auth_token = state.auth_token;
  endpoint->lan_addresses = server::lan_addresses();
  states_->manage("endpoint", std::move(endpoint));
  states_->manage("pairing", std::make_shared<server::CompanionState>(state));

  seams.start_computer_links(state, *states_, runtime_->io());

  auto startup = std::make_shared<server::ServiceStartup>();
  server::spawn_companion_server(runtime_->io(), *startup, std::move(state), companion::companion_services(),
                                 options_.listen_address);
  states_->manage("runtime", std::move(startup));

  app_handle_ = std::make_shared<ShellAppHandle>(shell);
  bridge_ = std::make_unique<bridge::CommandBridge>(
      runtime_->io(), states_, app_handle_, companion::build_command_bodies(runtime_->io(), options_.listen_address));

  send_window(shell, {WindowAction::center, WindowAction::unminimize, WindowAction::show, WindowAction::focus});
}

void DesktopApp::single_instance_focus(platform::DesktopShell& shell, const std::vector<std::string>&,
                                       const std::string&) {
  send_window(shell, {WindowAction::unminimize, WindowAction::show, WindowAction::focus});
}

void DesktopApp::on_run_event(platform::DesktopShell&, platform::ShellEvent) {
  options_.seams.stop_cursor_capture(*states_);
  options_.seams.shutdown_second_screen();
}

void DesktopApp::invoke_handler(std::string message, platform::MessageReply reply) {
  auto parsed = strict_json::parse_value(message);
  if (!parsed) return reply(fail(message_error(parsed.error().message)));
  if (!parsed->is_object()) return reply(fail(message_error("expected an object")));
  const strict_json::StrictObject object(*parsed);
  auto name = object.string("command");
  if (!name) return reply(fail(message_error(name.error())));
  nlohmann::json args = nlohmann::json::object();
  if (auto it = parsed->find("args"); it != parsed->end() && !it->is_null()) {
    if (!it->is_object()) return reply(fail(message_error("`args` must be an object")));
    args = std::move(*it);
  }
  // The shell's own command, answered whatever state the services are in.
  if (*name == kAppVersionCommand) return reply(nlohmann::json(std::string(app_version())).dump());
  if (!bridge_) return reply(fail("Korvanet is still starting"));
  bridge::Call call{*name, std::move(args), [reply](bridge::Answer answer) {
                      if (!answer) return reply(fail(answer.error()));
                      reply(answer->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
                    }};
  if (bridge_->invoke(std::move(call)) == bridge::Handled::no) reply(fail(bridge::unknown_command_text(*name)));
}

void DesktopApp::shut_down() {
  if (std::exchange(shut_down_, true)) return;
  // The workers reach process-wide data (the desktop's mouse, the journal): they end before main.
  if (subsystems_) subsystems_->stop();
  if (subsystems_) subsystems_->join();
  bridge_.reset();
  // The services the states hold keep timers and sockets on the runtime's context: they end first.
  states_ = std::make_shared<bridge::StateRegistry>();
  subsystems_.reset();
  runtime_.reset();
}

int run_desktop_app(const std::vector<std::string>& args) {
  // WebDriver starts the program with "--automation"; only then may it drive the web view.
  const bool automation = std::find(args.begin(), args.end(), "--automation") != args.end();
  platform::ShellConfig config = build_app_context(embedded_pages(), automation);
  DesktopApp app;
  platform::ShellHooks hooks;
  hooks.setup = [&app](platform::DesktopShell& shell) { app.setup_app(shell); };
  hooks.second_instance = [&app](platform::DesktopShell& shell, const std::vector<std::string>& arguments,
                                 const std::string& cwd) { app.single_instance_focus(shell, arguments, cwd); };
  hooks.run_event = [&app](platform::DesktopShell& shell, platform::ShellEvent event) {
    app.on_run_event(shell, event);
  };
  hooks.message = [&app](std::string message, platform::MessageReply reply) {
    app.invoke_handler(std::move(message), std::move(reply));
  };
  // The new process binds the same ports and takes the same files.
  hooks.before_restart = [&app] { app.shut_down(); };
  auto code = platform::run_desktop_shell(args, std::move(config), std::move(hooks));
  if (!code) fatal("failed to build Korvanet desktop app: " + code.error());
  app.shut_down();
  return *code;
}

}  // namespace korvanet::shell
