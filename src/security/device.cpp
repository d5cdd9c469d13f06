#include "security/device.hpp"

namespace korvanet::security {

nlohmann::json serialize_paired_device(const Device& d) {
  nlohmann::json out = {{"id", d.id}, {"name", d.name}, {"platform", d.platform}, {"pairedAt", d.paired_at}};
  if (d.last_seen_at) out["lastSeenAt"] = *d.last_seen_at;
  if (d.is_connected) out["isConnected"] = *d.is_connected;
  if (d.connection_type) out["connectionType"] = *d.connection_type;
  return out;
}

}  // namespace korvanet::security
