// The bodies of the commands this subsystem serves itself, by group. The composition root adds
// the bodies of the other subsystems' commands.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>

#include "bridge/command_bridge.hpp"
#include "server/server_start.hpp"
#include "server/service_startup.hpp"

namespace korvanet::bridge {

// restart_app, start_pairing, pairing_status, pairing_security_code, cancel_pairing,
// revoke_device, server_endpoint.
void add_pairing_commands(CommandBodies& bodies);

// Launch at sign-in, clipboard sharing, the OBS settings and the input-access answers.
void add_settings_commands(CommandBodies& bodies);

// The six guide and download links and Windows Security.
void add_link_commands(CommandBodies& bodies);

// save_deck_config, store_custom_deck_icon, choose_application and test_deck_action.
void add_deck_commands(CommandBodies& bodies);

// check_for_update.
void add_update_commands(CommandBodies& bodies);

// How `start_companion_services` starts the server: on `io`, with a fresh `services()` each time,
// listening on `listen_address`.
struct ServerLaunch {
  boost::asio::io_context* io = nullptr;
  std::function<server::ServerServices()> services;
  std::string listen_address = server::kDesktopListenAddress;
};

// startup_preflight_status, start_companion_services (through `checklist`) and
// request_screen_capture_access. The two installers are added with installer_command.
void add_setup_commands(CommandBodies& bodies, ServerLaunch launch, server::SetupChecklist checklist);

// An installer's command: `installer` on the blocking pool; its sentence is the answer (a JSON
// string) or the error; a failed blocking task answers the runtime's description with no prefix.
using Installer = std::function<Result<std::string>()>;
Body installer_command(Installer installer);

// The security code: the first 12 characters of the certificate fingerprint, in upper case.
std::string security_code(std::string_view fingerprint);

// Whether a password means none: absent, empty, or only Unicode white space.
bool is_blank_password(std::string_view text);

// The link of `open_update_destination`: the program's Store page when packaged, else the
// releases section of the maker's site.
std::string update_destination(bool packaged);

// Opens `link` with the desktop's default handler on a thread of its own and waits for it:
// "could not open {label}: {reason}", or "Windows link activation failed" when the thread ends
// abnormally.
Status open_external_url(const std::string& link, const std::string& label);

}  // namespace korvanet::bridge
