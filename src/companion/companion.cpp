#include "companion/companion.hpp"

namespace korvanet::companion {

server::ServerServices companion_services() {
  server::ServerServices services = server::companion_server_services();
  return services;
}

void install_device_message_handlers() {}

}  // namespace korvanet::companion
