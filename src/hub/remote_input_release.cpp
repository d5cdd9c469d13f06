#include "hub/remote_input_release.hpp"

#include "input/core/input_release.hpp"

namespace korvanet::server {

// Remote key transitions go through the remote keyboard, which remembers their sender; pointer
// buttons of linked computers join here with the computer-link input.
void release_held_remote_input(const AppState& state, const std::string& token) {
  input::release_remote_keys_of_device(state.keyboard, token);
}

}  // namespace korvanet::server
