#include "companion/unbuilt_snapshot_parts.hpp"

#include "common/time_text.hpp"

namespace korvanet::companion {

namespace {

// Nothing available, not playing, read from the desktop's media session.
class MusicPart final : public server::SnapshotContributor {
 public:
  void write_initial(server::StateSnapshot& snapshot) const override {
    snapshot.music = {{"isAvailable", false}, {"isPlaying", false}, {"source", "os media"}};
  }
};

// No lyrics found.
class LyricsPart final : public server::SnapshotContributor {
 public:
  void write_initial(server::StateSnapshot& snapshot) const override {
    snapshot.lyrics = {{"isAvailable", false}, {"status", "not_found"}, {"lines", nlohmann::json::array()}};
  }
};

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

}  // namespace

void add_unbuilt_snapshot_parts(server::HubExtensions& extensions) {
  extensions.add(std::make_shared<MusicPart>()).add(std::make_shared<LyricsPart>()).add(std::make_shared<SystemPart>());
}

}  // namespace korvanet::companion
