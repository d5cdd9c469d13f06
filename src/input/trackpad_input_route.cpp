#include "input/trackpad_input_route.hpp"

#include <cmath>
#include <string>

#include "common/json/record.hpp"
#include "common/time_text.hpp"
#include "hub/trackpad_activity.hpp"
#include "input/input_subsystem.hpp"
#include "input/trackpad_event.hpp"
#include "input/trackpad_mode.hpp"
#include "net/http/json_body.hpp"
#include "net/http/route_failure.hpp"

namespace korvanet::input {

namespace {

using nlohmann::json;

const json* find_member(const json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool is_boolean_member(const json& object, const char* key) {
  const json* v = find_member(object, key);
  return v && v->is_boolean();
}

bool is_one_of(const json& object, const char* key, const char* a, const char* b) {
  const json* v = find_member(object, key);
  return v && v->is_string() && (*v == a || *v == b);
}

bool is_bounded_delta(const json& object, const char* key) {
  const json* v = find_member(object, key);
  if (!v || !v->is_number()) return false;
  const double d = v->get<double>();
  return std::isfinite(d) && std::abs(d) <= 10000.0;
}

bool is_unsigned_integer(const json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

bool valid_motion(const json& entry, bool scroll) {
  if (const json* dt = find_member(entry, "dt")) {
    if (!dt->is_number()) return false;
    const double seconds = dt->get<double>();
    if (!(seconds > 0 && seconds <= 0.25)) return false;
  }
  if (scroll) {
    if (const json* natural = find_member(entry, "natural"); natural && !natural->is_boolean()) return false;
  }
  return is_bounded_delta(entry, "dx") && is_bounded_delta(entry, "dy");
}

bool valid_event(const json& entry) {
  if (const json* seq = find_member(entry, "seq"); seq && !is_unsigned_integer(*seq)) return false;
  const json* event = find_member(entry, "event");
  if (!event || !event->is_string()) return false;
  const auto& name = event->get_ref<const std::string&>();
  if (name == "move") return valid_motion(entry, false);
  if (name == "scroll") return valid_motion(entry, true);
  if (name == "contact") {
    const json* fingers = find_member(entry, "fingers");
    return is_boolean_member(entry, "active") && fingers && is_unsigned_integer(*fingers) &&
           fingers->get<std::uint64_t>() <= 5 && is_bounded_delta(entry, "dx") && is_bounded_delta(entry, "dy");
  }
  if (name == "click") return is_one_of(entry, "button", "left", "right");
  if (name == "button") return is_boolean_member(entry, "active") && is_one_of(entry, "button", "left", "right");
  if (name == "system_gesture") return is_one_of(entry, "gesture", "space_left", "space_right");
  return false;
}

}  // namespace

Result<TrackpadInputBatch> read_trackpad_input_batch(std::string_view body) {
  auto reader = strict_json::Reader::from_text(body);
  if (!reader) return fail(reader.error());
  return read_trackpad_input_batch(std::move(*reader));
}

Result<TrackpadInputBatch> read_trackpad_input_batch(strict_json::Reader reader) {
  using strict_json::Field;
  using strict_json::Reader;
  TrackpadInputBatch batch;
  const Field fields[] = {Field{"events", true, [&](Reader& r) -> Status {
                                  auto events = strict_json::read_list<json>(
                                      r, [](Reader& e) -> Result<json> { return e.read_value(); });
                                  if (!events) return fail(events.error());
                                  batch.events = std::move(*events);
                                  return {};
                                }}};
  if (auto read = strict_json::read_record(reader, "struct TrackpadInputBatch", fields); !read) {
    return fail(read.error());
  }
  return batch;
}

bool validate_trackpad_batch_entry(const json& entry) {
  if (!entry.is_object()) return false;
  const json* type = find_member(entry, "type");
  if (!type || !type->is_string()) return false;
  if (*type == "trackpad.mode") return is_boolean_member(entry, "active");
  if (*type == "trackpad.event") return valid_event(entry);
  return false;
}

server::HttpReply trackpad_input_route(const server::AppState& state, const server::RouteInput& input) {
  using server::HttpReply;
  // The body is refused before the token is looked at.
  auto batch =
      input.json_events ? read_trackpad_input_batch(*input.json_events) : read_trackpad_input_batch(input.request.body);
  if (!batch) return server::json_body_rejected(batch.error());

  if (!input.token) return HttpReply::empty(401);
  {
    auto guard = state.state->lock();
    if (!guard) return server::poisoned_lock_reply(guard.error());
    auto device = (*guard)->paired_devices.find(*input.token);
    if (device == (*guard)->paired_devices.end()) return HttpReply::empty(401);
    // Seen, but not worth a devices patch.
    device->second.last_seen_at = utc_timestamp_after(0);
  }
  const std::string& token = *input.token;

  if (batch->events.empty() || batch->events.size() > kTrackpadBatchMaxEntries) return HttpReply::empty(400);
  for (const auto& entry : batch->events) {
    if (!validate_trackpad_batch_entry(entry)) return HttpReply::empty(400);
  }
  const TrackpadSender& trackpad = input_handles(state).trackpad;
  for (const auto& entry : batch->events) {
    if (entry["type"] == "trackpad.mode") {
      (void)set_trackpad_mode(state, token, entry["active"] == true);  // its outcome is not examined
      continue;
    }
    if (auto marked = server::mark_trackpad_activity(state); !marked)
      return server::poisoned_lock_reply(marked.error());
    // A refused entry ends the batch; the entries before it stay applied.
    if (!queue_trackpad_event(trackpad, entry, token)) return HttpReply::empty(400);
  }
  return HttpReply::empty(204);
}

void add_trackpad_input_route(server::RouteTable& table, const server::AppState& state, server::Listener) {
  table.add_route(
      "POST", "/trackpad/input",
      {.token = server::TokenRule::query_first, .json_body = true, .body_limit = server::kTrackpadInputBodyLimit},
      server::with_state(state, trackpad_input_route));
}

}  // namespace korvanet::input
