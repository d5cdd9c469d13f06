// Process entry: a flag counts when some argument equals it exactly; the first mode present in
// this order runs, anything else is ignored.
#include <openssl/ssl.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/modes.hpp"
#include "common/diagnostics.hpp"

namespace {

bool has(const std::vector<std::string>& args, const char* flag) {
  return std::find(args.begin(), args.end(), flag) != args.end();
}

}  // namespace

int main(int argc, char** argv) {
  // An uncaught exception or a failed allocation anywhere: one line and exit code 101, not an abort.
  korvanet::install_fatal_handlers();
  // The TLS stack's process-wide defaults, before anything else builds a configuration on them.
  OPENSSL_init_ssl(0, nullptr);
  const std::vector<std::string> args(argv, argv + argc);
  using namespace korvanet::app;

  if (has(args, "--setup-windows-components")) std::exit(run_setup_windows_components());
  if (has(args, "--setup-android-usb")) std::exit(run_setup_android_usb(args));
  if (has(args, "--setup-camera")) std::exit(run_setup_camera());
  if (has(args, "--remove-camera")) std::exit(run_remove_camera());
  const bool headless = std::any_of(
      args.begin(), args.end(), [](const std::string& a) { return a == "-s" || a == "--server" || a == "--headless"; });
  if (headless) return run_headless();
  return run_desktop(args);
}
