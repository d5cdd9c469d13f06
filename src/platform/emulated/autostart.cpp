#include "platform/autostart.hpp"

#include "platform/registry.hpp"

namespace korvanet::platform {

Result<bool> autostart_enabled(std::string_view name) {
  auto entry = read_user_registry_value(kRunKey, name);
  if (!entry) return fail(entry.error());
  if (!*entry) return false;
  auto approval = read_user_registry_value(kStartupApprovedKey, name);
  if (!approval) return fail(approval.error());
  // Sign-in launches skip an entry whose approval record starts with an odd byte.
  if (*approval && (*approval)->kind == RegistryValue::Kind::binary && !(*approval)->bytes.empty() &&
      ((*approval)->bytes.front() & 1) != 0) {
    return false;
  }
  return true;
}

}  // namespace korvanet::platform
