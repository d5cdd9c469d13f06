#include "companion/companion.hpp"

#include "clipboard/clipboard_messages.hpp"
#include "companion/unbuilt_families.hpp"
#include "companion/unbuilt_snapshot_parts.hpp"
#include "deck/deck_messages.hpp"
#include "input/controller_keyboard_messages.hpp"
#include "input/device_release.hpp"
#include "input/encrypted_input.hpp"
#include "input/trackpad_services.hpp"

namespace korvanet::companion {

server::ServerServices companion_services() {
  server::ServerServices services = server::companion_server_services();
  input::install_trackpad_services(services);
  services.run_encrypted_trackpad_listener = input::run_encrypted_trackpad_listener;
  return services;
}

std::shared_ptr<const server::Dispatcher> build_dispatcher() {
  auto dispatcher = std::make_shared<server::Dispatcher>();
  install_unbuilt_families(*dispatcher);
  clipboard::install_clipboard_message_handlers(*dispatcher);
  deck::install_deck_message_handlers(*dispatcher);
  input::install_trackpad_message_handlers(*dispatcher);
  input::install_controller_keyboard_message_handlers(*dispatcher);
  return dispatcher;
}

std::shared_ptr<const server::HubExtensions> build_hub_extensions() {
  auto extensions = std::make_shared<server::HubExtensions>();
  // Device observers, in the order their releases run.
  extensions->add(input::gamepad_release());
  extensions->add(server::camera_session_release());
  extensions->add(server::computer_link_session_release());
  extensions->add(input::remote_keyboard_release());
  extensions->add(input::trackpad_mode_release());
  extensions->add(server::second_screen_session_release());
  // Snapshot parts.
  add_unbuilt_snapshot_parts(*extensions);
  return extensions;
}

Status install_companion(server::AppState& state) {
  state.dispatcher = build_dispatcher();
  state.extensions = build_hub_extensions();
  return server::write_initial_snapshot(state);
}

}  // namespace korvanet::companion
