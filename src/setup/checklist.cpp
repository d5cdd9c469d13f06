#include "setup/checklist.hpp"

#include "common/text.hpp"

namespace korvanet::setup {

std::string installation_detail(bool packaged, const std::optional<std::filesystem::path>& executable) {
  if (packaged) {
    return "Korvanet is running as an installed Microsoft Store package. Store apps receive automatic updates and "
           "private network access.";
  }
  std::string folder = "the current Windows app location";
  if (executable && executable->has_parent_path()) folder = utf8_lossy(executable->parent_path().string());
  return "Korvanet is running from " + folder +
         ". Keep portable builds in one stable folder so firewall rules remain valid.";
}

server::StartupPreflightStatus build_setup_checklist(bool services_started, const ChecklistProbes& probes) {
  const bool packaged = probes.readiness.packaged();
  server::StartupPreflightStatus status;
  status.services_started = services_started;
  status.checks.push_back({"installation", "Application package",
                           installation_detail(packaged, probes.executable ? probes.executable() : std::nullopt),
                           "ready", true});
  status.checks.push_back({"input", "Keyboard and pointer control",
                           "Native Windows input is ready. No elevated uiAccess permission is requested.", "ready",
                           true});
  const WindowsReadiness readiness = inspect_windows_readiness(probes.readiness);
  status.checks.push_back(
      {"network", "Network and firewall", readiness.network.detail, readiness.network.state, false});
  status.checks.push_back({"usb", "USB device support", readiness.usb.detail, readiness.usb.state, false});
  status.checks.push_back(
      {"drivers", "Optional feature drivers", readiness.drivers.detail, readiness.drivers.state, false});
  if (probes.camera_ready && probes.camera_ready()) {
    status.checks.push_back({"webcam", "Webcam output",
                             "Korvanet Camera is ready. Start Camera on your paired phone and select Korvanet Camera "
                             "in your video app.",
                             "ready", false});
  } else {
    status.checks.push_back({"webcam", "Webcam output",
                             "Select Finish Windows setup to prepare USB, webcam and controller support, then approve "
                             "Windows. Controller setup needs internet. Keyboard, pointer and Deck controls work "
                             "without this optional setup.",
                             "needsAction", false});
  }
  if (services_started) {
    status.checks.push_back({"connections", "Local and USB connections",
                             "Local connection services are running. USB and discovery also depend on device drivers "
                             "and network access.",
                             "ready", true});
  } else {
    status.checks.push_back({"connections", "Local and USB connections",
                             "Discovery, encrypted LAN, and USB services will start after you finish these checks.",
                             "pending", true});
  }
  return status;
}

}  // namespace korvanet::setup
