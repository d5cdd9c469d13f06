// Whole JSON values for request bodies and flat records: one value with only JSON white space
// around it, no key given twice in any object, and typed member access that names what is wrong.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json/reader.hpp"
#include "common/result.hpp"

namespace korvanet::strict_json {

// Parses `text`; a key repeated in any object fails with `data` and "duplicate field `<key>`",
// nesting deeper than kMaxDepth with `syntax` and "recursion limit exceeded".
std::expected<nlohmann::json, ReadError> parse_value(std::string_view text);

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

}  // namespace korvanet::strict_json
