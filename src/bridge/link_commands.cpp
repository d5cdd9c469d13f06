// Guide and download links, opened with the desktop's default handler, and Windows Security.
#include <exception>

#include "bridge/bodies.hpp"
#include "deck/execution.hpp"
#include "platform/launch.hpp"
#include "platform/named_thread.hpp"

// Settings of the build (src/CMakeLists.txt).
#ifndef KORVANET_MAKER_SITE
#define KORVANET_MAKER_SITE "https://korvanet.app"
#endif
#ifndef KORVANET_VIGEMBUS_RELEASES
#define KORVANET_VIGEMBUS_RELEASES "https://github.com/nefarius/ViGEmBus/releases/latest"
#endif
#ifndef KORVANET_STORE_PRODUCT_ID
#define KORVANET_STORE_PRODUCT_ID "9NKORVANET00"
#endif

namespace korvanet::bridge {

using nlohmann::ordered_json;

namespace {

struct Link {
  const char* command;
  std::string target;
  const char* label;
};

std::vector<Link> links() {
  const std::string site = KORVANET_MAKER_SITE;
  return {
      {"open_usb_setup_guide", site + "/guides.html?usbPlatform=windows#usb-reconnect", "USB setup guide"},
      {"open_windows_setup_guide", site + "/guides.html#windows", "Windows setup guide"},
      {"open_windows_second_screen_guide", site + "/guides.html#windows-second-screen",
       "Windows Second Screen experimental guide"},
      {"open_apple_devices_store", "ms-windows-store://pdp/?ProductId=9NP83LWLPZ9K",
       "Apple Devices in Microsoft Store"},
      {"open_vigembus_download", KORVANET_VIGEMBUS_RELEASES, "ViGEmBus gamepad driver download"},
  };
}

Answer answer_status(const Status& status) {
  if (!status) return fail(status.error());
  return ordered_json(nullptr);
}

}  // namespace

std::string update_destination(bool packaged) {
  if (packaged) return std::string("ms-windows-store://pdp/?ProductId=") + KORVANET_STORE_PRODUCT_ID;
  return std::string(KORVANET_MAKER_SITE) + "/#releases";
}

Status open_external_url(const std::string& link, const std::string& label) {
  // The shell's hand-over runs on a thread of its own, so whatever it sets up for itself never
  // touches the delivering thread; the caller waits until the hand-over has returned.
  std::optional<Status> result;
  auto thread = platform::spawn_named_thread("korvanet-link-open", [&result, link, label] {
    try {
      result = deck::open_link_with_shell(label, link);
    } catch (...) {
      result.reset();
    }
  });
  if (!thread) return fail("could not open " + label + ": " + thread.error());
  thread->join();
  if (!result) return fail("Windows link activation failed");
  return *result;
}

void add_link_commands(CommandBodies& bodies) {
  for (auto& link : links()) {
    bodies.set(link.command, SyncBody([target = link.target, label = std::string(link.label)](const CallContext&) {
                 return answer_status(open_external_url(target, label));
               }));
  }
  bodies.set("open_update_destination", SyncBody([](const CallContext&) {
               return answer_status(
                   open_external_url(update_destination(platform::has_package_identity()), "update destination"));
             }));
  bodies.set("open_windows_network_settings", SyncBody([](const CallContext&) -> Answer {
               const std::vector<std::string> arguments = {"ms-settings:windowsdefender"};
               if (auto started = platform::start_process("explorer.exe", arguments); !started) {
                 return fail("could not open Windows Security: " + started.error());
               }
               return ordered_json(nullptr);
             }));
}

}  // namespace korvanet::bridge
