#include "input/trackpad_event.hpp"

#include <fmt/format.h>

namespace korvanet::input {

namespace {

using nlohmann::json;

const char* type_name(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "a boolean";
    case json::value_t::string:
      return "a string";
    case json::value_t::array:
      return "an array";
    case json::value_t::object:
      return "an object";
    case json::value_t::number_float:
      return "a fractional number";
    default:
      return v.is_number_integer() && v.get<std::int64_t>() < 0 ? "a negative integer" : "an integer";
  }
}

std::unexpected<std::string> wrong_type(const char* key, const json& v, const char* expected) {
  return fail(fmt::format("invalid type for `{}`: {}, expected {}", key, type_name(v), expected));
}

// The member, or none when it is absent or null.
const json* member(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

Result<const json*> required(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return fail(fmt::format("missing field `{}`", key));
  return &*it;
}

Result<double> number(const json& v, const char* key) {
  if (!v.is_number()) return wrong_type(key, v, "a number");
  return v.get<double>();
}

Result<double> required_number(const json& object, const char* key) {
  auto v = required(object, key);
  if (!v) return fail(v.error());
  return number(**v, key);
}

Result<std::optional<double>> optional_number(const json& object, const char* key) {
  const json* v = member(object, key);
  if (!v) return std::optional<double>{};
  auto n = number(*v, key);
  if (!n) return fail(n.error());
  return std::optional<double>{*n};
}

Result<bool> boolean(const json& v, const char* key) {
  if (!v.is_boolean()) return wrong_type(key, v, "a boolean");
  return v.get<bool>();
}

Result<bool> required_boolean(const json& object, const char* key) {
  auto v = required(object, key);
  if (!v) return fail(v.error());
  return boolean(**v, key);
}

Result<std::optional<bool>> optional_boolean(const json& object, const char* key) {
  const json* v = member(object, key);
  if (!v) return std::optional<bool>{};
  auto b = boolean(*v, key);
  if (!b) return fail(b.error());
  return std::optional<bool>{*b};
}

// Built values hold small positive integers as signed; parsed text holds them as unsigned.
bool is_non_negative_integer(const json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

Result<std::optional<std::uint64_t>> optional_seq(const json& object) {
  const json* v = member(object, "seq");
  if (!v) return std::optional<std::uint64_t>{};
  if (!is_non_negative_integer(*v)) {
    return wrong_type("seq", *v, "a non-negative integer of 64 bits");
  }
  return std::optional<std::uint64_t>{v->get<std::uint64_t>()};
}

Result<std::optional<std::uint8_t>> optional_fingers(const json& object) {
  const json* v = member(object, "fingers");
  if (!v) return std::optional<std::uint8_t>{};
  if (!is_non_negative_integer(*v) || v->get<std::uint64_t>() > 255) {
    return fail(fmt::format("invalid value for `fingers`: {}, expected an integer from 0 to 255", v->dump()));
  }
  return std::optional<std::uint8_t>{static_cast<std::uint8_t>(v->get<std::uint64_t>())};
}

Result<TrackpadButton> button(const json& object) {
  auto v = required(object, "button");
  if (!v) return fail(v.error());
  if (!(*v)->is_string()) return wrong_type("button", **v, "a string");
  const auto& text = (*v)->get_ref<const std::string&>();
  if (text == "left") return TrackpadButton::left;
  if (text == "right") return TrackpadButton::right;
  return fail(fmt::format("unknown variant `{}`, expected `left` or `right`", text));
}

Result<TrackpadGesture> gesture(const json& object) {
  auto v = required(object, "gesture");
  if (!v) return fail(v.error());
  if (!(*v)->is_string()) return wrong_type("gesture", **v, "a string");
  const auto& text = (*v)->get_ref<const std::string&>();
  if (text == "space_left") return TrackpadGesture::space_left;
  if (text == "space_right") return TrackpadGesture::space_right;
  return fail(fmt::format("unknown variant `{}`, expected `space_left` or `space_right`", text));
}

// Unwraps a Result into `target` or returns its error from the enclosing reader.
#define KORVANET_READ(target, expression)               \
  do {                                                  \
    auto read_value_ = (expression);                    \
    if (!read_value_) return fail(read_value_.error()); \
    target = std::move(*read_value_);                   \
  } while (false)

Result<TrackpadEvent> read_contact(const json& o) {
  trackpad_event::Contact e;
  KORVANET_READ(e.active, required_boolean(o, "active"));
  KORVANET_READ(e.fingers, optional_fingers(o));
  std::optional<double> dx, dy;
  KORVANET_READ(dx, optional_number(o, "dx"));
  KORVANET_READ(dy, optional_number(o, "dy"));
  e.dx = dx.value_or(0);
  e.dy = dy.value_or(0);
  KORVANET_READ(e.seq, optional_seq(o));
  return e;
}

Result<TrackpadEvent> read_move(const json& o) {
  trackpad_event::Move e;
  KORVANET_READ(e.dx, required_number(o, "dx"));
  KORVANET_READ(e.dy, required_number(o, "dy"));
  KORVANET_READ(e.dt, optional_number(o, "dt"));
  if (const json* p = member(o, "profile")) {
    if (!p->is_string()) return wrong_type("profile", *p, "a string");
    e.profile = p->get<std::string>();
  }
  KORVANET_READ(e.seq, optional_seq(o));
  return e;
}

Result<TrackpadEvent> read_scroll(const json& o) {
  trackpad_event::Scroll e;
  KORVANET_READ(e.dx, required_number(o, "dx"));
  KORVANET_READ(e.dy, required_number(o, "dy"));
  KORVANET_READ(e.dt, optional_number(o, "dt"));
  KORVANET_READ(e.natural, optional_boolean(o, "natural"));
  KORVANET_READ(e.seq, optional_seq(o));
  return e;
}

Result<TrackpadEvent> read_click(const json& o) {
  trackpad_event::Click e;
  KORVANET_READ(e.button, button(o));
  KORVANET_READ(e.seq, optional_seq(o));
  return e;
}

Result<TrackpadEvent> read_button(const json& o) {
  trackpad_event::Button e;
  KORVANET_READ(e.button, button(o));
  KORVANET_READ(e.active, required_boolean(o, "active"));
  KORVANET_READ(e.seq, optional_seq(o));
  return e;
}

Result<TrackpadEvent> read_gesture(const json& o) {
  trackpad_event::SystemGesture e;
  KORVANET_READ(e.gesture, gesture(o));
  KORVANET_READ(e.seq, optional_seq(o));
  return e;
}

#undef KORVANET_READ

}  // namespace

Result<TrackpadEvent> read_trackpad_event(const json& message) {
  if (!message.is_object()) return fail(fmt::format("invalid type: {}, expected an object", type_name(message)));
  auto event = required(message, "event");
  if (!event) return fail(event.error());
  if (!(*event)->is_string()) return wrong_type("event", **event, "a string");
  const auto& name = (*event)->get_ref<const std::string&>();
  if (name == "contact") return read_contact(message);
  if (name == "move") return read_move(message);
  if (name == "scroll") return read_scroll(message);
  if (name == "click") return read_click(message);
  if (name == "button") return read_button(message);
  if (name == "system_gesture") return read_gesture(message);
  if (name == "reset") return trackpad_event::Reset{};
  return fail(fmt::format(
      "unknown variant `{}`, expected one of `contact`, `move`, `scroll`, `click`, `button`, `system_gesture`, "
      "`reset`",
      name));
}

std::optional<std::uint64_t> trackpad_event_seq(const TrackpadEvent& event) {
  return std::visit(
      [](const auto& e) -> std::optional<std::uint64_t> {
        if constexpr (requires { e.seq; }) {
          return e.seq;
        } else {
          return std::nullopt;
        }
      },
      event);
}

bool trackpad_event_is_release(const TrackpadEvent& event) {
  if (const auto* button = std::get_if<trackpad_event::Button>(&event)) return !button->active;
  if (const auto* contact = std::get_if<trackpad_event::Contact>(&event)) return !contact->active;
  return std::holds_alternative<trackpad_event::Reset>(event);
}

SendOutcome send_trackpad_item(const TrackpadSender& sender, QueuedTrackpadEvent item) {
  item.queued_at = std::chrono::steady_clock::now();
  if (trackpad_event_is_release(item.event)) return sender.send_past_bound(std::move(item));
  return sender.try_send(std::move(item));
}

Status queue_trackpad_event(const TrackpadSender& sender, const json& message, const std::string& owner_token) {
  auto event = read_trackpad_event(message);
  if (!event) return fail("invalid trackpad event: " + event.error());
  // A full queue drops the event like a lost datagram; the worker's state stays consistent.
  if (send_trackpad_item(sender, {std::move(*event), owner_token}) == SendOutcome::closed) {
    return fail("trackpad worker unavailable: sending on a closed channel");
  }
  return {};
}

Status queue_trackpad_record(const TrackpadSender& sender, const TrackpadEvent& event, const TrackpadOwner& owner) {
  if (send_trackpad_item(sender, {event, owner}) == SendOutcome::closed) {
    return fail("trackpad worker unavailable: sending on a closed channel");
  }
  return {};
}

void queue_trackpad_reset(const TrackpadSender& sender, const std::string& owner_token) {
  (void)send_trackpad_item(sender, {trackpad_event::Reset{}, owner_token});
}

}  // namespace korvanet::input
