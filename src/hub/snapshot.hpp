// The live state that devices receive whole in "state.snapshot" and part by part in "state.patch".
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "deck/core/model.hpp"
#include "security/device.hpp"

namespace korvanet::server {

struct StateSnapshot {
  std::string desktop_platform = "windows";
  // The live deck. The media, lyrics, system and OBS parts are each kept as their own JSON value
  // until the subsystems that own those records replace them.
  std::vector<deck::Profile> profiles;
  std::string active_profile_id;
  nlohmann::json music = nlohmann::json::object();
  nlohmann::json lyrics = nlohmann::json::object();
  nlohmann::json system = nlohmann::json::object();
  nlohmann::json obs = nlohmann::json::object();
  std::vector<security::Device> devices;
};

// All eight keys, always.
nlohmann::json serialize_state_snapshot(const StateSnapshot& snapshot);

}  // namespace korvanet::server
