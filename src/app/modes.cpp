#include "app/modes.hpp"

#include <openssl/ssl.h>

#include <algorithm>

#include "cable/android_transport.hpp"
#include "commands/setup_modes.hpp"
#include "common/diagnostics.hpp"
#include "shell/desktop.hpp"

namespace korvanet::app {

void init_tls_defaults() { OPENSSL_init_ssl(0, nullptr); }

std::uint32_t run_setup_windows_components() { return commands::run_windows_components_setup(); }

std::uint32_t run_setup_android_usb(const std::vector<std::string>& args) {
  const auto has = [&](const char* flag) { return std::find(args.begin(), args.end(), flag) != args.end(); };
  if (has("--prepare-connected")) cable::request_accessory_mode_on_connected_devices();
  const std::uint32_t code = commands::run_android_usb_setup();
  if (code == 1167 && has("--if-present")) return 0;
  return code;
}

int run_setup_camera() { return commands::run_camera_setup(); }

int run_remove_camera() { return commands::run_camera_removal(); }

int run_desktop(const std::vector<std::string>& args) { return shell::run_desktop_app(args); }

}  // namespace korvanet::app
