#include "deck/actions.hpp"

#include "common/text_rules.hpp"
#include "deck/hotkey.hpp"
#include "deck/web_address.hpp"

namespace korvanet::deck {

namespace {

const nlohmann::json* member(const nlohmann::json& action, std::string_view name) {
  if (!action.is_object()) return nullptr;
  auto it = action.find(name);
  return it == action.end() ? nullptr : &*it;
}

const std::string* string_member(const nlohmann::json& action, std::string_view name) {
  const auto* value = member(action, name);
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

Status validate_open_url(const nlohmann::json& action) {
  const auto* url = string_member(action, "url");
  const std::string_view trimmed = url ? trim_white_space(*url) : std::string_view();
  if (trimmed.empty() || trimmed.size() > kMaxUrlBytes) return fail("open URL action has no URL");
  const auto scheme = parse_url_scheme(trimmed);
  if (!scheme) return fail("open URL action is invalid");
  if (*scheme != "http" && *scheme != "https") return fail("open URL action must use HTTP or HTTPS");
  return {};
}

Status validate_open_app(const nlohmann::json& action) {
  const auto* path = string_member(action, "path");
  if (path == nullptr) return fail("open app action has no valid application");
  const std::string normalized = normalize_app_path(*path);
  if (normalized.empty() || normalized.size() > kMaxAppPathBytes)
    return fail("open app action has no valid application");
  const auto* args = member(action, "args");
  if (args == nullptr || !args->is_array()) return {};
  const auto bad_argument = [](const nlohmann::json& arg) {
    if (!arg.is_string()) return true;
    const auto& text = arg.get_ref<const std::string&>();
    return text.size() > kMaxAppArgumentBytes || text.find('\0') != std::string::npos;
  };
  if (args->size() > kMaxAppArguments || std::any_of(args->begin(), args->end(), bad_argument)) {
    return fail("application arguments are invalid or too long");
  }
  return {};
}

}  // namespace

const std::string* action_type(const nlohmann::json& action) { return string_member(action, "type"); }

std::string normalize_app_path(std::string_view text) {
  std::string_view path = trim_white_space(text);
  if (path.size() >= 2 &&
      ((path.front() == '"' && path.back() == '"') || (path.front() == '\'' && path.back() == '\''))) {
    path = path.substr(1, path.size() - 2);
  }
  if (path.find('\0') != std::string_view::npos) return {};
  return std::string(trim_white_space(path));
}

Status required_action_target(const nlohmann::json& action, std::string_view name, std::string_view label) {
  const auto* target = string_member(action, name);
  const std::string_view trimmed = target ? trim_white_space(*target) : std::string_view();
  if (trimmed.empty() || trimmed.size() > kMaxTargetBytes)
    return fail(std::string(label) + " action has no valid target");
  return {};
}

Status validate_deck_action(const nlohmann::json& action) {
  const std::string* type = action_type(action);
  if (type == nullptr) return fail("deck action has no type");
  const std::string& t = *type;
  if (t == "hotkey") {
    auto chord = parse_hotkey(action);
    if (!chord) return fail(std::move(chord.error()));
    return {};
  }
  if (t == "open_url") return validate_open_url(action);
  if (t == "open_app") return validate_open_app(action);
  if (t == "page_switch") return required_action_target(action, "pageId", "page");
  if (t == "profile_switch") return required_action_target(action, "profileId", "profile");
  if (t == "obs_scene_switch") return required_action_target(action, "sceneName", "OBS scene");
  if (t == "obs_mute_toggle") return required_action_target(action, "inputName", "OBS input");
  if (t == "obs_source_toggle") {
    if (auto s = required_action_target(action, "sceneName", "OBS scene"); !s) return s;
    return required_action_target(action, "sourceName", "OBS source");
  }
  if (t == "volume_up" || t == "volume_down" || t == "volume_mute" || t == "media_next" || t == "media_previous" ||
      t == "media_play_pause" || t == "obs_record_toggle" || t == "obs_stream_toggle") {
    return {};
  }
  return fail("unsupported deck action: " + t);
}

}  // namespace korvanet::deck
