// Linked computers connected inbound: registered from their hello, placed in the arrangement,
// forgotten when their session ends, found by device token.
//
// Registration runs in two steps so that no file is written under "state lock": admit (identity,
// one pairing one id, the limit of 5 ids, the entry) under "state lock" and "computer update";
// then place and save on the blocking pool under "computer update" alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "computers/links/handles.hpp"
#include "hub/session_services.hpp"

namespace korvanet::computers {

inline constexpr const char* kInvalidLinkedComputer = "Invalid linked computer identity or displays";
inline constexpr const char* kTooManyLinkedComputers = "Too many linked computers";
inline constexpr const char* kInboundLockPoisoned = "poisoned lock: another task failed inside";
inline constexpr std::size_t kMaxComputerIdBytes = 128;
inline constexpr std::size_t kMaxComputerNameBytes = 120;

struct InboundHello {
  std::string computer_id;
  std::string computer_name;
  DisplayTopology topology;
  std::optional<ComputerLayout> shared_layout;
};

// The members of a "client.hello" of the computer form: none unless "computerId" and
// "computerName" are texts and "topology" reads; an unreadable "layout" is none.
std::optional<InboundHello> read_inbound_hello(const nlohmann::json& hello);

// `peer_address`: the connection's remote IP address text (no port), compared with a saved
// link's stored address when the id is a saved link's.
Status admit_inbound_computer(const ComputerLinkRuntime& runtime, const InboundHello& hello,
                              const std::string& device_token, const std::string& connection_id,
                              std::string_view peer_address);
// Blocking (layout file): placement and save under "computer update" (taken here, released for the
// write), then the peer list and the arrangement to everyone.
// Does nothing when the entry admitted for this token and connection is gone meanwhile (the
// session ended, or a reset emptied the map), so a late placement never brings a removed computer back.
Status place_inbound_computer(const ComputerLinkRuntime& runtime, const InboundHello& hello,
                              const std::string& device_token, const std::string& connection_id);
// Both steps in one call (tests, benchmarks), each taking "computer update"; the caller holds none.
Status register_inbound_computer(const ComputerLinkRuntime& runtime, const InboundHello& hello,
                                 const std::string& device_token, const std::string& connection_id,
                                 std::string_view peer_address);

Status handle_inbound_disconnect(const ComputerLinkRuntime& runtime, const std::string& device_token,
                                 const std::string& connection_id);
std::optional<std::string> inbound_computer_for_token(const ComputerLinkRuntime& runtime,
                                                      const std::string& device_token);
Status update_inbound_topology(const ComputerLinkRuntime& runtime, const std::string& device_token,
                               const DisplayTopology& topology);
bool layout_enables_computer(const ComputerLinkRuntime& runtime, std::string_view id);

// The device sessions' services of the inbound links: the hello's admission (taking "computer
// update" inside the caller's "state lock") with its placement left for the blocking pool, the end
// of a session, and the release of held remote input.
void add_inbound_session_services(server::ComputerLinkSessionServices& services);

}  // namespace korvanet::computers
