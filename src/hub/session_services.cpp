#include "hub/session_services.hpp"

#include <mutex>
#include <shared_mutex>

namespace korvanet::server {

namespace {

struct Installed {
  std::shared_mutex mutex;
  CameraSessionServices camera;
  SecondScreenSessionServices second_screen;
  ComputerLinkSessionServices computer_links;
};

Installed& installed() {
  static Installed services;
  return services;
}

}  // namespace

void install_camera_session_services(CameraSessionServices services) {
  std::unique_lock lock(installed().mutex);
  installed().camera = std::move(services);
}

void install_second_screen_session_services(SecondScreenSessionServices services) {
  std::unique_lock lock(installed().mutex);
  installed().second_screen = std::move(services);
}

void install_computer_link_session_services(ComputerLinkSessionServices services) {
  std::unique_lock lock(installed().mutex);
  installed().computer_links = std::move(services);
}

CameraSessionServices camera_session_services() {
  std::shared_lock lock(installed().mutex);
  return installed().camera;
}

SecondScreenSessionServices second_screen_session_services() {
  std::shared_lock lock(installed().mutex);
  return installed().second_screen;
}

ComputerLinkSessionServices computer_link_session_services() {
  std::shared_lock lock(installed().mutex);
  return installed().computer_links;
}

}  // namespace korvanet::server
