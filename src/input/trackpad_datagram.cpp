#include "input/trackpad_datagram.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <string_view>

#include "common/json/device_message.hpp"
#include "common/text.hpp"

namespace korvanet::input {

namespace {

using nlohmann::json;

constexpr std::string_view kSbt2Magic = "SBT2";

std::uint64_t read_u64_le(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

float read_f32_le(const std::uint8_t* p) {
  std::uint32_t bits = 0;
  for (int i = 3; i >= 0; --i) bits = (bits << 8) | p[i];
  return std::bit_cast<float>(bits);
}

bool within_delta(double v) { return std::abs(v) <= kTrackpadDatagramMaxDelta; }

bool starts_with_magic(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= kSbt2Magic.size() && std::memcmp(bytes.data(), kSbt2Magic.data(), kSbt2Magic.size()) == 0;
}

const char* button_side(std::uint8_t choice) { return choice == 2 ? "right" : "left"; }

bool is_string_in(const json& object, const char* key, std::initializer_list<std::string_view> accepted) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return false;
  const auto& value = it->get_ref<const std::string&>();
  for (auto a : accepted) {
    if (value == a) return true;
  }
  return false;
}

bool is_bounded_number(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return false;
  const double v = it->get<double>();
  return std::isfinite(v) && within_delta(v);
}

}  // namespace

namespace {

// The fixed fields of a well-formed binary datagram; the token views the bytes.
struct Sbt2Fields {
  std::uint8_t kind = 0;
  std::uint64_t seq = 0;
  double dx = 0;
  double dy = 0;
  std::uint8_t count = 0;
  std::uint8_t choice = 0;
  std::string_view token;
};

std::optional<Sbt2Fields> read_sbt2_fields(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < Sbt2Datagram::kHeaderSize) return std::nullopt;
  if (!starts_with_magic(bytes)) return std::nullopt;
  const std::uint8_t* d = bytes.data();
  if (d[4] != Sbt2Datagram::kVersion) return std::nullopt;
  const std::size_t token_length = d[24];
  if (token_length == 0 || bytes.size() != Sbt2Datagram::kHeaderSize + token_length) return std::nullopt;
  Sbt2Fields f;
  f.dx = read_f32_le(d + 14);
  f.dy = read_f32_le(d + 18);
  if (!std::isfinite(f.dx) || !std::isfinite(f.dy) || !within_delta(f.dx) || !within_delta(f.dy)) return std::nullopt;
  f.count = d[22];
  f.choice = d[23];
  if (f.count > 5 || f.choice > 2) return std::nullopt;
  f.token = std::string_view(reinterpret_cast<const char*>(d + Sbt2Datagram::kHeaderSize), token_length);
  if (!is_valid_utf8(f.token)) return std::nullopt;
  f.kind = d[5];
  if (f.kind < 1 || f.kind > 7) return std::nullopt;
  f.seq = read_u64_le(d + 6);
  return f;
}

TrackpadButton button_of(std::uint8_t choice) { return choice == 2 ? TrackpadButton::right : TrackpadButton::left; }

}  // namespace

bool is_sbt2_datagram(std::span<const std::uint8_t> bytes) { return starts_with_magic(bytes); }

std::optional<Sbt2Record> decode_sbt2_record(std::span<const std::uint8_t> bytes) {
  const auto f = read_sbt2_fields(bytes);
  if (!f) return std::nullopt;
  // Each kind builds its record whole: assigning over a default event leaves the optimiser unsure
  // whether the moved-from alternative was ever set.
  switch (f->kind) {
    case 1:
      return Sbt2Record{f->token, std::nullopt, trackpad_event::Contact{f->count == 1, f->count, f->dx, f->dy, f->seq}};
    case 2:
      return Sbt2Record{f->token, std::nullopt, trackpad_event::Move{f->dx, f->dy, std::nullopt, std::nullopt, f->seq}};
    case 3:
      return Sbt2Record{
          f->token, std::nullopt,
          trackpad_event::Scroll{f->dx, f->dy, std::nullopt,
                                 f->choice == 0 ? std::nullopt : std::optional<bool>(f->choice == 1), f->seq}};
    case 4:
      return Sbt2Record{f->token, std::nullopt, trackpad_event::Click{button_of(f->choice), f->seq}};
    case 5:
      return Sbt2Record{f->token, f->count != 0, trackpad_event::Reset{}};
    case 6:
      return Sbt2Record{f->token, std::nullopt, trackpad_event::Button{button_of(f->choice), f->count != 0, f->seq}};
    default:
      return Sbt2Record{f->token, std::nullopt,
                        trackpad_event::SystemGesture{
                            f->dx < 0 ? TrackpadGesture::space_left : TrackpadGesture::space_right, f->seq}};
  }
}

std::optional<DecodedTrackpadDatagram> decode_sbt2_datagram(std::span<const std::uint8_t> bytes) {
  const auto f = read_sbt2_fields(bytes);
  if (!f) return std::nullopt;
  std::string token(f->token);
  const double dx = f->dx;
  const double dy = f->dy;
  const std::uint8_t count = f->count;
  const std::uint8_t choice = f->choice;
  const std::uint8_t kind = f->kind;
  const std::uint64_t seq = f->seq;

  json m = json::object();
  m["type"] = "trackpad.event";
  switch (kind) {
    case 1:
      m["event"] = "contact";
      m["active"] = count == 1;
      m["fingers"] = count;
      m["dx"] = dx;
      m["dy"] = dy;
      break;
    case 2:
      m["event"] = "move";
      m["dx"] = dx;
      m["dy"] = dy;
      break;
    case 3:
      m["event"] = "scroll";
      m["dx"] = dx;
      m["dy"] = dy;
      m["natural"] = choice == 0 ? json(nullptr) : json(choice == 1);
      break;
    case 4:
      m["event"] = "click";
      m["button"] = button_side(choice);
      break;
    case 5:
      // Mode switches carry no sequence number.
      return DecodedTrackpadDatagram{std::move(token), json{{"type", "trackpad.mode"}, {"active", count != 0}}};
    case 6:
      m["event"] = "button";
      m["button"] = button_side(choice);
      m["active"] = count != 0;
      break;
    case 7:
      m["event"] = "system_gesture";
      m["gesture"] = dx < 0 ? "space_left" : "space_right";
      break;
    default:
      return std::nullopt;
  }
  m["seq"] = seq;
  return DecodedTrackpadDatagram{std::move(token), std::move(m)};
}

bool validate_trackpad_message(const json& message) {
  if (!message.is_object()) return false;
  const auto type = message.find("type");
  if (type != message.end() && type->is_string() && type->get_ref<const std::string&>() == "trackpad.mode") {
    const auto active = message.find("active");
    return active != message.end() && active->is_boolean();
  }
  const auto event = message.find("event");
  if (event == message.end() || !event->is_string()) return false;
  const auto& name = event->get_ref<const std::string&>();
  if (name == "move" || name == "scroll" || name == "contact") {
    if (!is_bounded_number(message, "dx") || !is_bounded_number(message, "dy")) return false;
    if (name == "scroll") {
      const auto natural = message.find("natural");
      if (natural != message.end() && !natural->is_boolean()) return false;
    }
    return true;
  }
  if (name == "click" || name == "button") return is_string_in(message, "button", {"left", "right"});
  if (name == "system_gesture") return is_string_in(message, "gesture", {"space_left", "space_right"});
  return false;
}

std::optional<DecodedTrackpadDatagram> decode_trackpad_datagram(std::span<const std::uint8_t> bytes) {
  if (starts_with_magic(bytes)) return decode_sbt2_datagram(bytes);
  json message = strict_json::parse_device_message(bytes);
  if (message.is_discarded() || !message.is_object()) return std::nullopt;
  if (!is_string_in(message, "type", {"trackpad.mode", "trackpad.event"})) return std::nullopt;
  const auto token = message.find("token");
  if (token == message.end() || !token->is_string()) return std::nullopt;
  const auto& text = token->get_ref<const std::string&>();
  if (text.empty() || text.size() > 255) return std::nullopt;
  if (!validate_trackpad_message(message)) return std::nullopt;
  std::string owner = text;
  return DecodedTrackpadDatagram{std::move(owner), std::move(message)};
}

}  // namespace korvanet::input
