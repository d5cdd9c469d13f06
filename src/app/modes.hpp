// The process's ways to run, chosen from the command line alone.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvanet::app {

// The TLS stack's process-wide defaults (its configuration file read), before anything builds a
// TLS or crypto configuration on them.
void init_tls_defaults();

std::uint32_t run_setup_windows_components();
std::uint32_t run_setup_android_usb(const std::vector<std::string>& args);
int run_setup_camera();
int run_remove_camera();
// Sets the TLS defaults itself, once it listens.
int run_headless();
int run_desktop(const std::vector<std::string>& args);

}  // namespace korvanet::app
