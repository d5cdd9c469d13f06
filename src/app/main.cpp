// Process entry: a flag counts when some argument equals it exactly; the first mode present in
// this order runs, anything else is ignored.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/modes.hpp"
#include "common/diagnostics.hpp"
#include "platform/elevation.hpp"
#include "platform/process_signals.hpp"

namespace {

bool has(const std::vector<std::string>& args, const char* flag) {
  return std::find(args.begin(), args.end(), flag) != args.end();
}

}  // namespace

int main(int argc, char** argv) {
  // An uncaught exception or a failed allocation anywhere: one line and exit code 101, not an abort.
  korvanet::install_fatal_handlers();
  // Before any line is written: standard output or error closed early costs lines, never the run.
  korvanet::platform::ignore_broken_pipes();
  const std::vector<std::string> args(argv, argv + argc);
  using namespace korvanet::app;
  const bool setup = has(args, "--setup-windows-components") || has(args, "--setup-android-usb") ||
                     has(args, "--setup-camera") || has(args, "--remove-camera");
  const bool headless = std::any_of(
      args.begin(), args.end(), [](const std::string& a) { return a == "-s" || a == "--server" || a == "--headless"; });
  if (headless && !setup) return run_headless();
  init_tls_defaults();

  if (has(args, "--setup-windows-components")) korvanet::platform::exit_process(run_setup_windows_components());
  if (has(args, "--setup-android-usb")) korvanet::platform::exit_process(run_setup_android_usb(args));
  if (has(args, "--setup-camera")) std::exit(run_setup_camera());
  if (has(args, "--remove-camera")) std::exit(run_remove_camera());
  return run_desktop(args);
}
