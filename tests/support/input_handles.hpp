// The input handles of a state, for tests that put their own queues or workers in place of the
// real workers'. Registered empty on first use; the registry keeps them while the state lives.
#pragma once

#include <memory>

#include "input/input_subsystem.hpp"

namespace korvanet::testing {

inline input::InputHandles& input_handles_of(const server::AppState& state) {
  if (auto found = state.subsystems->find<input::InputHandles>()) return *found;
  auto made = std::make_shared<input::InputHandles>();
  (void)state.subsystems->provide(made);
  return *made;
}

}  // namespace korvanet::testing
