#include "companion/unbuilt_snapshot_parts.hpp"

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

// Not configured, not connected, no scene.
class ObsPart final : public server::SnapshotContributor {
 public:
  void write_initial(server::StateSnapshot& snapshot) const override {
    snapshot.obs = {{"isConfigured", false}, {"isConnected", false}, {"isRecording", false}, {"isStreaming", false}};
  }
};

}  // namespace

void add_unbuilt_snapshot_parts(server::HubExtensions& extensions) {
  extensions.add(std::make_shared<MusicPart>()).add(std::make_shared<LyricsPart>()).add(std::make_shared<ObsPart>());
}

}  // namespace korvanet::companion
