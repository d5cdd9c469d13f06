#include "companion/unbuilt_snapshot_parts.hpp"

namespace korvanet::companion {

namespace {

// Not configured, not connected, no scene.
class ObsPart final : public server::SnapshotContributor {
 public:
  void write_initial(server::StateSnapshot& snapshot) const override {
    snapshot.obs = {{"isConfigured", false}, {"isConnected", false}, {"isRecording", false}, {"isStreaming", false}};
  }
};

}  // namespace

void add_unbuilt_snapshot_parts(server::HubExtensions& extensions) {
  extensions.add(std::make_shared<ObsPart>());
}

}  // namespace korvanet::companion
