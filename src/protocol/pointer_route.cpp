#include "protocol/pointer_route.hpp"

#include <nlohmann/json.hpp>

#include "common/json/device_message.hpp"

namespace korvanet::server {

namespace {

std::optional<std::string> text_at(const nlohmann::json& value, const nlohmann::json::json_pointer& pointer) {
  if (!value.contains(pointer)) return std::nullopt;
  const auto& found = value.at(pointer);
  if (!found.is_string()) return std::nullopt;
  return found.get<std::string>();
}

}  // namespace

std::optional<PointerRouteKey> parse_computer_pointer_route(std::string_view text) {
  // Cheap refusal for the common case: every pointer message names its type somewhere.
  if (text.find("computer.pointer") == std::string_view::npos) return std::nullopt;
  const auto value = strict_json::parse_device_message(text);
  if (value.is_discarded()) return std::nullopt;
  return pointer_route_key(value);
}

std::optional<PointerRouteKey> pointer_route_key(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  // Most messages are of neither type, which is told without building a pointer.
  const auto type_member = value.find("type");
  if (type_member == value.end() || !type_member->is_string()) return std::nullopt;
  const auto& type = type_member->get_ref<const std::string&>();
  if (type != "computer.pointer" && type != "computer.route") return std::nullopt;
  const auto target_token = text_at(value, nlohmann::json::json_pointer("/targetToken"));
  if (type == "computer.pointer") {
    return PointerRouteKey{std::nullopt, text_at(value, nlohmann::json::json_pointer("/computerId")), target_token};
  }
  if (type == "computer.route") {
    const auto event_type = text_at(value, nlohmann::json::json_pointer("/event/type"));
    const auto target_id = text_at(value, nlohmann::json::json_pointer("/targetId"));
    if (event_type != "computer.pointer" || !target_id) return std::nullopt;
    return PointerRouteKey{target_id, text_at(value, nlohmann::json::json_pointer("/event/computerId")), target_token};
  }
  return std::nullopt;
}

bool parse_computer_pointer_route_a(std::string_view text) { return parse_computer_pointer_route(text).has_value(); }

bool parse_computer_pointer_route_b(std::string_view current, std::string_view next) {
  const auto a = parse_computer_pointer_route(current);
  if (!a) return false;
  const auto b = parse_computer_pointer_route(next);
  return b && *a == *b;
}

}  // namespace korvanet::server
