#include "platform/autostart.hpp"

#include <filesystem>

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

Status set_autostart_enabled(std::string_view name, bool enabled) {
  if (!enabled) {
    if (auto removed = delete_user_registry_value(kRunKey, name); !removed) return removed;
    return delete_user_registry_value(kStartupApprovedKey, name);
  }
  std::error_code ec;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(ec.message());
  RegistryValue command;
  command.text = "\"" + program.string() + "\"";
  if (auto written = write_user_registry_value(kRunKey, name, command); !written) return written;
  // An approval record whose first byte is even: enabled.
  RegistryValue approval;
  approval.kind = RegistryValue::Kind::binary;
  approval.bytes = {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  return write_user_registry_value(kStartupApprovedKey, name, approval);
}

}  // namespace korvanet::platform
