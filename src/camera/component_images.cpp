// The component images this build holds. The real components are Windows binaries built apart
// from this program; in their place this build holds stand-ins of the same sizes: a marker line,
// one line of JSON that says what the stand-in is (the emulated desktop reads it to model what
// the component does when registered or run), and filler.
#include <string>
#include <vector>

#include "camera/components.hpp"

namespace korvanet::camera {

namespace {

constexpr std::string_view kCameraClass = "{C3A62A10-9F41-4ED2-B45A-A2082D867439}";
constexpr std::string_view kMediaSourceClass = "{828F6DAC-826C-4B0C-9077-A62870125687}";

std::vector<std::uint8_t> stand_in(std::size_t size, const std::string& descriptor) {
  std::string text = "KORVANET-STAND-IN-COMPONENT\n" + descriptor + "\n";
  std::vector<std::uint8_t> bytes(text.begin(), text.end());
  bytes.reserve(size);
  // Filler that differs per image, so no two images share a digest by accident.
  std::uint32_t state = static_cast<std::uint32_t>(descriptor.size()) * 2654435761u;
  while (bytes.size() < size) {
    state = state * 1103515245u + 12345u;
    bytes.push_back(static_cast<std::uint8_t>(state >> 24));
  }
  bytes.resize(size);
  return bytes;
}

const std::vector<std::uint8_t>& image(int which) {
  // Built once, never destroyed: the status may be read by threads still running at exit.
  static const auto* images = new std::vector<std::vector<std::uint8_t>>{
      stand_in(243712, R"({"component":"KorvanetCamera.dll","machine":"x64","comClass":")" + std::string(kCameraClass) +
                           R"(","exports":["scCreateCamera","scSendFrame","scDeleteCamera"]})"),
      stand_in(196608, R"({"component":"KorvanetCamera.dll","machine":"x86","comClass":")" + std::string(kCameraClass) +
                           R"("})"),
      stand_in(418816, R"({"component":"KorvanetMediaSource-x64.dll","machine":"x64","comClass":")" +
                           std::string(kMediaSourceClass) + R"(","bridge":"127.0.0.1:35890"})"),
      stand_in(308736,
               R"({"component":"KorvanetCameraInstaller-x64.exe","machine":"x64","installer":{"serverClass":")" +
                   std::string(kMediaSourceClass) +
                   R"(","readyKey":"Software\\Korvanet\\Camera","readyValue":"ReadySource"}})"),
  };
  return (*images)[static_cast<std::size_t>(which)];
}

constexpr std::string_view kNotices =
    "Korvanet Camera - third-party notices\r\n"
    "\r\n"
    "The camera components of this build (KorvanetCamera.dll, KorvanetMediaSource-x64.dll and\r\n"
    "KorvanetCameraInstaller-x64.exe) are stand-ins written for Korvanet. They contain no\r\n"
    "third-party code and are covered by no third-party licence.\r\n";

}  // namespace

ComponentImage camera_dll_x64_image() { return {"KorvanetCamera.dll", image(0)}; }
ComponentImage camera_dll_x86_image() { return {"KorvanetCamera.dll", image(1)}; }
ComponentImage media_source_image() { return {"KorvanetMediaSource-x64.dll", image(2)}; }
ComponentImage camera_installer_image() { return {"KorvanetCameraInstaller-x64.exe", image(3)}; }

std::span<const std::uint8_t> third_party_notices() {
  return {reinterpret_cast<const std::uint8_t*>(kNotices.data()), kNotices.size()};
}

}  // namespace korvanet::camera
