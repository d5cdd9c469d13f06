#include "companion/companion.hpp"

#include "deck/deck_messages.hpp"
#include "server/family_seams.hpp"

namespace korvanet::companion {

server::ServerServices companion_services() {
  server::ServerServices services = server::companion_server_services();
  return services;
}

void install_device_message_handlers() {
  server::install_family_seams();
  deck::install_deck_message_handlers();
}

}  // namespace korvanet::companion
