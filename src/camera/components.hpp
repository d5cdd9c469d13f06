// The camera components: the camera DLL (64-bit and 32-bit), the virtual camera media source and
// its installer, held as file images and written into folders named after their digest; their
// registration by the setup and removal modes, and the status camera applications see.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "camera/diagnostics.hpp"
#include "common/result.hpp"

namespace korvanet::camera {

struct ComponentImage {
  std::string_view file_name;
  std::span<const std::uint8_t> bytes;
};

// The images this build holds (stand-ins of the real components, of the same sizes) and the
// licence notice written beside the per-user DLL copy.
ComponentImage camera_dll_x64_image();
ComponentImage camera_dll_x86_image();
ComponentImage media_source_image();
ComponentImage camera_installer_image();
std::span<const std::uint8_t> third_party_notices();

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string image_digest(std::span<const std::uint8_t> bytes);

// The machine-wide path of an image: Program Files\Korvanet\Camera\<digest>\<name>. No file is touched.
Result<std::filesystem::path> camera_directory(std::span<const std::uint8_t> bytes, std::string_view file_name);
// Writes the image there unless an identical file is there ("camera-<pid>.tmp", then a rename).
Result<std::filesystem::path> write_component_file(std::span<const std::uint8_t> bytes, std::string_view file_name);
// The same into LOCALAPPDATA\Korvanet\Camera\<digest>, with the notice beside it.
Result<std::filesystem::path> write_camera_component_files(std::span<const std::uint8_t> bytes,
                                                           std::string_view file_name);

// The camera DLL path the program loads, computed once per process (the machine-wide copy when it
// is the embedded image, else the per-user copy); callers get copies of the path or of the error.
Result<std::filesystem::path> resolved_camera_dll_path();

// "CurrentBuildNumber": a decimal u32 with an optional leading "+", else none.
std::optional<std::uint32_t> parse_windows_build_number(std::string_view text);
bool windows_build_number_at_least_22000();

CameraExtensionDiagnostics camera_component_status();

// The bodies of "--setup-camera" and "--remove-camera"; the error is the text the mode prints.
Status install_camera_components();
Status remove_camera_components();

}  // namespace korvanet::camera
