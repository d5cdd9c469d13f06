// Libraries loaded at run time by path (the camera component's in-process library). A loaded
// library stays loaded for the life of the process.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "common/result.hpp"

namespace korvanet::platform {

class DynamicLibrary {
 public:
  virtual ~DynamicLibrary() = default;
  // The address of an exported function or value; null when the library has none by that name.
  virtual void* symbol(const char* name) const = 0;
};

// Loads the library at `path`, searching its own folder and the system folder for what it needs;
// the system's error text when it cannot be loaded.
Result<std::shared_ptr<DynamicLibrary>> load_library(const std::filesystem::path& path);

}  // namespace korvanet::platform
