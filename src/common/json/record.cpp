#include "common/json/record.hpp"

#include <algorithm>

namespace korvanet::strict_json {

std::string invalid_type(const Reader& reader, const Event& got, std::string_view expected) {
  return reader.error("invalid type: " + describe(got) + ", expected " + std::string(expected));
}

std::string invalid_value(const Reader& reader, const Event& got, std::string_view expected) {
  return reader.error("invalid value: " + describe(got) + ", expected " + std::string(expected));
}

Result<std::string> read_string(Reader& reader) {
  const Event& event = reader.next();
  if (event.kind != EventKind::value || !event.value.is_string()) return fail(invalid_type(reader, event, "a string"));
  return event.value.get<std::string>();
}

Result<std::optional<std::string>> read_optional_string(Reader& reader) {
  const Event& event = reader.next();
  if (event.kind == EventKind::value && event.value.is_null()) return std::optional<std::string>();
  if (event.kind != EventKind::value || !event.value.is_string()) return fail(invalid_type(reader, event, "a string"));
  return std::optional<std::string>(event.value.get<std::string>());
}

Result<std::uint64_t> read_unsigned(Reader& reader, std::uint64_t max, std::string_view expected) {
  const Event& event = reader.next();
  const auto& v = event.value;
  if (event.kind != EventKind::value || !v.is_number() || v.is_number_float()) {
    return fail(invalid_type(reader, event, expected));
  }
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > max) return fail(invalid_value(reader, event, expected));
    return n;
  }
  const auto n = v.get<std::int64_t>();
  if (n < 0 || static_cast<std::uint64_t>(n) > max) return fail(invalid_value(reader, event, expected));
  return static_cast<std::uint64_t>(n);
}

Status read_record(Reader& reader, std::string_view record, std::span<const Field> fields, std::size_t min_elements) {
  if (min_elements == 0 || min_elements > fields.size()) min_elements = fields.size();
  const Event& start = reader.next();
  if (start.kind == EventKind::begin_array) {
    const auto invalid_length = [&](std::size_t count) {
      return reader.error("invalid length " + std::to_string(count) + ", expected " + std::string(record) + " with " +
                          std::to_string(fields.size()) + " elements");
    };
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (reader.peek().kind == EventKind::end_array) {
        reader.next();
        if (i >= min_elements) return {};
        return fail(invalid_length(i));
      }
      if (auto s = fields[i].read(reader); !s) return s;
    }
    std::size_t count = fields.size();
    while (reader.peek().kind != EventKind::end_array && !reader.at_end()) {
      reader.skip_value();
      ++count;
    }
    reader.next();
    if (count != fields.size()) return fail(invalid_length(count));
    return {};
  }
  if (start.kind != EventKind::begin_object) return fail(invalid_type(reader, start, record));

  std::vector<bool> seen(fields.size(), false);
  while (true) {
    const Event& event = reader.next();
    if (event.kind != EventKind::key) break;  // end of the object
    const auto name = event.value.get_ref<const std::string&>();
    const auto field = std::find_if(fields.begin(), fields.end(), [&](const Field& f) { return f.name == name; });
    if (field == fields.end()) {
      reader.skip_value();
      continue;
    }
    const auto index = static_cast<std::size_t>(field - fields.begin());
    if (seen[index]) return fail(reader.error("duplicate field `" + name + "`"));
    seen[index] = true;
    if (auto s = field->read(reader); !s) return s;
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !seen[i]) {
      return fail(reader.error("missing field `" + std::string(fields[i].name) + "`"));
    }
  }
  return {};
}

}  // namespace korvanet::strict_json
