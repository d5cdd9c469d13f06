#include "obs/obs_subsystem.hpp"

#include "obs/obs_client.hpp"

namespace korvanet::obs {

Status install_obs(const server::AppState& state) {
  auto client = std::make_shared<ObsClient>();
  if (auto provided = state.subsystems->provide(std::make_shared<ObsCommandSlot>()); !provided) return provided;
  if (auto provided = state.subsystems->provide(client); !provided) return provided;
  state.subsystems->own(client);
  return {};
}

std::shared_ptr<ObsCommandSlot> obs_command_slot(const server::AppState& state) {
  if (auto slot = state.subsystems->find<ObsCommandSlot>()) return slot;
  return std::make_shared<ObsCommandSlot>();
}

}  // namespace korvanet::obs
