#include "server/server_start.hpp"

namespace korvanet::server {

boost::asio::awaitable<void> run_headless_companion_server(CompanionState state, std::string listen_address) {
  // The listeners are not part of this build yet: the state is kept alive and nothing is bound.
  (void)state;
  (void)listen_address;
  co_return;
}

}  // namespace korvanet::server
