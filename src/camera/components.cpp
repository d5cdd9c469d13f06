#include "camera/components.hpp"

#include <unistd.h>

#include <charconv>
#include <limits>
#include <system_error>
#include <vector>

#include <unicode/unistr.h>

#include "common/text.hpp"
#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "platform/known_folders.hpp"
#include "platform/launch.hpp"
#include "platform/registry.hpp"
#include "security/transport_identity.hpp"

namespace korvanet::camera {

namespace {

using platform::RegistryRoot;
namespace fs = std::filesystem;

constexpr std::string_view kCameraServerKey =
    "Software\\Classes\\CLSID\\{C3A62A10-9F41-4ED2-B45A-A2082D867439}\\InprocServer32";
constexpr std::string_view kMediaSourceServerKey =
    "Software\\Classes\\CLSID\\{828F6DAC-826C-4B0C-9077-A62870125687}\\InprocServer32";
constexpr std::string_view kReadyKey = "Software\\Korvanet\\Camera";
constexpr std::string_view kCurrentVersionKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

// The operating system's text of an I/O error.
std::string io_error_text(const std::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

bool file_equals(const fs::path& path, std::span<const std::uint8_t> bytes) {
  auto content = platform::read_whole_file(path);
  return content && std::ranges::equal(*content, bytes);
}

// Writes the bytes to "camera-<pid>.tmp" in `dir`, then renames it to `path`, replacing a file there.
Status write_through_temporary(const fs::path& dir, const fs::path& path, std::span<const std::uint8_t> bytes) {
  const fs::path temp = dir / ("camera-" + std::to_string(::getpid()) + ".tmp");
  std::error_code ec;
  fs::remove(temp, ec);  // a leftover of an earlier process with the same id
  if (auto written = platform::write_new_file_durably(temp, bytes, platform::FileAccess::normal); !written) {
    return fail(io_error_text(written.error()));
  }
  fs::rename(temp, path, ec);
  if (ec) return fail(io_error_text(ec));
  return {};
}

Status create_component_directory(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(io_error_text(ec));
  return {};
}

std::optional<std::string> first_registry_string(std::initializer_list<RegistryRoot> roots, std::string_view key,
                                                 std::optional<std::string_view> name) {
  for (const auto root : roots) {
    if (auto value = platform::read_registry_string(root, key, name)) return value;
  }
  return std::nullopt;
}

// Unicode lower case; parts that are not valid UTF-8 become U+FFFD first.
std::string unicode_lower(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
      .toLower()
      .toUTF8String(out);
  return out;
}

Status run_registration(const fs::path& program, std::vector<std::string> args, const char* refused) {
  auto code = platform::run_hidden_and_wait(program, args);
  if (!code) return fail(code.error());
  if (*code != 0) return fail(refused);
  return {};
}

Result<fs::path> system_root() {
  auto root = platform::env_var("SystemRoot");
  if (!root) return fail("Windows directory unavailable");
  return fs::path(*root);
}

Result<fs::path> compute_camera_dll_path() {
  const auto image = camera_dll_x64_image();
  auto path = camera_directory(image.bytes, image.file_name);
  if (!path) return path;
  if (file_equals(*path, image.bytes)) return path;
  return write_camera_component_files(image.bytes, image.file_name);
}

}  // namespace

std::string image_digest(std::span<const std::uint8_t> bytes) {
  return security::sha256_hex(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

Result<fs::path> camera_directory(std::span<const std::uint8_t> bytes, std::string_view file_name) {
  auto program_files = platform::program_files_folder();
  if (!program_files) return fail(program_files.error());
  return *program_files / "Korvanet" / "Camera" / image_digest(bytes) / file_name;
}

Result<fs::path> write_component_file(std::span<const std::uint8_t> bytes, std::string_view file_name) {
  auto path = camera_directory(bytes, file_name);
  if (!path) return path;
  if (file_equals(*path, bytes)) return path;
  const fs::path dir = path->parent_path();
  if (dir.empty()) return fail("Camera installation directory unavailable");
  if (auto s = create_component_directory(dir); !s) return fail(s.error());
  if (auto s = write_through_temporary(dir, *path, bytes); !s) return fail(s.error());
  return path;
}

Result<fs::path> write_camera_component_files(std::span<const std::uint8_t> bytes, std::string_view file_name) {
  const auto local = platform::env_var("LOCALAPPDATA");
  if (!local) return fail("Windows application data directory is unavailable");
  const fs::path dir = fs::path(*local) / "Korvanet" / "Camera" / image_digest(bytes);
  const fs::path path = dir / file_name;
  if (file_equals(path, bytes)) return path;
  if (auto s = create_component_directory(dir); !s) return fail(s.error());
  if (auto s = write_through_temporary(dir, dir / "THIRD-PARTY-NOTICES.txt", third_party_notices()); !s) {
    return fail(s.error());
  }
  if (auto s = write_through_temporary(dir, path, bytes); !s) return fail(s.error());
  return path;
}

Result<fs::path> resolved_camera_dll_path() {
  // Computed once per process; never destroyed, since the decoder may still ask at exit.
  static const auto* path = new Result<fs::path>(compute_camera_dll_path());
  return *path;
}

std::optional<std::uint32_t> parse_windows_build_number(std::string_view text) {
  return parse_unsigned_strict(text, std::numeric_limits<std::uint32_t>::max());
}

bool windows_build_number_at_least_22000() {
  const auto text = platform::read_registry_string(RegistryRoot::local_machine, kCurrentVersionKey,
                                                   std::string_view("CurrentBuildNumber"));
  const auto build = text ? parse_windows_build_number(*text) : std::nullopt;
  return build && *build >= 22000;
}

CameraExtensionDiagnostics camera_component_status() {
  const auto image = camera_dll_x64_image();
  std::optional<fs::path> dll_copy;
  if (auto machine = camera_directory(image.bytes, image.file_name); machine && file_equals(*machine, image.bytes)) {
    dll_copy = *machine;
  } else if (auto resolved = resolved_camera_dll_path()) {
    dll_copy = *resolved;
  }

  bool ready = false;
  if (dll_copy) {
    const auto registered =
        first_registry_string({RegistryRoot::current_user, RegistryRoot::local_machine}, kCameraServerKey, {});
    ready = registered && unicode_lower(*registered) == unicode_lower(dll_copy->string());
  }
  const bool windows_11 = windows_build_number_at_least_22000();
  if (windows_11) {
    const auto source = platform::read_registry_string(RegistryRoot::local_machine, kMediaSourceServerKey, {});
    const auto ready_source = first_registry_string({RegistryRoot::local_machine, RegistryRoot::current_user},
                                                    kReadyKey, std::string_view("ReadySource"));
    std::error_code ec;
    ready = source && fs::is_regular_file(*source, ec) && ready_source &&
            ascii_lower(*source) == ascii_lower(*ready_source);
  }

  CameraExtensionDiagnostics status;
  status.bundled = dll_copy.has_value();
  status.available = ready;
  if (ready) {
    status.status = "ready";
    status.message = windows_11 ? "Korvanet Camera is available to Windows Camera and legacy camera applications."
                                : "Korvanet Camera is available to camera applications.";
  } else if (!dll_copy) {
    status.status = "notBundled";
    status.message =
        "Install the Korvanet Camera component from the desktop download to use this PC as a camera receiver.";
  } else {
    status.status = "readyToActivate";
    status.message = "Enable Korvanet Camera to make it available to camera applications.";
  }
  return status;
}

Status install_camera_components() {
  auto root = system_root();
  if (!root) return fail(root.error());
  for (const auto& [image, system_dir] :
       {std::pair{camera_dll_x86_image(), "SysWOW64"}, std::pair{camera_dll_x64_image(), "System32"}}) {
    auto path = write_component_file(image.bytes, "KorvanetCamera.dll");
    if (!path) return fail(path.error());
    if (auto s =
            run_registration(*root / system_dir / "regsvr32.exe", {"/s", path->string()},
                             "Windows could not register Korvanet Camera. Use Enable webcam in Korvanet to retry.");
        !s) {
      return s;
    }
  }
  if (windows_build_number_at_least_22000()) {
    const auto source_image = media_source_image();
    auto source = write_component_file(source_image.bytes, source_image.file_name);
    if (!source) return fail(source.error());
    const auto installer_image = camera_installer_image();
    auto installer = write_component_file(installer_image.bytes, installer_image.file_name);
    if (!installer) return fail(installer.error());
    return run_registration(*installer, {"install-machine", source->string()},
                            "Windows could not finish webcam setup. Use Enable webcam in Korvanet to retry or check "
                            "Camera privacy settings.");
  }
  return {};
}

Status remove_camera_components() {
  auto root = system_root();
  if (!root) return fail(root.error());
  for (const auto& [image, system_dir] :
       {std::pair{camera_dll_x86_image(), "SysWOW64"}, std::pair{camera_dll_x64_image(), "System32"}}) {
    auto path = camera_directory(image.bytes, "KorvanetCamera.dll");
    if (!path) return fail(path.error());
    std::error_code ec;
    if (!fs::exists(*path, ec)) continue;
    if (auto s = run_registration(*root / system_dir / "regsvr32.exe", {"/s", "/u", path->string()},
                                  "Windows could not unregister Korvanet Camera");
        !s) {
      return s;
    }
  }
  if (windows_build_number_at_least_22000() &&
      platform::read_registry_string(RegistryRoot::local_machine, kMediaSourceServerKey, {})) {
    const auto installer_image = camera_installer_image();
    auto installer = write_component_file(installer_image.bytes, installer_image.file_name);
    if (!installer) return fail(installer.error());
    return run_registration(*installer, {"uninstall-machine"}, "Windows could not remove the Korvanet virtual webcam");
  }
  return {};
}

}  // namespace korvanet::camera
