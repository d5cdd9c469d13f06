// Recognising cursor-movement messages for a linked computer, so that bursts of them can collapse
// to their newest member. A pointer message is a "computer.pointer", or a "computer.route" that
// carries one (its "event" has that type) with a text "targetId".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace korvanet::server {

// Where a pointer message goes: the route's "targetId", the pointer's "computerId" (for a route,
// the one inside "event") and the message's "targetToken"; a part that is missing or not a text is
// absent, and an absent part equals only an absent part.
struct PointerRouteKey {
  std::optional<std::string> target_id;
  std::optional<std::string> computer_id;
  std::optional<std::string> target_token;
  bool operator==(const PointerRouteKey&) const = default;
};

// The key of a pointer message; nothing for any other text, or a text that is not JSON.
std::optional<PointerRouteKey> parse_computer_pointer_route(std::string_view text);
// Same for a message already parsed.
std::optional<PointerRouteKey> pointer_route_key(const nlohmann::json& message);
// Whether the text is a pointer message.
bool parse_computer_pointer_route_a(std::string_view text);
// Whether both texts are pointer messages with the same destination.
bool parse_computer_pointer_route_b(std::string_view current, std::string_view next);

}  // namespace korvanet::server
