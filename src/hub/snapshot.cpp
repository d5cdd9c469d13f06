#include "hub/snapshot.hpp"

namespace korvanet::server {

nlohmann::json serialize_state_snapshot(const StateSnapshot& s) {
  nlohmann::json devices = nlohmann::json::array();
  for (const auto& d : s.devices) devices.push_back(security::serialize_paired_device(d));
  nlohmann::json state = {{"desktopPlatform", s.desktop_platform},
                          {"music", s.music},
                          {"lyrics", s.lyrics},
                          {"system", s.system},
                          {"obs", s.obs},
                          {"devices", std::move(devices)}};
  s.parts.write_to(state);
  return state;
}

}  // namespace korvanet::server
