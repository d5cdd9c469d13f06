// The desktop application: the setup step that starts every service once the window exists, the
// focus of the running window on a second launch, the clean-up on exit and the page's UI commands
// handed to the command bridge.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "async/runtime.hpp"
#include "bridge/command_bridge.hpp"
#include "hub/companion_state.hpp"
#include "hub/subsystems.hpp"
#include "platform/desktop_shell.hpp"
#include "server/service_startup.hpp"

namespace korvanet::shell {

// Where the subsystems that are not part of this build yet plug into the desktop's start and
// exit. Each does nothing until its subsystem replaces it.
struct DesktopSeams {
  // The camera receiver's shared objects, before any device connects.
  std::function<Status(server::Subsystems&, boost::asio::io_context&)> create_camera_receiver;
  // If an earlier run left the virtual monitor primary, a physical monitor becomes primary again;
  // a failure is the second screen's own line and does not stop the start.
  std::function<void()> recover_primary_display;
  // Computer links: loads the stored links and layout, builds the link runtime and the
  // cursor-sharing context around copies of them, and registers the cursor context, the runtime and
  // both stores. Unreadable files stay in their stores; nothing here waits on the network. (Link
  // sessions and cursor sharing do not run yet.)
  std::function<void(server::CompanionState&, bridge::StateRegistry&, boost::asio::io_context& io)>
      start_computer_links;
  // The exit clean-up; each may run more than once.
  std::function<void(const bridge::StateRegistry&)> stop_cursor_capture;
  std::function<void()> shutdown_second_screen;
};

// The seams of this build: the camera receiver, the second screen's primary-display repair and
// clean-up, and the computer links' start; nothing for the rest.
DesktopSeams desktop_seams();

struct DesktopOptions {
  DesktopSeams seams = desktop_seams();
  std::string listen_address = server::kDesktopListenAddress;
};

class DesktopApp {
 public:
  explicit DesktopApp(DesktopOptions options = {});
  DesktopApp(const DesktopApp&) = delete;
  DesktopApp& operator=(const DesktopApp&) = delete;
  ~DesktopApp();

  // The shell's setup hook: once, on the main thread, right after the window "main" exists.
  void setup_app(platform::DesktopShell& shell);
  // A second desktop launch: the running window is restored, shown and focused (not centered).
  void single_instance_focus(platform::DesktopShell& shell, const std::vector<std::string>& arguments,
                             const std::string& working_directory);
  // The exit request and the final exit: cursor sharing and second screens stop (safe to repeat).
  void on_run_event(platform::DesktopShell& shell, platform::ShellEvent event);
  // One page message {"command": name, "args": {...}}: handed to the command bridge; the reply is
  // the JSON text of the answer or its error text.
  void invoke_handler(std::string message, platform::MessageReply reply);

  // Once the event loop has ended (or before a restart): stops and joins the workers, lets the
  // states go (empty after it), then ends the runtime. Later calls do nothing.
  void shut_down();

  std::shared_ptr<const bridge::StateRegistry> states() const { return states_; }
  boost::asio::io_context* io() { return runtime_ ? &runtime_->io() : nullptr; }

 private:
  DesktopOptions options_;
  std::unique_ptr<server::Runtime> runtime_;
  std::shared_ptr<bridge::StateRegistry> states_ = std::make_shared<bridge::StateRegistry>();
  std::shared_ptr<bridge::AppHandle> app_handle_;
  std::unique_ptr<bridge::CommandBridge> bridge_;
  std::shared_ptr<server::Subsystems> subsystems_;
  bool set_up_ = false;
  bool shut_down_ = false;
};

// The desktop application's entry: builds the shell and runs it until the window closes; the
// exit code. A shell that cannot be built is fatal ("failed to build Korvanet desktop app: ...").
int run_desktop_app(const std::vector<std::string>& args);

}  // namespace korvanet::shell
