// The per-user registry values the program reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace korvanet::platform {

struct RegistryValue {
  enum class Kind { text, binary, number };  // REG_SZ, REG_BINARY, REG_DWORD
  Kind kind = Kind::text;
  std::string text;
  std::vector<std::uint8_t> bytes;
  std::uint32_t number = 0;
};

// The value `name` under the current user's `key` (compared without regard to case); none when
// the key or the value does not exist.
Result<std::optional<RegistryValue>> read_user_registry_value(std::string_view key, std::string_view name);

// Creates or replaces the value `name` under the current user's `key` (the key is created).
Status write_user_registry_value(std::string_view key, std::string_view name, const RegistryValue& value);
// Removes the value; nothing when it does not exist.
Status delete_user_registry_value(std::string_view key, std::string_view name);

}  // namespace korvanet::platform
