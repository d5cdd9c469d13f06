// A companion state with one paired phone and the trackpad queue's receiving end in the test's
// hands, so that what the trackpad services queue can be read back.
#pragma once

#include <string>
#include <vector>

#include "input/trackpad_event.hpp"
#include "support/input_handles.hpp"
#include "support/server_fixture.hpp"

namespace korvanet::input::fixtures {

class TrackpadStateFixture : public server::testing::ServerFixture {
 protected:
  const std::string token = std::string(64, 'a');
  const std::string other = std::string(64, 'b');
  TrackpadReceiver queue = replace_queue(app);

  TrackpadStateFixture() {
    for (const auto& t : {token, other}) {
      locked().paired_devices[t] =
          security::Device{"id-" + t.substr(0, 1), "Phone", "ios", "p", "2000-01-01T00:00:00.000Z", false, {}};
    }
  }

  static TrackpadReceiver replace_queue(server::AppState& state) {
    auto [sender, receiver] = make_queue<QueuedTrackpadEvent>();
    korvanet::testing::input_handles_of(state).trackpad = std::move(sender);
    return std::move(receiver);
  }

  std::vector<QueuedTrackpadEvent> queued() {
    std::vector<QueuedTrackpadEvent> out;
    for (auto item = queue.try_recv(); item; item = queue.try_recv()) out.push_back(std::move(*item));
    return out;
  }

  std::set<std::string> clients() { return *app.trackpad_clients->lock_or_fatal(); }
  std::optional<server::SteadyTime> deadline() { return *app.trackpad_activity->lock_or_fatal(); }
};

}  // namespace korvanet::input::fixtures
