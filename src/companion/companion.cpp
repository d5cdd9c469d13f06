#include "companion/companion.hpp"

#include "deck/deck_messages.hpp"
#include "input/controller_keyboard_messages.hpp"
#include "input/encrypted_input.hpp"
#include "input/trackpad_services.hpp"
#include "hub/family_seams.hpp"

namespace korvanet::companion {

server::ServerServices companion_services() {
  server::ServerServices services = server::companion_server_services();
  input::install_trackpad_services(services);
  services.run_encrypted_trackpad_listener = input::run_encrypted_trackpad_listener;
  return services;
}

void install_device_message_handlers() {
  // The least answers of the families not built yet first; the real handlers replace them.
  server::install_family_seams();
  deck::install_deck_message_handlers();
  input::install_trackpad_message_handlers();
  input::install_controller_keyboard_message_handlers();
}

}  // namespace korvanet::companion
