// The desktop shell lives in a module beside the program, loaded on first use, so the other modes
// start without GTK and WebKit (their loading and relocation took most of a headless start).
#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "common/diagnostics.hpp"
#include "platform/desktop_shell.hpp"

namespace korvanet::platform {

namespace {

constexpr const char* kModuleName = "korvanet-desktop-shell.so";  // the build's korvanet_desktop_shell
constexpr int kShellModuleMissingExit = 101;

using ShellEntry = void (*)(const std::vector<std::string>*, ShellConfig*, ShellHooks*, Result<int>*);

}  // namespace

// Defined when the program links the shell in (the sanitizer builds); null otherwise.
extern "C" __attribute__((weak)) void korvanet_run_desktop_shell(const std::vector<std::string>*, ShellConfig*,
                                                                 ShellHooks*, Result<int>*);

namespace {

Result<ShellEntry> load_shell_module() {
  if (korvanet_run_desktop_shell != nullptr) return &korvanet_run_desktop_shell;
  std::error_code error;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return fail("the program's own path is unknown: " + error.message());
  const auto module = program.parent_path() / kModuleName;
  // A program copied without its module: say what to put where, and nothing of how it was found.
  if (!std::filesystem::exists(module, error)) {
    return fail(std::string("the desktop window needs ") + kModuleName + " in the program's folder (" +
                program.parent_path().string() + "), and it is not there. Copy it from the build (" +
                "build/release/src/) beside the program, or start with --headless");
  }
  // Never closed: GTK and WebKit cannot be unloaded, and their threads outlive the window.
  void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return fail(std::string("the desktop shell module did not load: ") + ::dlerror());
  void* entry = ::dlsym(handle, "korvanet_run_desktop_shell");
  if (entry == nullptr) return fail(std::string("the desktop shell module has no entry: ") + ::dlerror());
  return reinterpret_cast<ShellEntry>(entry);
}

}  // namespace

Result<int> run_desktop_shell(const std::vector<std::string>& args, ShellConfig config, ShellHooks hooks) {
  auto entry = load_shell_module();
  if (!entry) {
    // An installation fault, not the program's: one line that says what is missing, and the
    // fatal exit code without a source location.
    log_line("failed to build Korvanet desktop app: " + entry.error());
    return kShellModuleMissingExit;
  }
  Result<int> result = fail("the desktop shell did not run");
  (*entry)(&args, &config, &hooks, &result);
  return result;
}

}  // namespace korvanet::platform
