// The outbound session to each saved link: a pinned secure WebSocket to "<address>:4180/ws", the
// hello and the arrangement, "computer.displays.get" every 3 s, the queued texts written, every
// received message dispatched under "computer update"; on failure the tidy-up, a 2 s pause and a
// new attempt, until the session is closed.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "computers/handles.hpp"

namespace korvanet::computers {

// Starts (or restarts) the session of a saved link; nothing when no saved link has the id or the
// runtime has no executor.
void connect_linked_computer(const ComputerLinkRuntime& runtime, const std::string& id);
void connect_all_linked_computers(const ComputerLinkRuntime& runtime);
// Removes the session and aborts its task; no end-of-connection step runs.
void close_computer_session(const ComputerLinkRuntime& runtime, const std::string& id);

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

// The session task of one link; `aborted` (set before the task's cancellation is emitted) ends it
// at its next suspension point without the end-of-connection steps. It ends by itself only when
// the address or the pinned configuration is unusable, or a lock is poisoned.
boost::asio::awaitable<void> computer_link_session(StoredComputerLink link, ComputerLinkRuntime runtime,
                                                   std::shared_ptr<std::atomic<bool>> connected,
                                                   std::shared_ptr<ComputerSessionQueue> queue,
                                                   std::shared_ptr<Guarded<std::optional<DisplayTopology>>> display,
                                                   std::shared_ptr<const std::atomic<bool>> aborted);

}  // namespace korvanet::computers
