// The clipboard family of device messages. The bridge takes no update from devices yet, so an
// update is checked and answered with the reason it is refused.
#pragma once

#include "hub/dispatcher.hpp"

namespace korvanet::clipboard {

void install_clipboard_message_handlers(server::Dispatcher& dispatcher);

}  // namespace korvanet::clipboard
