// The deck's device messages: "button.invoke" presses a button and runs its actions on the
// blocking pool, one after another; "deck.page.select" shows another page of the active profile.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "hub/dispatcher.hpp"

namespace korvanet::deck {

boost::asio::awaitable<void> handle_button_invoke(server::HandlerContext context);
boost::asio::awaitable<void> handle_deck_page_select(server::HandlerContext context);

// Installs both handlers into the dispatcher.
void install_deck_message_handlers(server::Dispatcher& dispatcher);

}  // namespace korvanet::deck
