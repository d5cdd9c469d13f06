#include "obs/obs_subsystem.hpp"

#include "obs/obs_client.hpp"

namespace korvanet::obs {

Status install_obs(const server::AppState& state) {
  auto client = std::make_shared<ObsClient>();
  if (auto provided = state.subsystems->provide(client); !provided) return provided;
  state.subsystems->own(client);
  return {};
}

}  // namespace korvanet::obs
