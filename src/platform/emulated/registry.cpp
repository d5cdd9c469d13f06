#include "platform/registry.hpp"

#include <unistd.h>

#include <system_error>

#include "common/text.hpp"
#include "platform/config_dir.hpp"
#include "platform/emulated/registry_file.hpp"
#include "platform/files.hpp"

namespace korvanet::platform {

namespace {

constexpr std::string_view kMachinePrefix = "hkey_local_machine\\";
constexpr std::string_view kUserPrefix = "hkey_current_user\\";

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

// The root and the key without its root prefix, lower-cased.
std::pair<RegistryRoot, std::string> split_root(std::string_view path) {
  std::string lower = ascii_lower(path);
  if (lower.starts_with(kMachinePrefix)) return {RegistryRoot::local_machine, lower.substr(kMachinePrefix.size())};
  if (lower.starts_with(kUserPrefix)) return {RegistryRoot::current_user, lower.substr(kUserPrefix.size())};
  return {RegistryRoot::current_user, lower};
}

// UTF-16 units of valid UTF-8 text: one per character, two for those beyond the first plane.
std::size_t utf16_length(std::string_view text) {
  std::size_t units = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) == 0x80) continue;
    units += c >= 0xF0 ? 2 : 1;
  }
  return units;
}

std::string root_prefix(RegistryRoot root) {
  return root == RegistryRoot::local_machine ? "HKEY_LOCAL_MACHINE\\" : "HKEY_CURRENT_USER\\";
}

}  // namespace

namespace emulated {

Result<nlohmann::json> load_registry() {
  const auto dir = config_dir();
  if (!dir) return nlohmann::json::object();
  auto bytes = read_whole_file(*dir / "emulated-registry.json");
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory) return nlohmann::json::object();
    return fail(bytes.error().message());
  }
  auto root = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
  if (!root.is_object()) return fail("the registry file is not a JSON object");
  return root;
}

const nlohmann::json* find_registry_value(const nlohmann::json& registry, RegistryRoot root, std::string_view key,
                                          std::string_view name) {
  const std::string wanted_key = ascii_lower(key);
  const std::string wanted_name = ascii_lower(name);
  for (const auto& [key_path, values] : registry.items()) {
    const auto [path_root, path_key] = split_root(key_path);
    if (path_root != root || path_key != wanted_key || !values.is_object()) continue;
    for (const auto& [value_name, value] : values.items()) {
      if (ascii_lower(value_name) == wanted_name) return &value;
    }
  }
  return nullptr;
}

Status write_registry_string(RegistryRoot root, std::string_view key, std::string_view name,
                             std::optional<std::string> value) {
  const auto dir = config_dir();
  if (!dir) return fail("the emulated registry has no configuration directory");
  auto registry = load_registry();
  if (!registry) return fail(registry.error());
  // Drop every spelling of the value first, so the file keeps one entry per value.
  const std::string wanted_key = ascii_lower(key);
  const std::string wanted_name = ascii_lower(name);
  for (auto item : registry->items()) {
    const auto [path_root, path_key] = split_root(item.key());
    auto& values = item.value();
    if (path_root != root || path_key != wanted_key || !values.is_object()) continue;
    for (auto it = values.begin(); it != values.end();) {
      it = ascii_lower(it.key()) == wanted_name ? values.erase(it) : std::next(it);
    }
  }
  if (value)
    (*registry)[root_prefix(root) + std::string(key)][std::string(name)] = {{"type", "REG_SZ"}, {"data", *value}};
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  const auto path = *dir / "emulated-registry.json";
  const auto temp = *dir / ("emulated-registry-" + std::to_string(::getpid()) + ".tmp");
  const std::string text = registry->dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  std::filesystem::remove(temp, ec);
  if (auto w = write_new_file_durably(temp, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()},
                                      FileAccess::normal);
      !w) {
    return fail(w.error().message());
  }
  std::filesystem::rename(temp, path, ec);
  if (ec) return fail(ec.message());
  return {};
}

}  // namespace emulated

Result<std::optional<RegistryValue>> read_user_registry_value(std::string_view key, std::string_view name) {
  auto registry = emulated::load_registry();
  if (!registry) return fail(registry.error());
  const nlohmann::json* value = emulated::find_registry_value(*registry, RegistryRoot::current_user, key, name);
  if (value == nullptr) return std::optional<RegistryValue>();
  const std::string value_name(name);
  if (!value->is_object() || !value->contains("type") || !value->contains("data")) {
    return fail("malformed registry value " + value_name);
  }
  const auto& type = (*value)["type"];
  const auto& data = (*value)["data"];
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

std::optional<std::string> read_registry_string(RegistryRoot root, std::string_view key,
                                                std::optional<std::string_view> name) {
  auto registry = emulated::load_registry();
  if (!registry) return std::nullopt;
  const nlohmann::json* value = emulated::find_registry_value(*registry, root, key, name.value_or(""));
  if (value == nullptr || !value->is_object() || value->value("type", "") != "REG_SZ") return std::nullopt;
  const auto data = value->find("data");
  if (data == value->end() || !data->is_string()) return std::nullopt;
  // The value is read into a buffer of 65,536 bytes of UTF-16 with its terminating 0.
  const auto text = data->get<std::string>();
  if ((utf16_length(text) + 1) * 2 > 65536) return std::nullopt;
  return text;
}

}  // namespace korvanet::platform
