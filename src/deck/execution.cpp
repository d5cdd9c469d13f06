#include "deck/execution.hpp"

#include <string>
#include <vector>

#include "common/text.hpp"
#include "common/text_rules.hpp"
#include "deck/actions.hpp"
#include "deck/hotkey.hpp"
#include "media/media_command.hpp"
#include "obs/obs_commands.hpp"
#include "platform/environment.hpp"
#include "platform/launch.hpp"

namespace korvanet::deck {

namespace {

// The text after the last dot of the final component, unless that component starts with the dot.
std::string extension_of(std::string_view path) {
  const auto slash = path.find_last_of("/\\");
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "";
  return std::string(name.substr(dot + 1));
}

std::string file_stem(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

std::vector<std::filesystem::path> start_menu_roots() {
  std::vector<std::filesystem::path> roots;
  for (const char* variable : {"APPDATA", "PROGRAMDATA"}) {
    if (auto value = platform::env_var(variable)) {
      roots.push_back(std::filesystem::path(*value) / "Microsoft" / "Windows" / "Start Menu" / "Programs");
    }
  }
  return roots;
}

Status open_app(const nlohmann::json& action) {
  const std::string path = normalize_app_path(action.at("path").get_ref<const std::string&>());
  std::vector<std::string> arguments;
  if (auto it = action.find("args"); it != action.end() && it->is_array()) {
    for (const auto& a : *it) arguments.push_back(a.get<std::string>());
  }
  const std::string target = resolve_application_path(path);
  if (ascii_lower(extension_of(target)) == "exe") {
    if (auto started = platform::start_process(target, arguments); !started) {
      return fail("could not launch application: " + started.error());
    }
    return {};
  }
  return shell_open(target, arguments);
}

const char* media_command_for(const std::string& type) {
  if (type == "volume_up") return "volume_up";
  if (type == "volume_down") return "volume_down";
  if (type == "volume_mute") return "mute";
  if (type == "media_next") return "next";
  if (type == "media_previous") return "previous";
  if (type == "media_play_pause") return "play_pause";
  return nullptr;
}

}  // namespace

namespace {

Status run_hotkey(const nlohmann::json& action) {
  auto chord = parse_hotkey(action);
  if (!chord) return fail(chord.error());
  auto events = chord_key_events(*chord);
  if (!events) return fail(events.error());
  return send_key_inputs(*events);
}

}  // namespace

Status execute_hotkey_action(const nlohmann::json& action) {
  if (auto valid = validate_deck_action(action); !valid) return valid;
  const std::string& type = *action_type(action);
  if (type == "hotkey") return run_hotkey(action);
  return fail("unsupported deck action: " + type);
}

Status execute_deck_action(const nlohmann::json& action, const obs::ObsCommandSlot& obs) {
  if (auto valid = validate_deck_action(action); !valid) return valid;
  const std::string& type = *action_type(action);
  if (type == "hotkey") return run_hotkey(action);
  if (const char* command = media_command_for(type)) {
    if (!media::run_media_command(command)) return fail(std::string("media command was not handled: ") + command);
    return {};
  }
  if (type == "open_url") {
    return shell_open(std::string(trim_white_space(action.at("url").get_ref<const std::string&>())), {});
  }
  if (type == "open_app") return open_app(action);
  if (type.starts_with("obs_")) return obs::validate_obs_action(action, obs);
  return fail("unsupported deck action: " + type);
}

Status shell_open(const std::string& target, std::span<const std::string> arguments) {
  std::string parameters;
  for (const auto& a : arguments) {
    if (!parameters.empty()) parameters += ' ';
    parameters += quote_windows_argument(a);
  }
  const auto shell = platform::shell_open_file(target, parameters);
  if (!shell.opened) {
    return fail("Windows could not launch application (ShellExecute error " + std::to_string(shell.code) + ")");
  }
  return {};
}

std::string quote_windows_argument(std::string_view argument) {
  if (!argument.empty() && !contains_white_space(argument) && argument.find('"') == std::string_view::npos) {
    return std::string(argument);
  }
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, '\\');
  out.push_back('"');
  return out;
}

std::string expand_environment_references(std::string_view path) {
  std::string out;
  while (true) {
    const auto open = path.find('%');
    if (open == std::string_view::npos) {
      out.append(path);
      return out;
    }
    out.append(path.substr(0, open));
    const auto close = path.find('%', open + 1);
    if (close == std::string_view::npos) {
      out.append(path.substr(open));
      return out;
    }
    const std::string name(path.substr(open + 1, close - open - 1));
    std::optional<std::string> value;
    if (!name.empty()) value = platform::env_var(name.c_str());
    out.append(value ? *value : std::string(path.substr(open, close - open + 1)));
    path.remove_prefix(close + 1);
  }
}

std::string resolve_application_path(const std::string& path) {
  const std::string expanded = expand_environment_references(path);
  std::error_code ec;
  if (std::filesystem::exists(expanded, ec)) return expanded;
  const bool bare = path.find_first_of("/\\") == std::string::npos && extension_of(path).empty();
  if (bare) {
    if (auto located = platform::locate_program(expanded)) return located->string();
    for (const auto& root : start_menu_roots()) {
      if (auto shortcut = find_start_menu_shortcut(root, expanded, 0)) return shortcut->string();
    }
  }
  return expanded;
}

std::optional<std::filesystem::path> find_start_menu_shortcut(const std::filesystem::path& folder,
                                                              std::string_view name, int depth) {
  if (depth > kStartMenuSearchDepth) return std::nullopt;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  const std::string wanted = ascii_lower(name);
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    const auto& entry = *it;
    if (entry.is_directory(entry_ec) && !entry_ec) {
      if (auto found = find_start_menu_shortcut(entry.path(), name, depth + 1)) return found;
      continue;
    }
    if (entry_ec) continue;
    const std::string file_name = entry.path().filename().string();
    if (ascii_lower(extension_of(file_name)) == "lnk" && ascii_lower(file_stem(entry.path())) == wanted) {
      return entry.path();
    }
  }
  return std::nullopt;
}

Status open_link_with_shell(std::string_view label, const std::string& target) {
  if (auto opened = platform::open_link(target); !opened) {
    return fail("could not open " + std::string(label) + ": " + opened.error());
  }
  return {};
}

}  // namespace korvanet::deck
