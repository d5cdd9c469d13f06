// The emulated registry: "emulated-registry.json" in the configuration directory, an object of key
// paths (under HKEY_CURRENT_USER) to objects of values {"type": "REG_SZ" | "REG_BINARY" |
// "REG_DWORD", "data": text | hexadecimal text | number}. A missing file is an empty registry.
#include "platform/registry.hpp"

#include <filesystem>
#include <functional>
#include <mutex>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "platform/config_dir.hpp"
#include "platform/files.hpp"

namespace korvanet::platform {

namespace {

std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    unsigned value = 0;
    for (char c : text.substr(i, 2)) {
      value <<= 4;
      if (c >= '0' && c <= '9')
        value |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f')
        value |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        value |= static_cast<unsigned>(c - 'A' + 10);
      else
        return std::nullopt;
    }
    out.push_back(static_cast<std::uint8_t>(value));
  }
  return out;
}

std::string to_hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// Writers take this in turn, so two changes of the file never lose one another.
std::mutex& registry_file_mutex() {
  static auto* mutex = new std::mutex;  // never destroyed: workers may write while the process exits
  return *mutex;
}

// Reads the whole file (an empty registry when missing), lets `change` edit it, writes it back
// through a fresh file renamed over the old one.
Status change_registry_file(const std::function<void(nlohmann::json&)>& change) {
  std::lock_guard lock(registry_file_mutex());
  const auto dir = config_dir();
  if (!dir) return fail("the registry is unavailable: no configuration directory");
  const auto path = *dir / "emulated-registry.json";
  nlohmann::json root = nlohmann::json::object();
  if (auto bytes = read_whole_file(path)) {
    root = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
    if (!root.is_object()) return fail("the registry file is not a JSON object");
  } else if (bytes.error() != std::errc::no_such_file_or_directory) {
    return fail(bytes.error().message());
  }
  change(root);
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  if (ec) return fail(ec.message());
  const auto temporary = *dir / "emulated-registry.json.tmp";
  std::filesystem::remove(temporary, ec);
  const std::string text = root.dump(2);
  const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
  if (auto written = write_new_file_durably(temporary, {data, text.size()}, FileAccess::normal); !written) {
    return fail(written.error().message());
  }
  std::filesystem::rename(temporary, path, ec);
  if (ec) {
    std::filesystem::remove(temporary, ec);
    return fail(ec.message());
  }
  return {};
}

// The stored key path matching `key` without regard to case, or `key` itself.
std::string key_in(const nlohmann::json& root, std::string_view key) {
  for (const auto& [key_path, values] : root.items()) {
    if (ascii_lower(key_path) == ascii_lower(key)) return key_path;
  }
  return std::string(key);
}

void erase_value(nlohmann::json& values, std::string_view name) {
  if (!values.is_object()) return;
  for (auto it = values.begin(); it != values.end(); ++it) {
    if (ascii_lower(it.key()) == ascii_lower(name)) {
      values.erase(it);
      return;
    }
  }
}

}  // namespace

Status write_user_registry_value(std::string_view key, std::string_view name, const RegistryValue& value) {
  return change_registry_file([&](nlohmann::json& root) {
    auto& values = root[key_in(root, key)];
    if (!values.is_object()) values = nlohmann::json::object();
    erase_value(values, name);
    switch (value.kind) {
      case RegistryValue::Kind::text:
        values[std::string(name)] = {{"type", "REG_SZ"}, {"data", value.text}};
        break;
      case RegistryValue::Kind::binary:
        values[std::string(name)] = {{"type", "REG_BINARY"}, {"data", to_hex(value.bytes)}};
        break;
      case RegistryValue::Kind::number:
        values[std::string(name)] = {{"type", "REG_DWORD"}, {"data", value.number}};
        break;
    }
  });
}

Status delete_user_registry_value(std::string_view key, std::string_view name) {
  return change_registry_file([&](nlohmann::json& root) {
    auto it = root.find(key_in(root, key));
    if (it != root.end()) erase_value(*it, name);
  });
}

Result<std::optional<RegistryValue>> read_user_registry_value(std::string_view key, std::string_view name) {
  const auto dir = config_dir();
  if (!dir) return std::optional<RegistryValue>();
  auto bytes = read_whole_file(*dir / "emulated-registry.json");
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory) return std::optional<RegistryValue>();
    return fail(bytes.error().message());
  }
  const auto root = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
  if (!root.is_object()) return fail("the registry file is not a JSON object");
  const std::string wanted_key = ascii_lower(key);
  const std::string wanted_name = ascii_lower(name);
  for (const auto& [key_path, values] : root.items()) {
    if (ascii_lower(key_path) != wanted_key || !values.is_object()) continue;
    for (const auto& [value_name, value] : values.items()) {
      if (ascii_lower(value_name) != wanted_name) continue;
      if (!value.is_object() || !value.contains("type") || !value.contains("data")) {
        return fail("malformed registry value " + value_name);
      }
      const auto& type = value["type"];
      const auto& data = value["data"];
      RegistryValue out;
      if (type == "REG_SZ" && data.is_string()) {
        out.kind = RegistryValue::Kind::text;
        out.text = data.get<std::string>();
      } else if (type == "REG_BINARY" && data.is_string()) {
        auto decoded = from_hex(data.get<std::string>());
        if (!decoded) return fail("malformed registry value " + value_name);
        out.kind = RegistryValue::Kind::binary;
        out.bytes = std::move(*decoded);
      } else if (type == "REG_DWORD" && data.is_number_unsigned() && data.get<std::uint64_t>() <= 0xFFFFFFFFu) {
        out.kind = RegistryValue::Kind::number;
        out.number = data.get<std::uint32_t>();
      } else {
        return fail("malformed registry value " + value_name);
      }
      return std::optional<RegistryValue>(std::move(out));
    }
  }
  return std::optional<RegistryValue>();
}

}  // namespace korvanet::platform
