// The pairing routes: GET "/pair" (the open window's metadata) and POST "/pair/confirm" (the PIN
// confirmation that adds a device with a new bearer token). Wrong PINs are counted per peer
// address and block it, and counted per window over all addresses, which ends it at the 20th; an
// answer given for a request id is repeated for the same request.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hub/companion_state.hpp"
#include "net/http/http_reply.hpp"
#include "net/http/http_request.hpp"
#include "security/pairing_confirmation.hpp"
#include "server/server_start.hpp"

namespace korvanet::server {

inline constexpr int kTransportProtocolVersion = 3;
inline constexpr int kComputerControlVersion = 1;

// Told, outside any lock, when wrong PINs have ended the pairing window; registered in the
// state's subsystems by a mode that wants to say so (headless mode opens its window only once).
struct PairingWindowNotice {
  std::function<void()> closed_after_wrong_pins;
};

// GET "/pair" and POST "/pair/confirm" on both listeners, behind the gate.
void add_pairing_routes(RouteTable& table, const AppState& state, Listener listener);

// GET "/pair": 200 with the metadata (keys in their fixed order), or 423 {"error": "pairing_closed"}.
HttpReply pair_info_route(const AppState& state, const RouteInput& input);

// POST "/pair/confirm": the JSON body (the framework's plain-text 415/413/400/422 when it is not a
// ConfirmPairingRequest), then confirm_pairing for the peer's IP address.
HttpReply confirm_pairing_route(const AppState& state, const RouteInput& input);

// The whole confirmation, from a thread that may block: the decision under "state lock", the
// registry write through change_paired_devices without it, then the broadcasts. A new device whose
// registry write fails is dropped again and answered 500 {"error": "pairing_not_saved"}, with no
// broadcast: a token the next start would not know is never handed out. `now` (the monotonic clock once the
// lock is held when not given) is for tests.
HttpReply confirm_pairing(const AppState& state, const std::string& peer_ip,
                          const security::ConfirmPairingRequest& request,
                          std::optional<security::SteadyClock::time_point> now = std::nullopt);

// What happens under "state lock": the answer, the messages to broadcast once it is released, and
// whether a device was added (the registry is then to be stored).
struct ConfirmPairingStep {
  HttpReply reply;
  std::vector<nlohmann::json> broadcasts;
  bool registry_changed = false;
  bool window_closed = false;               // this wrong PIN was the window's last
  std::optional<std::string> token{};       // of the device added
  std::optional<std::string> request_id{};  // its replay entry's key
};
ConfirmPairingStep confirm_pairing_locked(ServerState& state, const std::string& peer_ip,
                                          const security::ConfirmPairingRequest& request,
                                          security::SteadyClock::time_point now);

// Takes a device added by `step` back out of the registry, its replay entry with it; the caller
// holds "state lock".
void drop_unsaved_pairing(ServerState& state, const ConfirmPairingStep& step);

// Counts one wrong PIN of the address; the caller holds "state lock".
void record_failed_pairing_attempt(ServerState& state, const std::string& peer_ip,
                                   security::SteadyClock::time_point now = security::SteadyClock::now());

}  // namespace korvanet::server
