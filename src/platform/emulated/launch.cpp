#include "platform/launch.hpp"

#include <filesystem>

#include "common/text.hpp"
#include "platform/emulated/desktop_model.hpp"
#include "platform/emulated/journal.hpp"

namespace korvanet::platform {

namespace {

// "programs": {name: full path}: what the program locator finds, by name without letter case.
std::optional<std::string> located_program(const std::string& name) {
  const auto& programs = emulated::desktop_description().value("programs", nlohmann::json::object());
  if (!programs.is_object()) return std::nullopt;
  const std::string wanted = ascii_lower(name);
  for (const auto& [key, value] : programs.items()) {
    if (ascii_lower(key) == wanted && value.is_string()) return value.get<std::string>();
  }
  return std::nullopt;
}

// Programs of the Windows folder, found by name on every desktop.
bool is_windows_program(const std::string& program) { return ascii_lower(program) == "explorer.exe"; }

bool is_known_program(const std::string& program) {
  std::error_code ec;
  if (std::filesystem::is_regular_file(program, ec)) return true;
  if (is_windows_program(program)) return true;
  const auto& programs = emulated::desktop_description().value("programs", nlohmann::json::object());
  if (!programs.is_object()) return false;
  for (const auto& [key, value] : programs.items()) {
    if (value.is_string() && ascii_lower(value.get<std::string>()) == ascii_lower(program)) return true;
  }
  return false;
}

}  // namespace

// "shellOpen": {target: code}: the shell's answer for that target; 42 (opened) otherwise. Codes
// above 32 mean opened, as the Windows shell's do.
ShellOpenResult shell_open_file(const std::string& target, const std::string& parameters) {
  const auto& answers = emulated::desktop_description().value("shellOpen", nlohmann::json::object());
  std::intptr_t result = 42;
  if (answers.is_object()) {
    if (auto it = answers.find(target); it != answers.end() && it->is_number_integer()) {
      result = it->get<std::intptr_t>();
    }
  }
  emulated::journal("shell_open", {{"target", target}, {"parameters", parameters}, {"result", result}});
  return {.opened = result > 32, .code = result};
}

std::expected<void, std::string> start_process(const std::string& program, std::span<const std::string> arguments) {
  if (!is_known_program(program)) {
    return std::unexpected("The system cannot find the file specified. (os error 2)");
  }
  emulated::journal("process_start", {{"program", program},
                                      {"arguments", std::vector<std::string>(arguments.begin(), arguments.end())}});
  return {};
}

Result<std::filesystem::path> locate_program(const std::string& name) {
  if (auto path = located_program(name); path && !path->empty()) return std::filesystem::path(*path);
  return fail("no program called \"" + name + "\" was found");
}

// "linkOpen": {target: the system's error text}: the shell cannot open that target (no handler
// for its scheme); every other target opens.
std::expected<void, std::string> open_link(const std::string& target) {
  const auto& refusals = emulated::desktop_description().value("linkOpen", nlohmann::json::object());
  if (refusals.is_object()) {
    if (auto it = refusals.find(target); it != refusals.end() && it->is_string()) {
      emulated::journal("link_open", {{"target", target}, {"error", *it}});
      return std::unexpected(it->get<std::string>());
    }
  }
  emulated::journal("link_open", {{"target", target}});
  return {};
}

// "packageIdentity": bool (default false, a plain install).
bool has_package_identity() {
  const auto& value = emulated::desktop_description().value("packageIdentity", nlohmann::json(false));
  return value.is_boolean() && value.get<bool>();
}

}  // namespace korvanet::platform
