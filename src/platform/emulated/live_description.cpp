#include "platform/emulated/live_description.hpp"

#include <fstream>
#include <string>

#include "platform/environment.hpp"

namespace korvanet::platform::emulated {

nlohmann::json live_description_member(const char* key) {
  const auto path = env_var("KORVANET_EMULATED_DESKTOP");
  if (!path || path->empty()) return nullptr;
  std::ifstream in(*path, std::ios::binary);
  auto parsed = nlohmann::json::parse(in, nullptr, false);
  if (!parsed.is_object()) return nullptr;
  return parsed.value(key, nlohmann::json());
}

std::optional<HResult> result_code(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return hresult(value.get<std::uint32_t>());
  if (value.is_number_integer()) return static_cast<HResult>(value.get<std::int64_t>());
  if (value.is_string()) {
    const auto text = value.get<std::string>();
    try {
      std::size_t used = 0;
      const auto bits = std::stoul(text, &used, 16);
      if (used == text.size() && bits <= 0xFFFFFFFFul) return hresult(static_cast<std::uint32_t>(bits));
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

}  // namespace korvanet::platform::emulated
