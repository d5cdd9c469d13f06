// The emulated desktop's known folders and the programs it runs and waits for: the system's
// component registration tool ("regsvr32.exe") and stand-in component images. A stand-in image
// starts with the line "KORVANET-STAND-IN-COMPONENT" and one line of JSON that says what it is:
//   {"comClass": "{...}"}  an in-process server that registers itself under that class;
//   {"installer": {"serverClass": "{...}", "readyKey": key, "readyValue": name}}  an installer
//     whose "install-machine <server path>" registers that server (a stand-in of that class)
//     machine-wide and writes its path as the ready value; "uninstall-machine" removes both.
// Registrations are written into the emulated registry; every run is journaled.
#include <fstream>

#include "common/text.hpp"
#include "platform/emulated/desktop_model.hpp"
#include "platform/emulated/journal.hpp"
#include "platform/emulated/registry_file.hpp"
#include "platform/environment.hpp"
#include "platform/known_folders.hpp"
#include "platform/launch.hpp"

namespace korvanet::platform {

namespace {

constexpr std::string_view kStandInMarker = "KORVANET-STAND-IN-COMPONENT";
constexpr const char* kFileNotFound = "The system cannot find the file specified. (os error 2)";

// regsvr32's own exit codes.
constexpr std::uint32_t kInvalidArgument = 1;
constexpr std::uint32_t kLoadFailed = 3;
constexpr std::uint32_t kEntryPointMissing = 4;
constexpr std::uint32_t kRegistrationFailed = 5;
constexpr std::uint32_t kInstallerFailed = 1;
constexpr std::uint32_t kInstallerBadArguments = 87;

// The descriptor of a stand-in image, or none when the file is missing or is not one.
std::optional<nlohmann::json> stand_in_descriptor(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string marker;
  std::string descriptor;
  if (!in || !std::getline(in, marker) || marker != kStandInMarker || !std::getline(in, descriptor)) {
    return std::nullopt;
  }
  auto parsed = nlohmann::json::parse(descriptor, nullptr, false);
  if (!parsed.is_object()) return std::nullopt;
  return parsed;
}

std::string class_key(const std::string& com_class, bool wow64) {
  return std::string(wow64 ? "Software\\Classes\\WOW6432Node\\CLSID\\" : "Software\\Classes\\CLSID\\") + com_class +
         "\\InprocServer32";
}

std::uint32_t run_regsvr32(const std::filesystem::path& program, std::span<const std::string> args) {
  const bool unregister = args.size() == 3 && args[0] == "/s" && ascii_lower(args[1]) == "/u";
  if (!unregister && !(args.size() == 2 && args[0] == "/s")) return kInvalidArgument;
  const std::filesystem::path server = args.back();
  std::error_code ec;
  if (!std::filesystem::is_regular_file(server, ec)) return kLoadFailed;
  const auto descriptor = stand_in_descriptor(server);
  if (!descriptor || !descriptor->contains("comClass") || !(*descriptor)["comClass"].is_string()) {
    return kEntryPointMissing;
  }
  // The 32-bit tool registers into the 32-bit view of the classes.
  const bool wow64 = ascii_lower(program.parent_path().filename().string()) == "syswow64";
  const auto key = class_key((*descriptor)["comClass"].get<std::string>(), wow64);
  auto written = emulated::write_registry_string(RegistryRoot::local_machine, key, "",
                                                 unregister ? std::nullopt : std::optional(server.string()));
  return written ? 0 : kRegistrationFailed;
}

std::uint32_t run_installer(const nlohmann::json& installer, std::span<const std::string> args) {
  const auto server_class = installer.value("serverClass", "");
  const auto ready_key = installer.value("readyKey", "");
  const auto ready_value = installer.value("readyValue", "");
  if (server_class.empty() || ready_key.empty()) return kInstallerFailed;
  const auto key = class_key(server_class, false);
  if (args.size() == 2 && args[0] == "install-machine") {
    const auto server = stand_in_descriptor(args[1]);
    if (!server || server->value("comClass", "") != server_class) return kInstallerFailed;
    const bool ok = emulated::write_registry_string(RegistryRoot::local_machine, key, "", args[1]) &&
                    emulated::write_registry_string(RegistryRoot::local_machine, ready_key, ready_value, args[1]);
    return ok ? 0 : kInstallerFailed;
  }
  if (args.size() == 1 && args[0] == "uninstall-machine") {
    const bool ok =
        emulated::write_registry_string(RegistryRoot::local_machine, ready_key, ready_value, std::nullopt) &&
        emulated::write_registry_string(RegistryRoot::local_machine, key, "", std::nullopt);
    return ok ? 0 : kInstallerFailed;
  }
  return kInstallerBadArguments;
}

// "runs": {file name: exit code | start error text}: a scripted outcome for that program.
std::optional<Result<std::uint32_t>> scripted_run(const std::filesystem::path& program) {
  const auto& runs = emulated::desktop_description().value("runs", nlohmann::json::object());
  if (!runs.is_object()) return std::nullopt;
  const auto name = ascii_lower(program.filename().string());
  for (const auto& [key, value] : runs.items()) {
    if (ascii_lower(key) != name) continue;
    if (value.is_string()) return Result<std::uint32_t>(fail(value.get<std::string>()));
    if (value.is_number_unsigned()) return Result<std::uint32_t>(value.get<std::uint32_t>());
  }
  return std::nullopt;
}

}  // namespace

Result<std::filesystem::path> program_files_folder() {
  const auto& folders = emulated::desktop_description().value("knownFolders", nlohmann::json::object());
  if (folders.is_object()) {
    if (auto it = folders.find("ProgramFiles"); it != folders.end() && it->is_string()) {
      return std::filesystem::path(it->get<std::string>());
    }
  }
  if (auto env = env_var("ProgramFiles"); env && !env->empty()) return std::filesystem::path(*env);
  return fail("Element not found. (os error 1168)");
}

std::optional<std::filesystem::path> system_directory() {
  auto root = env_var("SystemRoot");
  if (!root || root->empty()) return std::nullopt;
  return std::filesystem::path(*root) / "System32";
}

Result<std::uint32_t> run_hidden_and_wait(const std::filesystem::path& program,
                                          std::span<const std::string> arguments) {
  const std::vector<std::string> args(arguments.begin(), arguments.end());
  Result<std::uint32_t> outcome = fail(kFileNotFound);
  if (auto scripted = scripted_run(program)) {
    outcome = std::move(*scripted);
  } else if (ascii_lower(program.filename().string()) == "regsvr32.exe") {
    outcome = run_regsvr32(program, args);
  } else if (const auto descriptor = stand_in_descriptor(program);
             descriptor && descriptor->contains("installer") && (*descriptor)["installer"].is_object()) {
    outcome = run_installer((*descriptor)["installer"], args);
  } else if (std::error_code ec; std::filesystem::exists(program, ec)) {
    outcome = fail("%1 is not a valid Win32 application. (os error 193)");
  }
  nlohmann::json entry = {{"program", program.string()}, {"arguments", args}, {"window", false}};
  if (outcome) {
    entry["exitCode"] = *outcome;
  } else {
    entry["startError"] = outcome.error();
  }
  emulated::journal("process_run", std::move(entry));
  return outcome;
}

}  // namespace korvanet::platform
