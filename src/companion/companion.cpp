#include "companion/companion.hpp"

#include "companion/unbuilt_families.hpp"
#include "deck/deck_messages.hpp"
#include "input/controller_keyboard_messages.hpp"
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
  deck::install_deck_message_handlers(*dispatcher);
  input::install_trackpad_message_handlers(*dispatcher);
  input::install_controller_keyboard_message_handlers(*dispatcher);
  return dispatcher;
}

}  // namespace korvanet::companion
