// The process's ways to run, chosen from the command line alone.
#pragma once

#include <string>
#include <vector>

namespace korvanet::app {

int run_setup_windows_components();
int run_setup_android_usb(const std::vector<std::string>& args);
int run_setup_camera();
int run_remove_camera();
int run_headless();
int run_desktop(const std::vector<std::string>& args);

}  // namespace korvanet::app
