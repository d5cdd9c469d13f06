// Run-time libraries of the emulated desktop. A shared object is loaded as it is. A stand-in
// component image (the line "KORVANET-STAND-IN-COMPONENT", then its JSON descriptor) that lists
// "exports" is loaded as the shared object the description names for its file name under
// "libraries" ({"KorvanetCamera.dll": "/path/to/library.so"}); without one it cannot be loaded.
// Each load is journaled ("library_load").
#include <dlfcn.h>

#include <fstream>

#include "platform/dynamic_library.hpp"
#include "platform/emulated/desktop_model.hpp"
#include "platform/emulated/journal.hpp"

namespace korvanet::platform {

namespace {

constexpr std::string_view kStandInMarker = "KORVANET-STAND-IN-COMPONENT";
constexpr const char* kModuleNotFound = "The specified module could not be found. (os error 126)";

class SharedObject final : public DynamicLibrary {
 public:
  explicit SharedObject(void* handle) : handle_(handle) {}
  // Never unloaded: code of the library may still run on other threads at exit.
  void* symbol(const char* name) const override { return dlsym(handle_, name); }

 private:
  void* handle_;
};

// The shared object that stands in for the image at `path`; the path itself for any other file.
Result<std::filesystem::path> shared_object_for(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(kModuleNotFound);
  std::string marker;
  if (!std::getline(in, marker) || marker != kStandInMarker) return path;
  std::string line;
  const auto descriptor = std::getline(in, line) ? nlohmann::json::parse(line, nullptr, false) : nlohmann::json();
  if (!descriptor.is_object() || !descriptor.contains("exports")) return fail(kModuleNotFound);
  const auto& libraries = emulated::desktop_description().value("libraries", nlohmann::json::object());
  const auto it = libraries.is_object() ? libraries.find(path.filename().string()) : libraries.end();
  if (it == libraries.end() || !it->is_string()) return fail(kModuleNotFound);
  return std::filesystem::path(it->get<std::string>());
}

}  // namespace

Result<std::shared_ptr<DynamicLibrary>> load_library(const std::filesystem::path& path) {
  auto object = shared_object_for(path);
  void* handle = object ? dlopen(object->c_str(), RTLD_NOW | RTLD_LOCAL) : nullptr;
  const std::string error = !object ? object.error() : handle == nullptr ? std::string(kModuleNotFound) : "";
  emulated::journal("library_load", {{"path", path.string()}, {"loaded", handle != nullptr}});
  if (handle == nullptr) return fail(error);
  return std::shared_ptr<DynamicLibrary>(std::make_shared<SharedObject>(handle));
}

}  // namespace korvanet::platform
