#include "hub/snapshot.hpp"

namespace korvanet::server {

nlohmann::json serialize_state_snapshot(const StateSnapshot& s) {
  nlohmann::json devices = nlohmann::json::array();
  for (const auto& d : s.devices) devices.push_back(security::serialize_paired_device(d));
  return {{"desktopPlatform", s.desktop_platform},
          {"profiles", deck::profiles_to_value(s.profiles)},
          {"activeProfileId", s.active_profile_id},
          {"music", s.music},
          {"lyrics", s.lyrics},
          {"system", s.system},
          {"obs", s.obs},
          {"devices", std::move(devices)}};
}

}  // namespace korvanet::server
