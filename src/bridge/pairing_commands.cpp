// Pairing, device and endpoint commands; each runs inline and takes "state lock" only inside the
// registry operations it calls.
#include "bridge/bodies.hpp"
#include "hub/companion_state.hpp"
#include "hub/endpoint_record.hpp"
#include "hub/endpoints.hpp"
#include "hub/paired_device_registry.hpp"

namespace korvanet::bridge {

using nlohmann::ordered_json;

std::string security_code(std::string_view fingerprint) {
  // Twelve characters, not bytes: a lead byte starts each one.
  std::string code;
  std::size_t characters = 0;
  for (char c : fingerprint) {
    const bool continuation = (static_cast<unsigned char>(c) & 0xC0) == 0x80;
    if (!continuation && characters++ == 12) break;
    code.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  return code;
}

void add_pairing_commands(CommandBodies& bodies) {
  bodies.set("restart_app", SyncBody([](const CallContext& call) -> Answer {
               call.leave_unanswered();
               call.app().restart();
               return ordered_json(nullptr);
             }));
  bodies.set("start_pairing", SyncBody([](const CallContext& call) { return server::start_pairing(call.pairing()); }));
  bodies.set("pairing_status",
             SyncBody([](const CallContext& call) { return server::pairing_status(call.pairing()); }));
  bodies.set("pairing_security_code", SyncBody([](const CallContext& call) -> Answer {
               return ordered_json(security_code(server::desktop_security_code(call.pairing().app)));
             }));
  bodies.set("cancel_pairing", SyncBody([](const CallContext& call) -> Answer {
               if (auto cancelled = server::cancel_pending_pairing(call.pairing().app); !cancelled) {
                 return fail(cancelled.error());
               }
               return ordered_json(nullptr);
             }));
  bodies.set("revoke_device", SyncBody([](const CallContext& call) -> Answer {
               auto revoked = server::revoke_paired_device(call.pairing().app, call.text("deviceId"));
               if (!revoked) return fail(revoked.error());
               return ordered_json(*revoked);
             }));
  bodies.set("server_endpoint", SyncBody([](const CallContext& call) -> Answer {
               server::ServerEndpoint endpoint = call.endpoint();
               endpoint.lan_addresses = server::lan_addresses();  // the adapters of this moment
               return server::to_json_value(endpoint);
             }));
}

}  // namespace korvanet::bridge
