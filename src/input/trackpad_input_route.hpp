// POST "/trackpad/input": a batch of up to 16 trackpad messages from a paired device, checked
// whole before any of it is applied, answered with a bare status (204, 400 or 401; the route
// table's body refusals 400, 413, 415 and 422 come first).
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json/reader.hpp"
#include "common/result.hpp"
#include "hub/companion_state.hpp"
#include "net/http/http_reply.hpp"
#include "net/http/http_request.hpp"
#include "server/server_start.hpp"

namespace korvanet::input {

inline constexpr std::size_t kTrackpadBatchMaxEntries = 16;

// The request body: {"events": [...]}; other members are ignored.
struct TrackpadInputBatch {
  std::vector<nlohmann::json> events;
};

// Reads the body text strictly: a missing or repeated "events" is an error naming the record
// "struct TrackpadInputBatch".
Result<TrackpadInputBatch> read_trackpad_input_batch(std::string_view body);
// The same from a body the route table has already parsed.
Result<TrackpadInputBatch> read_trackpad_input_batch(strict_json::Reader reader);

// One "trackpad.mode" or "trackpad.event" entry, by rules stricter than the datagram ones.
bool validate_trackpad_batch_entry(const nlohmann::json& entry);

// POST "/trackpad/input" on both listeners, behind the gate: query-first token, a JSON body of at
// most 16 KiB.
void add_trackpad_input_route(server::RouteTable& table, const server::AppState& state, server::Listener listener);

server::HttpReply trackpad_input_route(const server::AppState& state, const server::RouteInput& input);

}  // namespace korvanet::input
