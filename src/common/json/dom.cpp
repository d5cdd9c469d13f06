#include "common/json/dom.hpp"

namespace korvanet::strict_json {

namespace {

using nlohmann::json;

std::string invalid_type(const json& value, std::string_view expected) {
  return "invalid type: " + describe(value) + ", expected " + std::string(expected);
}

}  // namespace

std::expected<json, ReadError> parse_value(std::string_view text) {
  // nlohmann would pass over a byte order mark; JSON text does not have one.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(ReadError{Failure::syntax, "expected value at line 1 column 1", {}});
  }
  auto reader = Reader::read_text(text, Duplicates::refuse);
  if (!reader) return std::unexpected(std::move(reader.error()));
  return reader->read_value();
}

Result<std::string> strict_string(const json& value) {
  if (!value.is_string()) return fail(invalid_type(value, "a string"));
  return value.get<std::string>();
}

Result<std::optional<std::string>> strict_optional_string(const json& value) {
  if (value.is_null()) return std::optional<std::string>();
  if (!value.is_string()) return fail(invalid_type(value, "a string"));
  return std::optional<std::string>(value.get<std::string>());
}

Result<std::optional<bool>> strict_optional_bool(const json& value) {
  if (value.is_null()) return std::optional<bool>();
  if (!value.is_boolean()) return fail(invalid_type(value, "a boolean"));
  return std::optional<bool>(value.get<bool>());
}

const json* StrictObject::find(std::string_view key) const {
  auto it = object_.find(key);
  return it == object_.end() ? nullptr : &*it;
}

Result<std::string> StrictObject::string(std::string_view key) const {
  const json* value = find(key);
  if (value == nullptr) return fail("missing field `" + std::string(key) + "`");
  return strict_string(*value);
}

Result<std::optional<std::string>> StrictObject::optional_string(std::string_view key) const {
  const json* value = find(key);
  if (value == nullptr) return std::optional<std::string>();
  return strict_optional_string(*value);
}

Result<std::optional<bool>> StrictObject::optional_bool(std::string_view key) const {
  const json* value = find(key);
  if (value == nullptr) return std::optional<bool>();
  return strict_optional_bool(*value);
}

Result<const json*> StrictObject::object(std::string_view key) const {
  const json* value = find(key);
  if (value == nullptr) return fail("missing field `" + std::string(key) + "`");
  if (!value->is_object()) return fail(invalid_type(*value, "a map"));
  return value;
}

}  // namespace korvanet::strict_json
