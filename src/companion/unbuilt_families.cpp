#include "companion/unbuilt_families.hpp"

#include "hub/dispatcher.hpp"

namespace korvanet::companion {

using namespace server;

namespace {

using boost::asio::awaitable;

awaitable<void> ignore(HandlerContext) { co_return; }

}  // namespace

void install_unbuilt_families(Dispatcher& dispatcher) {
  // Computer links: without the link runtime every type of the family has no effect. The answer
  // to a linked computer's hello needs this desktop's display topology, which comes with them.
  for (const char* type :
       {"client.hello", "computer.key", "computer.media", "computer.button", "computer.scroll", "computer.pointer",
        "computer.gesture", "computer.peers", "computer.route", "computer.layout", "computer.displays.get",
        "computer.control.release", "computer.control.takeover"}) {
    dispatcher.install(type, ignore);
  }
}

}  // namespace korvanet::companion
