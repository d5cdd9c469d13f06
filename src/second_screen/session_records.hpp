// The second-screen records: the process-wide session manager, one session per device (keyed by
// the device's token, which never leaves the process: the desktop UI names a session by its
// random id), the start request, the video sinks and the status with its JSON form.
//
// Lock order: "Display session lock" first, then a session's own locks; no code takes "Display
// session lock" while it holds a session's status lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/guarded.hpp"
#include "hub/companion_state.hpp"
#include "platform/display.hpp"

namespace korvanet::second_screen {

// At most this many sessions run at once (also "maxDisplays" of the status broadcast).
inline constexpr std::size_t kMaxSecondScreenSessions = 2;

using server::SharedBytes;
// Takes (session key, packet) and sends the packet to that device only; callable from any thread.
using VideoSink = std::function<void(const std::string& key, SharedBytes packet)>;
// A session's own sink: its key bound to the shared sink.
using SessionVideoSink = std::function<void(SharedBytes packet)>;

struct SecondScreenStatus {
  bool is_active = false;
  std::optional<std::uint32_t> display_id;
  std::int32_t origin_x = 0;
  std::int32_t origin_y = 0;
  std::uint32_t width = 0;  // device pixels
  std::uint32_t height = 0;
  std::uint32_t logical_width = 0;  // desktop pixels of the monitor shown
  std::uint32_t logical_height = 0;
  double scale_factor = 0.0;
  std::uint32_t framerate = 0;
  std::string orientation;
  std::string display_mode;  // "extended", "primary" or "mirror"
  bool can_extend = false;
  std::optional<std::string> device_model;
  std::uint64_t frames_captured = 0;
  std::uint64_t touch_events_processed = 0;
  std::uint64_t scroll_events_processed = 0;
  double last_pressure = 0.0;
  bool is_mouse_down = false;
  std::optional<std::uint64_t> last_touch_sequence;  // not part of the JSON form
  // The button-up flags owed to the desktop for buttons the session's touches hold down (not
  // part of the JSON form): the session's end sends them.
  std::uint32_t held_button_ups = 0;
  // Why an active session's device gets no video, while it gets none; filled by the snapshot.
  std::optional<std::string> video_error;
  bool operator==(const SecondScreenStatus&) const = default;
};

// The nineteen keys in their order; absent displayId and deviceModel are null. A "videoError"
// text follows only while the session has no video.
nlohmann::ordered_json second_screen_status_json(const SecondScreenStatus& status);

struct DisplayStartRequest {
  std::optional<std::string> orientation;
  std::optional<std::string> device_model;
  double scale_factor = 2.0;
  std::uint32_t width = 2388;
  std::uint32_t height = 1668;
  std::uint32_t framerate = 60;
  bool separate_cursor = false;
  // Where the device wants its display; a missing one is placed under the live extended displays.
  std::optional<std::int32_t> origin_x = std::nullopt;
  std::optional<std::int32_t> origin_y = std::nullopt;
  std::optional<std::uint32_t> logical_width = std::nullopt;
  bool operator==(const DisplayStartRequest&) const = default;
};

// The request of a start message; each member that is missing or of the wrong kind (a negative,
// fractional or too large number for the sizes and rate) takes its default.
DisplayStartRequest display_start_request(const nlohmann::json& message);
// A member that is an integer within the signed 32-bit range; nothing for any other value.
std::optional<std::int32_t> int32_member(const nlohmann::json& message, const char* key);

// A display controller the session's start launched itself.
struct ControllerChild;  // the process, when started directly; defined by the session start
struct ControllerProcess {
  std::shared_ptr<ControllerChild> child;
  std::optional<std::filesystem::path> controller_path;
};

// One monitor of a desired desktop layout.
struct LayoutEntry {
  std::string device_name;
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool primary = false;
  bool operator==(const LayoutEntry&) const = default;
};

// The monitor layout saved before the device became the primary monitor.
using SavedLayout = std::vector<LayoutEntry>;

// Why a session's stream sends no video while it sends none: set by the streamer when its start
// or its encoding fails, cleared by the next packet sent. Shared by the handle and the streamer.
class VideoTrouble {
 public:
  // Records the reason; true when it is news (video flowed, or another reason stood), so that a
  // failure repeated on every frame is logged once.
  bool report(std::string reason);
  // Video flows again: the reason that stood, if any.
  std::optional<std::string> clear();
  std::optional<std::string> reason() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> reason_;
  std::atomic<bool> set_{false};  // lets every packet skip the mutex while nothing is wrong
};

// The session's video streamer: the flag its threads run by and the streamer thread's handle.
struct VideoStreamerHandle {
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<VideoTrouble> trouble = std::make_shared<VideoTrouble>();
  Guarded<std::optional<std::thread>> thread{"Video streamer thread"};
  std::atomic<bool> separate_cursor{false};
  VideoStreamerHandle() = default;
  VideoStreamerHandle(const VideoStreamerHandle&) = delete;
  VideoStreamerHandle& operator=(const VideoStreamerHandle&) = delete;
  ~VideoStreamerHandle();  // stops the streamer and waits for it
};

struct DisplaySession {
  Guarded<SecondScreenStatus> status{"Display manager"};
  Guarded<std::optional<ControllerProcess>> controller{"Display controller"};
  Guarded<std::optional<SavedLayout>> saved_layout{"Display layout"};
  VideoStreamerHandle streamer;
  Guarded<std::shared_ptr<const SessionVideoSink>> broadcaster{"Video broadcaster"};
  Guarded<std::optional<std::pair<std::int32_t, std::int32_t>>> position{"Display position"};
  Guarded<std::optional<std::chrono::steady_clock::time_point>> last_refresh{"Video refresh"};
  std::atomic<std::uint32_t> display_id{101};
  std::string session_id;  // set once by the start, before the session is shared
};

std::shared_ptr<DisplaySession> new_display_session();

using SessionMap = std::map<std::string, std::shared_ptr<DisplaySession>>;

struct SecondScreenManager {
  Guarded<SessionMap> sessions{"Display session"};
  Guarded<std::shared_ptr<const VideoSink>> video_broadcaster{"Display broadcaster"};
};

// The one manager, made on first use and never destroyed.
SecondScreenManager& second_screen_sessions();

// A copy of the session's status; the empty status when its lock is poisoned.
SecondScreenStatus status_snapshot(DisplaySession& session);

std::size_t second_screen_session_count();
std::optional<SecondScreenStatus> second_screen_session_status(const std::string& key);
struct ListedSession {
  SecondScreenStatus status;
  std::string key;
  std::string session_id;
};
// Sorted by originX, originY, then the key's bytes.
std::vector<ListedSession> list_second_screen_sessions();
std::optional<std::string> find_second_screen_session_key(const std::string& session_id);

// Installs the shared sink, replacing an earlier one (nothing changes when its lock is poisoned).
void set_video_broadcaster(std::shared_ptr<const VideoSink> sink);
// Replaces the session's sink (nothing changes when its lock is poisoned).
void set_session_broadcaster(DisplaySession& session, std::shared_ptr<const SessionVideoSink> sink);
// The session's own sink: each packet goes to the shared sink with a copy of `key`; nothing is
// sent while no shared sink is installed.
std::shared_ptr<const SessionVideoSink> forward_video_packet(std::string key);

// The shared sink over the state's binary routes: each packet goes to the route of its key only,
// and is dropped when that device has no route.
std::shared_ptr<const VideoSink> binary_route_video_sink(const server::AppState& state);

}  // namespace korvanet::second_screen
