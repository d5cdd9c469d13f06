// The emulated registry's file (its layout is in emulated/registry_file.hpp).
#include "platform/registry.hpp"

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <system_error>

#include "common/kept_aside.hpp"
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

std::string to_hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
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

Status write_state_file(const std::filesystem::path& dir, std::string_view name, const nlohmann::json& value) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(ec.message());
  const auto path = dir / (std::string(name) + ".json");
  const auto temporary = dir / (std::string(name) + "-" + std::to_string(::getpid()) + ".tmp");
  std::filesystem::remove(temporary, ec);
  const std::string text = value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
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

}  // namespace emulated

namespace {

// Writers take this in turn, so two changes of the file never lose one another.
std::mutex& registry_file_mutex() {
  static auto* mutex = new std::mutex;  // never destroyed: workers may write while the process exits
  return *mutex;
}

// The file, under the lock above; an empty registry when there is none or when it cannot be read,
// in which case it is kept aside first, so that the next change does not replace it.
nlohmann::json read_registry_file(const std::filesystem::path& dir) {
  const auto path = dir / "emulated-registry.json";
  auto bytes = read_regular_file(path, emulated::kStateFileLimit);
  if (!bytes) {
    if (bytes.error() != std::errc::no_such_file_or_directory) set_aside_unreadable_file(path, bytes.error().message());
    return nlohmann::json::object();
  }
  auto root = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
  if (!root.is_object()) {
    set_aside_unreadable_file(path, "not a JSON object");
    return nlohmann::json::object();
  }
  return root;
}

// Reads the whole file (an empty registry when missing), lets `change` edit it, writes it back
// through a fresh file of this process renamed over the old one.
Status change_registry_file(const std::function<void(nlohmann::json&)>& change) {
  std::lock_guard lock(registry_file_mutex());
  const auto dir = config_dir();
  if (!dir) return fail("the registry is unavailable: no configuration directory");
  auto root = read_registry_file(*dir);
  change(root);
  return emulated::write_state_file(*dir, "emulated-registry", root);
}

// Drops every spelling of the value, so the file keeps one entry per value; answers the stored
// key path of the first matching key, if any.
std::optional<std::string> erase_value(nlohmann::json& registry, RegistryRoot root, std::string_view key,
                                       std::string_view name) {
  const std::string wanted_key = ascii_lower(key);
  const std::string wanted_name = ascii_lower(name);
  std::optional<std::string> found;
  for (auto item : registry.items()) {
    const auto [path_root, path_key] = split_root(item.key());
    auto& values = item.value();
    if (path_root != root || path_key != wanted_key || !values.is_object()) continue;
    if (!found) found = item.key();
    for (auto it = values.begin(); it != values.end();) {
      it = ascii_lower(it.key()) == wanted_name ? values.erase(it) : std::next(it);
    }
  }
  return found;
}

}  // namespace

namespace emulated {

Result<nlohmann::json> load_registry() {
  const auto dir = config_dir();
  if (!dir) return nlohmann::json::object();
  std::lock_guard lock(registry_file_mutex());
  return read_registry_file(*dir);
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
  return change_registry_file([&](nlohmann::json& registry) {
    const auto stored = erase_value(registry, root, key, name);
    if (value) {
      registry[stored.value_or(root_prefix(root) + std::string(key))][std::string(name)] = {{"type", "REG_SZ"},
                                                                                            {"data", *value}};
    }
  });
}

}  // namespace emulated

Status write_user_registry_value(std::string_view key, std::string_view name, const RegistryValue& value) {
  return change_registry_file([&](nlohmann::json& registry) {
    const auto stored = erase_value(registry, RegistryRoot::current_user, key, name);
    auto& values = registry[stored.value_or(std::string(key))];
    if (!values.is_object()) values = nlohmann::json::object();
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
  return change_registry_file(
      [&](nlohmann::json& registry) { erase_value(registry, RegistryRoot::current_user, key, name); });
}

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
