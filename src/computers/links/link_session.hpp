// The outbound session to each saved link: a pinned secure WebSocket to "<address>:4180/ws", the
// hello and the arrangement, "computer.displays.get" every 3 s, the queued texts written, every
// received message dispatched under "computer update"; on failure the tidy-up, a 2 s pause and a
// new attempt, until the session is closed.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "computers/links/handles.hpp"
#include "net/ws/device_socket.hpp"

namespace korvanet::computers {

// Starts (or restarts) the session of a saved link; nothing when no saved link has the id or the
// runtime has no executor.
void connect_linked_computer(const ComputerLinkRuntime& runtime, const std::string& id);
void connect_all_linked_computers(const ComputerLinkRuntime& runtime);
// Removes the session and aborts its task (none of the task's end-of-connection steps run, and its
// flag and displays slot are left as they are), then releases what the computer holds, its control
// and the routes through it (release_ended_session). True when there was a session. A start that
// replaces a session ends it the same way.
bool close_computer_session(const ComputerLinkRuntime& runtime, const std::string& id);

// A "computer.displays" topology of the session's peer; the peer list goes out when it changed.
void update_session_topology(const ComputerLinkRuntime& runtime, const std::string& id,
                             const DisplayTopology& topology);
// End of a connection: connected cleared, held input and control released when it was set, the
// routes through the peer dropped, the peer list sent when anything changed.
void drop_session_routes(const ComputerLinkRuntime& runtime, const std::string& id, std::atomic<bool>& connected);

// "wss://<host>:4180/ws?token=<percent-encoded token>" with an IPv6 host in brackets; none when
// the address is not a literal IP address. The URL carries the token: it is never logged.
std::optional<std::string> computer_link_url(std::string_view address, std::string_view token);

// What the session writes for a text it takes from its queue: a run of queued pointer messages
// for one destination collapses to its newest; the first text of another kind or destination is
// held, to be written next as it is. Takes only what is queued already.
struct LinkedPointerText {
  std::string text;
  std::optional<std::string> held;
};
LinkedPointerText coalesce_pointer_events(std::string current, ComputerSessionQueue& queue);

// What the session handles for a message it reads: a run of pointer messages for one destination
// that have arrived collapses to its newest, and the first message of another kind or destination
// that the session acts on is held, to be handled next; binary messages and texts it ignores (no
// type it acts on) are dropped on the way, as they would be anyway, and the run's first
// "computer.displays" (the peer's topology, which no pointer reads) is handled right after the
// newest pointer (`after`) instead of ending the run. Besides what the reader has
// queued it waits, each time at most kReceivedPointerWait, for a message whose bytes had already
// arrived (more_input_buffered), so that a backlog in the socket collapses too; never for the
// network. The wait allows for the reader's next turn coming late on a busy machine (several ms,
// with the bytes already in the TLS layer, right after the process resumed from a stop); only
// bytes that make no message wait it out. A run that saw bytes below also looks on for 2 ms after
// they were last seen, since the last of a backlog can sit between the socket and the TLS layer,
// where no look sees it. A run reads at most kReceivedPointerRunLimit messages; `aborted` ends a
// wait at once.
inline constexpr std::chrono::milliseconds kReceivedPointerWait{20};
inline constexpr int kReceivedPointerRunLimit = 1024;
struct ReceivedLinkFrame {
  server::IncomingFrame frame;
  std::optional<server::IncomingFrame> after;  // a text handled right after `frame`
  std::optional<server::IncomingFrame> held;
};
// The run's time limits; only tests on a machine of unknown speed set others.
struct ReceivedPointerTiming {
  std::chrono::milliseconds wait = kReceivedPointerWait;  // for a message whose bytes are here
  std::chrono::milliseconds settle{2};                    // looking on after bytes were last seen
};
boost::asio::awaitable<ReceivedLinkFrame> collapse_received_pointers(server::IncomingFrame current,
                                                                     server::DeviceSocket& socket,
                                                                     const std::atomic<bool>& aborted,
                                                                     ReceivedPointerTiming timing = {});

// The session task of one link; `aborted` (set before the task's cancellation is emitted) ends it
// at its next suspension point without the end-of-connection steps. It ends by itself only when
// the address or the pinned configuration is unusable, or a lock is poisoned.
boost::asio::awaitable<void> computer_link_session(StoredComputerLink link, ComputerLinkRuntime runtime,
                                                   std::shared_ptr<std::atomic<bool>> connected,
                                                   std::shared_ptr<ComputerSessionQueue> queue,
                                                   std::shared_ptr<Guarded<std::optional<DisplayTopology>>> display,
                                                   std::shared_ptr<const std::atomic<bool>> aborted);

}  // namespace korvanet::computers
