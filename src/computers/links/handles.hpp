// The shared handles of the computer links, registered for the page's commands under "links",
// "layout", "connections" and "capture". A copy of a handle shares every part behind a lock with
// the handle copied (a change through either is seen through both) and copies the file paths;
// copying takes no lock and cannot fail. Each lock fails as "<name> lock poisoned".
//
// The one lock order of the runtime, outer first (the debug lock-order check holds it):
//   the server's "computer control" slot, "state lock", "computer update" (the check ranks the
//   slot after "state lock": the device session copies the runtime out of the slot under "state
//   lock", and nothing takes "state lock" with the slot held; cursor sharing's "computer cursor",
//   held around runtime calls, ranks between the slot and "computer update");
//   then "computer sessions" (with one session's "computer display" inside) or "computer inbound",
//   never both; inside "computer inbound": "computer inbound pairings", "computer relay", then
//   "computer links" (registration and the layout check);
//   innermost: "computer display", "computer broadcaster", "computer control" (the control
//   state, not the server's slot of the same name), "computer fallback", "computer held input".
// "computer control" and "computer fallback" are never taken with a map lock held, and the stores'
// own locks only with none held, except "computer links" inside "computer inbound". "linked start
// pairings" is taken alone.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "common/broadcast.hpp"
#include "common/guarded.hpp"
#include "computers/links/display_topology.hpp"
#include "computers/stores/layout_store.hpp"
#include "computers/stores/link_store.hpp"
#include "computers/stores/records.hpp"
#include "hub/device_broadcast.hpp"
#include "platform/mouse.hpp"

namespace korvanet::computers {

class ComputerInput;

// Texts queued for one outbound session: many producers that never wait, one consumer (the
// session task). A full or closed queue refuses the offer and the producer drops its text.
inline constexpr std::size_t kComputerSessionQueueCapacity = 256;
class ComputerSessionQueue {
 public:
  explicit ComputerSessionQueue(std::size_t capacity = kComputerSessionQueueCapacity)
      : ring_(capacity == 0 ? 1 : capacity) {}
  // True when queued; false when full or closed.
  bool offer(std::string text);
  // The oldest queued text, or none when empty.
  std::optional<std::string> try_take();
  // Closed for producers and consumer alike; what is queued is dropped.
  void close();
  bool is_closed() const;
  std::size_t size() const;
  // Called (on the producer's thread, outside the queue's lock) after each accepted offer.
  void set_waker(std::function<void()> waker);

 private:
  mutable std::mutex mutex_;
  // A fixed ring, so an offer allocates nothing beyond its text.
  std::vector<std::string> ring_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  bool closed_ = false;
  std::shared_ptr<std::function<void()>> waker_;
};

// The handle on one session task: abort() ends the task at its next suspension point, without
// its end-of-connection steps. Safe from any thread, more than once.
class ComputerSessionTask {
 public:
  virtual ~ComputerSessionTask() = default;
  virtual void abort() = 0;
};

// The outbound session to one saved link ("computer sessions" map value).
struct ComputerSession {
  std::shared_ptr<ComputerSessionQueue> sender;
  std::shared_ptr<ComputerSessionTask> task;  // none for a session built by a test
  std::shared_ptr<std::atomic<bool>> connected = std::make_shared<std::atomic<bool>>(false);
  // The peer's topology from its last valid "computer.displays"; empty outside a connection.
  std::shared_ptr<Guarded<std::optional<DisplayTopology>>> display =
      std::make_shared<Guarded<std::optional<DisplayTopology>>>("computer display");
};

// A linked computer connected inbound to this desktop's server ("computer inbound" map value).
// The device token is a credential: it addresses the session and is never logged or shown.
struct InboundComputer {
  std::string name;  // as sent, not trimmed
  std::string device_token;
  std::string connection_id;
  DisplayTopology topology;
};

// A computer reached through a neighbour ("computer relay" map value); hops 2 to 5.
struct ComputerRoute {
  std::string via;
  std::string name;
  DisplayTopology topology;
  std::uint8_t hops = 2;
  bool operator==(const ComputerRoute&) const = default;
};

// Which linked computer drives this desktop's input, and the take-over cool-downs. Control
// belongs to the neighbour whose connection delivers the input, whatever source its input claims.
struct ComputerController {
  std::string neighbour;
  std::string id;  // the source the latest input claimed
  std::string held_key;
  // Other keys its input was held under during this control, released with the current one.
  std::vector<std::string> earlier_held_keys;
};
struct ComputerControlState {
  std::optional<ComputerController> controller;
  // By neighbour.
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> cooldowns;
  // After a take-back of local control: no input through any neighbour before it.
  std::optional<std::chrono::steady_clock::time_point> local_until;
  // Changes each time a controller loses control.
  std::uint64_t generation = 0;
};

// Which line a refusal of received input writes: input a full queue refused, input from a
// computer connected inbound refused by the runtime, and the same for an outbound session's
// neighbour.
enum class InputRefusal : std::uint8_t { dropped, rejected, reverse_rejected };
// Refusals of one kind from one neighbour: the time of the last line about them and how many
// have come since.
struct InputDropCount {
  std::chrono::steady_clock::time_point last_line;
  std::uint64_t since_line = 0;
};
using InputDropLog = std::map<std::pair<InputRefusal, std::string>, InputDropCount>;

// Items on the capture fallback channel: a computer that may have become unreachable, or none to
// end any local cursor capture now.
using CaptureFallbackItem = std::optional<std::string>;
inline constexpr std::size_t kCaptureFallbackCapacity = 16;

}  // namespace korvanet::computers

namespace korvanet::server {

// The one record through which the computer links reach their live state; the server state's
// "computer control" slot holds one once the desktop installs it.
struct ComputerLinkRuntime {
  // This desktop's id, as the state was built with it: what the links send and compare as their
  // own, never read again from its file.
  std::string desktop_id;
  computers::ComputerLinkStore links;
  computers::ComputerLayoutStore layout;
  std::shared_ptr<computers::ComputerUpdateLock> update = computers::make_computer_update_lock();
  std::shared_ptr<Guarded<std::unordered_map<std::string, computers::ComputerSession>>> sessions =
      std::make_shared<Guarded<std::unordered_map<std::string, computers::ComputerSession>>>("computer sessions");
  std::shared_ptr<Guarded<std::unordered_map<std::string, computers::InboundComputer>>> inbound =
      std::make_shared<Guarded<std::unordered_map<std::string, computers::InboundComputer>>>("computer inbound");
  std::shared_ptr<Guarded<std::unordered_map<std::string, computers::ComputerRoute>>> relay =
      std::make_shared<Guarded<std::unordered_map<std::string, computers::ComputerRoute>>>("computer relay");
  // Empty until the desktop hands over the device broadcast.
  std::shared_ptr<Guarded<std::optional<DeviceBroadcast>>> broadcaster =
      std::make_shared<Guarded<std::optional<DeviceBroadcast>>>("computer broadcaster");
  // Innermost, unlike the server's slot of the same name.
  std::shared_ptr<Guarded<computers::ComputerControlState>> control =
      std::make_shared<Guarded<computers::ComputerControlState>>(lock_order::other, "computer control");
  // Filled at construction and never emptied.
  std::shared_ptr<Guarded<std::optional<BroadcastSender<computers::CaptureFallbackItem>>>> fallback;
  // Beside the nine: the computer id each pairing (device token) registered inbound in this run,
  // so that one pairing speaks for one computer. Taken inside "computer inbound".
  std::shared_ptr<Guarded<std::unordered_map<std::string, std::string>>> inbound_pairings =
      std::make_shared<Guarded<std::unordered_map<std::string, std::string>>>("computer inbound pairings");
  // The linked computers' pairings (device tokens) held at the start, less those revoked since.
  // Until each has registered inbound in this run, any placed computer may be one of them, so no
  // neighbour may speak for it. Taken alone ("linked start pairings").
  std::shared_ptr<Guarded<std::unordered_set<std::string>>> start_pairings =
      std::make_shared<Guarded<std::unordered_set<std::string>>>("linked start pairings");
  // This desktop's displays as the input paths read them, at most 500 ms old ("input topology",
  // taken alone, or inside cursor sharing's "computer cursor").
  std::shared_ptr<computers::InputTopologyCache> input_topology = std::make_shared<computers::InputTopologyCache>();
  // Where the outbound session tasks run; none in a runtime built without one (tests), which
  // then starts no session.
  boost::asio::any_io_executor executor;
  // Refusals of received input, logged once and then counted ("input drop log", taken alone).
  std::shared_ptr<Guarded<computers::InputDropLog>> drops =
      std::make_shared<Guarded<computers::InputDropLog>>("input drop log");
  // The monotonic clock of the control hand-over and the refusal lines where the caller gives no
  // time; tests replace it.
  std::function<std::chrono::steady_clock::time_point()> clock = [] { return std::chrono::steady_clock::now(); };
  // Where received input is performed and held; none in a runtime built without it (tests),
  // which then performs nothing.
  std::shared_ptr<computers::ComputerInput> input;
};

}  // namespace korvanet::server

namespace korvanet::computers {

using server::ComputerLinkRuntime;

// This desktop's id, the two stores, empty maps, no broadcaster, no controller, and a new capture
// fallback channel of 16 items whose first receiver is dropped.
ComputerLinkRuntime new_computer_link_runtime(ComputerLinkStore links, ComputerLayoutStore layout,
                                              std::string desktop_id);

// The local input driving one linked computer ("computer cursor" slot content).
struct ActiveCursorCapture {
  std::string target_id;
  std::chrono::steady_clock::time_point last_pointer_sent;  // of the last periodic "computer.pointer"
  // Virtual-key codes whose key-down was routed to the target, with the flags of their key-up.
  std::unordered_map<std::uint16_t, std::uint64_t> held_keys;
  double x = 0, y = 0;                // the remote pointer, normalised on the target's displays
  double anchor_x = 0, anchor_y = 0;  // where the local pointer is held, in screen units
  bool left_held = false, right_held = false;
};
struct WindowsPointerState {
  bool has_last = false;
  std::int32_t last_x = 0, last_y = 0;
};
// One input-hook thread and its own run flag: a thread whose start was given up never pumps.
struct HookThread {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> run;
};
struct CursorCaptureContext;
using HookContextSlot = Guarded<std::shared_ptr<const CursorCaptureContext>>;

// Cursor sharing's shared state around a copy of the layout store and of the runtime; a copy of the
// context shares every part with the one copied. Locks, taken one at a time but for "computer
// cursor" (held around the engine's routing): "Windows hook" (held while a start or stop waits
// for a hook thread), "Windows capture", "computer cursor", "Windows pointer".
struct CursorCaptureContext {
  ComputerLayoutStore layout;
  ComputerLinkRuntime runtime;
  std::shared_ptr<std::atomic<bool>> enabled = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Guarded<std::optional<ActiveCursorCapture>>> cursor_slot =
      std::make_shared<Guarded<std::optional<ActiveCursorCapture>>>("computer cursor");
  std::shared_ptr<std::atomic<bool>> rearm_pending = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Guarded<WindowsPointerState>> windows_pointer =
      std::make_shared<Guarded<WindowsPointerState>>("Windows pointer");
  std::shared_ptr<Guarded<std::optional<HookThread>>> hook_thread =
      std::make_shared<Guarded<std::optional<HookThread>>>("Windows hook");
  // What the hook procedures work on: filled by the hook thread once both hooks are installed,
  // emptied as it leaves its loop (a copy of the context, so the two refer to each other meanwhile).
  std::shared_ptr<HookContextSlot> hook_context = std::make_shared<HookContextSlot>("Windows capture");
  // The desktop's pointer and the clock of the 4 ms pacing and the cool-downs; tests replace them.
  platform::Mouse* mouse = &platform::mouse();
  std::function<std::chrono::steady_clock::time_point()> clock = [] { return std::chrono::steady_clock::now(); };
};

CursorCaptureContext new_cursor_capture_context(ComputerLayoutStore layout, ComputerLinkRuntime runtime);

}  // namespace korvanet::computers
