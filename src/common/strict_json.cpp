#include "common/strict_json.hpp"

#include <set>
#include <vector>

namespace korvanet {

namespace {

using nlohmann::json;

// Builds the value like nlohmann's own DOM reader, and refuses repeated keys and deep nesting.
class StrictDomBuilder {
 public:
  std::optional<JsonReadError> error;
  json root;

  bool null() { return add(json(nullptr)); }
  bool boolean(bool v) { return add(json(v)); }
  bool number_integer(json::number_integer_t v) { return add(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return add(json(v)); }
  bool number_float(json::number_float_t v, const json::string_t&) { return add(json(v)); }
  bool string(json::string_t& v) { return add(json(std::move(v))); }
  bool binary(json::binary_t&) { return refuse(JsonReadFailure::syntax, "binary values are not JSON"); }

  bool start_object(std::size_t) {
    if (!open(json::object())) return false;
    keys_.emplace_back();
    return true;
  }
  bool key(json::string_t& k) {
    if (!keys_.back().insert(k).second) return refuse(JsonReadFailure::data, "duplicate field `" + k + "`");
    member_ = &(*stack_.back())[k];
    return true;
  }
  bool end_object() {
    keys_.pop_back();
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& ex) {
    if (!error) error = JsonReadError{JsonReadFailure::syntax, json_parse_error_text(ex)};
    return false;
  }

 private:
  bool refuse(JsonReadFailure kind, std::string text) {
    error = JsonReadError{kind, std::move(text)};
    return false;
  }
  json* place(json value) {
    if (stack_.empty()) {
      root = std::move(value);
      return &root;
    }
    json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(value));
      return &top.back();
    }
    *member_ = std::move(value);
    return member_;
  }
  bool add(json value) {
    place(std::move(value));
    return true;
  }
  bool open(json container) {
    if (stack_.size() >= kStrictJsonMaxDepth) return refuse(JsonReadFailure::syntax, "recursion limit exceeded");
    stack_.push_back(place(std::move(container)));
    return true;
  }

  std::vector<json*> stack_;  // open containers; a container is only filled while it is the last one
  std::vector<std::set<std::string>> keys_;
  json* member_ = nullptr;
};

std::string invalid_type(const json& value, std::string_view expected) {
  return "invalid type: " + json_value_description(value) + ", expected " + std::string(expected);
}

}  // namespace

std::expected<json, JsonReadError> parse_strict_json(std::string_view text) {
  // nlohmann would pass over a byte order mark; JSON text does not have one.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(JsonReadError{JsonReadFailure::syntax, "expected value at line 1 column 1"});
  }
  StrictDomBuilder builder;
  const bool ok = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, true);
  if (!ok || builder.error) {
    if (builder.error) return std::unexpected(std::move(*builder.error));
    return std::unexpected(JsonReadError{JsonReadFailure::syntax, "invalid JSON"});
  }
  return std::move(builder.root);
}

std::string json_parse_error_text(const nlohmann::json::exception& error) {
  std::string text = error.what();
  if (const auto close = text.find("] "); text.starts_with("[json.exception") && close != std::string::npos) {
    text.erase(0, close + 2);
  }
  return text;
}

std::string json_value_description(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case json::value_t::string:
      return "string " + value.dump(-1, ' ', false, json::error_handler_t::replace);
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "value";
  }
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

}  // namespace korvanet
