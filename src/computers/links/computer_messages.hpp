// The "computer." family and "client.hello" in the device message dispatcher: who each type is
// accepted from, what it reads, which link service it calls. Dropped messages get no answer and
// no log line; "client.hello" and "computer.displays.get" from a paired computer are answered with
// "computer.displays" in every case, also without a runtime (headless mode).
#pragma once

namespace korvanet::server {
class Dispatcher;
}

namespace korvanet::computers {

void install_computer_messages(server::Dispatcher& dispatcher);

}  // namespace korvanet::computers
