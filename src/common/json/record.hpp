// Records decoded from a Reader in text order: members are taken as they come, a field given twice
// inside one record is refused, unknown members are skipped whole, and every error names what was
// expected and where the reader stopped.
//
// On text, errors end with " at line L column C"; on an already parsed value (members in ascending
// key order) they have no position. Error texts follow one wording:
//   invalid type: string "x", expected struct Profile
//   invalid value: integer `256`, expected u8
//   invalid length 3, expected struct DeckPage with 4 elements
//   missing field `id`
//   duplicate field `id`
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/reader.hpp"
#include "common/result.hpp"

namespace korvanet::strict_json {

std::string invalid_type(const Reader& reader, const Event& got, std::string_view expected);
std::string invalid_value(const Reader& reader, const Event& got, std::string_view expected);

// Member readers. Each consumes exactly one value.
Result<std::string> read_string(Reader& reader);
// A string, or null for none.
Result<std::optional<std::string>> read_optional_string(Reader& reader);
// A JSON integer from 0 to `max`; `expected` names the type ("u8").
Result<std::uint64_t> read_unsigned(Reader& reader, std::uint64_t max, std::string_view expected);

// A JSON array whose elements `read_element` decodes one by one; the first failure ends it.
template <class T, class F>
Result<std::vector<T>> read_list(Reader& reader, F&& read_element) {
  const Event& start = reader.next();
  if (start.kind != EventKind::begin_array) return fail(invalid_type(reader, start, "a sequence"));
  std::vector<T> items;
  while (reader.peek().kind != EventKind::end_array) {
    Result<T> item = read_element(reader);
    if (!item) return fail(std::move(item.error()));
    items.push_back(std::move(*item));
  }
  reader.next();
  return items;
}

// One member of a record, in declaration order.
struct Field {
  std::string_view name;
  bool required = true;
  std::function<Status(Reader&)> read;
};

// Reads one record named `record` ("struct Profile"): an object whose known members go to their
// field's reader (unknown ones are skipped whole), or the array form that lists every field's
// value in declaration order. Required fields that are absent at the end fail in declaration order.
// The array form may leave off trailing fields down to `min_elements` (all fields when 0).
Status read_record(Reader& reader, std::string_view record, std::span<const Field> fields,
                   std::size_t min_elements = 0);

}  // namespace korvanet::strict_json
