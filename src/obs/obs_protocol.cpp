#include "obs/obs_protocol.hpp"

#include <charconv>
#include <cstdint>
#include <limits>

#include "common/base64.hpp"
#include "common/json/dom.hpp"
#include "common/random.hpp"
#include "common/text.hpp"
#include "obs/obs_auth.hpp"
#include "obs/obs_state.hpp"

namespace korvanet::obs {

namespace {

using nlohmann::json;

constexpr std::string_view kSourceIdPrefix = "src_id_";
constexpr std::string_view kSourceEnabledPrefix = "src_en_";

std::string text_of(const json& message) { return message.dump(-1, ' ', false, json::error_handler_t::replace); }

// A JSON object whose "op" is an unsigned integer; none for anything else.
std::optional<std::pair<json, std::uint64_t>> parse_op(std::string_view text) {
  auto parsed = strict_json::parse_value(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto op = parsed->find("op");
  if (op == parsed->end() || !op->is_number_unsigned()) return std::nullopt;
  const std::uint64_t code = op->get<std::uint64_t>();
  return std::pair{std::move(*parsed), code};
}

const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string text_member(const json& object, std::string_view key) {
  const json* value = member(object, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

std::string request(std::string_view type, std::string id, std::optional<json> data = std::nullopt) {
  json d{{"requestType", type}, {"requestId", std::move(id)}};
  if (data) d["requestData"] = std::move(*data);
  return text_of({{"op", 6}, {"d", std::move(d)}});
}

// The scene name carried in an identifier: Base64 of its UTF-8 bytes.
std::optional<std::string> decode_scene(std::string_view encoded) {
  auto scene = base64_decode(encoded);
  if (!scene || !is_valid_utf8(*scene)) return std::nullopt;
  return scene;
}

// An optional sign, one or more digits, nothing else, within the signed 64-bit range.
std::optional<std::int64_t> parse_item_id(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (magnitude > max + 1) return std::nullopt;
    return magnitude == max + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > max) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

// Step 2 of the source toggle: the item id is known; ask whether it is shown.
std::optional<std::string> source_item_enabled_request(std::string_view id, const json& response) {
  const json* item = member(response, "sceneItemId");
  if (item == nullptr || !item->is_number_integer()) return std::nullopt;
  if (item->is_number_unsigned() &&
      item->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  const auto item_id = item->get<std::int64_t>();
  const auto scene = decode_scene(id.substr(kSourceIdPrefix.size()));
  if (!scene) return std::nullopt;
  return request("GetSceneItemEnabled",
                 std::string(kSourceEnabledPrefix) + base64_encode(*scene) + "_" + std::to_string(item_id),
                 json{{"sceneName", *scene}, {"sceneItemId", item_id}});
}

// Step 3: show it when hidden, hide it when shown.
std::optional<std::string> source_toggle_request(std::string_view id, const json& response) {
  const json* enabled = member(response, "sceneItemEnabled");
  if (enabled == nullptr || !enabled->is_boolean()) return std::nullopt;
  const std::string_view rest = id.substr(kSourceEnabledPrefix.size());
  const auto split = rest.find('_');  // Base64 has no "_": the first one ends the scene name
  if (split == std::string_view::npos) return std::nullopt;
  const auto scene = decode_scene(rest.substr(0, split));
  const auto item_id = parse_item_id(rest.substr(split + 1));
  if (!scene || !item_id) return std::nullopt;
  return request("SetSceneItemEnabled", "set_en_" + new_uuid_v4_simple(),
                 json{{"sceneName", *scene}, {"sceneItemId", *item_id}, {"sceneItemEnabled", !enabled->get<bool>()}});
}

void handle_event(const server::AppState& state, const json& d) {
  const std::string type = text_member(d, "eventType");
  const json* data = member(d, "eventData");
  if (data == nullptr) return;
  if (type == "CurrentProgramSceneChanged") {
    if (const json* scene = member(*data, "sceneName"); scene != nullptr && scene->is_string()) {
      set_obs_scene(state, scene->get<std::string>());
    }
  } else if (type == "RecordStateChanged" || type == "StreamStateChanged") {
    const json* active = member(*data, "outputActive");
    if (active == nullptr || !active->is_boolean()) return;
    if (type == "RecordStateChanged") {
      store_obs_state(state, active->get<bool>());
    } else {
      set_obs_streaming(state, active->get<bool>());
    }
  }
}

std::optional<std::string> handle_response(const server::AppState& state, const json& d) {
  const std::string id = text_member(d, "requestId");
  const json* data = member(d, "responseData");
  if (id == "req_init_record" || id == "req_init_stream") {
    const json* active = data != nullptr ? member(*data, "outputActive") : nullptr;
    if (active == nullptr || !active->is_boolean()) return std::nullopt;
    if (id == "req_init_record") {
      store_obs_state(state, active->get<bool>());
    } else {
      set_obs_streaming(state, active->get<bool>());
    }
    return std::nullopt;
  }
  if (id == "req_init_scene") {
    const json* scene = data != nullptr ? member(*data, "currentProgramSceneName") : nullptr;
    if (scene != nullptr && scene->is_string()) set_obs_scene(state, scene->get<std::string>());
    return std::nullopt;
  }
  if (data == nullptr) return std::nullopt;
  if (id.starts_with(kSourceIdPrefix)) return source_item_enabled_request(id, *data);
  if (id.starts_with(kSourceEnabledPrefix)) return source_toggle_request(id, *data);
  return std::nullopt;  // answers to toggles, switches and SetSceneItemEnabled are not read
}

}  // namespace

std::optional<std::string> identify_for_hello(std::string_view text, const std::optional<std::string>& password) {
  const auto message = parse_op(text);
  if (!message || message->second != 0) return std::nullopt;
  json d{{"rpcVersion", 1}, {"eventSubscriptions", kObsEventSubscriptions}};
  const json* hello = member(message->first, "d");
  if (const json* auth = hello != nullptr ? member(*hello, "authentication") : nullptr) {
    // A server that asks while no password is set gets the string of the empty password.
    d["authentication"] =
        obs_auth_response(password.value_or(""), text_member(*auth, "salt"), text_member(*auth, "challenge"));
  }
  return text_of({{"op", 1}, {"d", std::move(d)}});
}

bool is_identified(std::string_view text) {
  const auto message = parse_op(text);
  return message && message->second == 2;
}

std::string record_status_request() { return request("GetRecordStatus", "req_init_record"); }
std::string stream_status_request() { return request("GetStreamStatus", "req_init_stream"); }
std::string current_scene_request() { return request("GetCurrentProgramScene", "req_init_scene"); }

std::optional<std::string> command_request(const ObsCommand& command) {
  struct Visitor {
    std::optional<std::string> operator()(const RecordToggle&) const {
      return request("ToggleRecord", "rec_" + new_uuid_v4_simple());
    }
    std::optional<std::string> operator()(const StreamToggle&) const {
      return request("ToggleStream", "stream_" + new_uuid_v4_simple());
    }
    std::optional<std::string> operator()(const SceneSwitch& c) const {
      return request("SetCurrentProgramScene", "scene_" + new_uuid_v4_simple(), json{{"sceneName", c.scene_name}});
    }
    std::optional<std::string> operator()(const MuteToggle& c) const {
      return request("ToggleInputMute", "mute_" + new_uuid_v4_simple(), json{{"inputName", c.input_name}});
    }
    std::optional<std::string> operator()(const SourceToggle& c) const {
      return request("GetSceneItemId", std::string(kSourceIdPrefix) + base64_encode(c.scene_name),
                     json{{"sceneName", c.scene_name}, {"sourceName", c.source_name}});
    }
    std::optional<std::string> operator()(const ConfigUpdate&) const { return std::nullopt; }
  };
  return std::visit(Visitor{}, command);
}

std::optional<std::string> handle_obs_message(const server::AppState& state, std::string_view text) {
  const auto message = parse_op(text);
  if (!message) return std::nullopt;
  const json* d = member(message->first, "d");
  if (d == nullptr) return std::nullopt;
  if (message->second == 5) {
    handle_event(state, *d);
    return std::nullopt;
  }
  if (message->second == 7) return handle_response(state, *d);
  return std::nullopt;
}

}  // namespace korvanet::obs
