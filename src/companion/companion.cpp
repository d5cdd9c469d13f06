#include "companion/companion.hpp"

#include "input/trackpad_services.hpp"

namespace korvanet::companion {

server::ServerServices companion_services() {
  server::ServerServices services = server::companion_server_services();
  input::install_trackpad_services(services);
  return services;
}

void install_device_message_handlers() { input::install_trackpad_message_handlers(); }

}  // namespace korvanet::companion
