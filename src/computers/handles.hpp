// The shared handles of the computer links, registered for the page's commands under "links",
// "layout", "connections" and "capture". A copy of a handle shares every part behind a lock with
// the handle copied (a change through either is seen through both) and copies the file paths;
// copying takes no lock and cannot fail. Each lock fails as "<name> lock poisoned".
//
// Lock order of the runtime, outer first: the server's "computer control" slot, "state lock",
// "computer update", then "computer sessions" or "computer inbound" (never both), "computer relay",
// and innermost "computer broadcaster", "computer control", "computer fallback". The stores' own
// locks are taken with no map lock held.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include "common/broadcast.hpp"
#include "common/guarded.hpp"
#include "computers/layout_store.hpp"
#include "computers/link_store.hpp"
#include "hub/device_broadcast.hpp"

namespace korvanet::computers {

// The outbound session to one saved link, the computer connected inbound, the route to a computer
// reached through a neighbour, and who drives this desktop's input. They gain their members with
// the link sessions; until then the maps stay empty.
struct ComputerSession {};
struct InboundComputer {};
struct ComputerRoute {};
struct ComputerControlState {};

// Items on the capture fallback channel: a computer that may have become unreachable, or none to
// end any local cursor capture now.
using CaptureFallbackItem = std::optional<std::string>;
inline constexpr std::size_t kCaptureFallbackCapacity = 16;

}  // namespace korvanet::computers

namespace korvanet::server {

// The one record through which the computer links reach their live state; the server state's
// "computer control" slot holds one once the desktop installs it.
struct ComputerLinkRuntime {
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
  std::shared_ptr<Guarded<computers::ComputerControlState>> control =
      std::make_shared<Guarded<computers::ComputerControlState>>("computer control");
  // Filled at construction and never emptied.
  std::shared_ptr<Guarded<std::optional<BroadcastSender<computers::CaptureFallbackItem>>>> fallback;
};

}  // namespace korvanet::server

namespace korvanet::computers {

using server::ComputerLinkRuntime;

// The two stores, empty maps, no broadcaster, no controller, and a new capture fallback channel of
// 16 items whose first receiver is dropped.
ComputerLinkRuntime new_computer_link_runtime(ComputerLinkStore links, ComputerLayoutStore layout);

// The cursor-sharing state around a copy of the layout store and of the runtime. The capture, the
// local pointer and the hook thread gain their content with cursor sharing.
struct ActiveCursorCapture {};
struct WindowsPointerState {
  bool has_last = false;
  std::int32_t last_x = 0, last_y = 0;
};
struct CursorCaptureContext {
  ComputerLayoutStore layout;
  ComputerLinkRuntime runtime;
  std::shared_ptr<std::atomic<bool>> enabled = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Guarded<std::optional<ActiveCursorCapture>>> cursor_slot =
      std::make_shared<Guarded<std::optional<ActiveCursorCapture>>>("computer cursor");
  std::shared_ptr<std::atomic<bool>> rearm_pending = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Guarded<WindowsPointerState>> windows_pointer =
      std::make_shared<Guarded<WindowsPointerState>>("Windows pointer");
  std::shared_ptr<Guarded<std::optional<std::thread>>> hook_thread =
      std::make_shared<Guarded<std::optional<std::thread>>>("Windows hook");
};

CursorCaptureContext new_cursor_capture_context(ComputerLayoutStore layout, ComputerLinkRuntime runtime);

}  // namespace korvanet::computers
