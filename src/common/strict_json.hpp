// Strict JSON reading for stored records and request bodies: one value with only JSON white space
// around it, no key given twice in any object, and typed member access that names what is wrong.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace korvanet {

enum class JsonReadFailure {
  syntax,  // not one well-formed JSON value
  data,    // well-formed, but not the expected record (a repeated key, a missing member, a wrong type)
};

struct JsonReadError {
  JsonReadFailure kind;
  std::string message;
};

// Objects nested deeper than this are refused as a syntax failure.
inline constexpr std::size_t kStrictJsonMaxDepth = 128;

// Parses `text`; a key repeated in any object fails with `data` and "duplicate field `<key>`".
std::expected<nlohmann::json, JsonReadError> parse_strict_json(std::string_view text);

// "a string", "integer `5`", "null", ... : how a value is named in a type error.
std::string json_value_description(const nlohmann::json& value);

// The parser's reason without the library's "[json.exception.parse_error.101] " tag.
std::string json_parse_error_text(const nlohmann::json::exception& error);

// Typed members of one JSON object. Missing and null optional members read as none; unknown
// members are not looked at. Error texts: "missing field `<key>`" and
// "invalid type: <value>, expected <what>" (e.g. "invalid type: integer `5`, expected a string").
class StrictObject {
 public:
  explicit StrictObject(const nlohmann::json& object) : object_(object) {}

  Result<std::string> string(std::string_view key) const;
  Result<std::optional<std::string>> optional_string(std::string_view key) const;
  Result<std::optional<bool>> optional_bool(std::string_view key) const;
  Result<const nlohmann::json*> object(std::string_view key) const;

 private:
  const nlohmann::json* find(std::string_view key) const;
  const nlohmann::json& object_;
};

// The same rules for one value (an array element or a member already found).
Result<std::string> strict_string(const nlohmann::json& value);
Result<std::optional<std::string>> strict_optional_string(const nlohmann::json& value);
Result<std::optional<bool>> strict_optional_bool(const nlohmann::json& value);

}  // namespace korvanet
