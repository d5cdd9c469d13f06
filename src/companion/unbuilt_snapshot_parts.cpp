#include "companion/unbuilt_snapshot_parts.hpp"

#include "common/time_text.hpp"

namespace korvanet::companion {

namespace {

// Every figure 0, no sensor reading, stamped now.
class SystemPart final : public server::SnapshotContributor {
 public:
  void write_initial(server::StateSnapshot& snapshot) const override {
    snapshot.system = {{"cpuPercent", 0.0},
                       {"memoryUsedBytes", 0},
                       {"memoryTotalBytes", 0},
                       {"memoryPercent", 0.0},
                       {"networkRxBytesPerSec", 0},
                       {"networkTxBytesPerSec", 0},
                       {"updatedAt", utc_timestamp_after(0)}};
  }
};

// Not configured, not connected, no scene.
class ObsPart final : public server::SnapshotContributor {
 public:
  void write_initial(server::StateSnapshot& snapshot) const override {
    snapshot.obs = {{"isConfigured", false}, {"isConnected", false}, {"isRecording", false}, {"isStreaming", false}};
  }
};

}  // namespace

void add_unbuilt_snapshot_parts(server::HubExtensions& extensions) {
  extensions.add(std::make_shared<SystemPart>()).add(std::make_shared<ObsPart>());
}

}  // namespace korvanet::companion
