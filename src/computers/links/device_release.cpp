#include "computers/links/device_release.hpp"

#include "common/diagnostics.hpp"
#include "computers/links/inbound.hpp"
#include "computers/links/link_runtime.hpp"
#include "computers/stores/link_store.hpp"

namespace korvanet::computers {

namespace {

class ComputerLinkRelease final : public server::DeviceObserver {
 public:
  void on_session_ended(const server::AppState& state, const std::string& token,
                        const std::string& connection_id) const override {
    auto slot = lock_computer_control(state);
    if (!slot) return log_line(slot.error());
    // Headless mode has no runtime: nothing was held or registered.
    const auto runtime = **slot;
    if (!runtime) return;
    release_held_remote_input(*runtime, token);
    if (auto s = handle_inbound_disconnect(*runtime, token, connection_id); !s) log_line(s.error());
  }

  void on_revoked(const server::AppState& state, const std::string& token) const override {
    std::shared_ptr<ComputerLinkRuntime> runtime;
    auto copied = state.computer_control->with([&](std::shared_ptr<ComputerLinkRuntime>& slot) { runtime = slot; });
    if (!copied) return log_line(copied.error());
    if (!runtime) return;
    release_held_remote_input(*runtime, token);
    // A revoked pairing no longer stands for a placed computer.
    (void)runtime->start_pairings->with([&](std::unordered_set<std::string>& tokens) { tokens.erase(token); });
  }
};

}  // namespace

std::shared_ptr<const server::DeviceObserver> computer_link_release() {
  return std::make_shared<ComputerLinkRelease>();
}

}  // namespace korvanet::computers
