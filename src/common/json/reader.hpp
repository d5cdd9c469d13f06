// The one strict JSON engine for stored records and request bodies. The text is parsed once into
// a flat list of events (with the byte offset at which each was read); the DOM reader (dom.hpp)
// and the record decoders (record.hpp) both read that list. Nesting deeper than kMaxDepth is
// refused while parsing, and nothing here recurses, so no input can exhaust the stack.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace korvanet::strict_json {

// Containers nested deeper than this are refused as a syntax failure: "recursion limit exceeded".
inline constexpr std::size_t kMaxDepth = 128;

enum class Failure {
  syntax,  // not one well-formed JSON value (or nested too deep)
  data,    // well-formed, but not the expected record (a repeated key, a missing member, a wrong type)
};

struct ReadError {
  Failure kind = Failure::syntax;
  std::string message;         // the parser's reason without its "[json.exception...] " tag, or our own
  std::string parser_message;  // the parser's whole text, tag included; empty for our own refusals
};

// What a text reader does with a key given twice in one object.
enum class Duplicates {
  keep_last,  // read_value keeps the last; read_record refuses its own fields
  refuse,     // the whole text fails with `data` and "duplicate field `<key>`"
};

enum class EventKind { begin_object, end_object, begin_array, end_array, key, value };

struct Event {
  EventKind kind = EventKind::value;
  nlohmann::json value;    // the scalar of `value`, the member name of `key`
  std::size_t offset = 0;  // bytes of the text consumed when the event was read (text road only)
};

// A cursor over the events of one value. Copies share the events and keep their own position.
class Reader {
 public:
  // Fails unless `text` is one JSON value, nested at most kMaxDepth deep, followed by nothing but
  // white space.
  static std::expected<Reader, ReadError> read_text(std::string_view text,
                                                    Duplicates duplicates = Duplicates::keep_last);
  // read_text with the error's message only.
  static Result<Reader> from_text(std::string_view text);
  // Objects yield their members in ascending key order.
  static Reader from_value(const nlohmann::json& value);

  bool at_end() const { return next_ >= events_->size(); }
  const Event& peek() const;
  const Event& next();

  // The next whole value; within it a repeated member name keeps its last value.
  nlohmann::json read_value();
  void skip_value();

  // `text` followed by " at line L column C" of the last event read, on the text road.
  std::string error(std::string text) const;

 private:
  explicit Reader(std::shared_ptr<const std::vector<Event>> events, std::shared_ptr<const std::string> text)
      : events_(std::move(events)), text_(std::move(text)) {}
  std::shared_ptr<const std::vector<Event>> events_;
  std::size_t next_ = 0;
  std::shared_ptr<const std::string> text_;  // null on the value road
};

// How a value appears in error texts: string "x", integer `5`, floating point `4.5`,
// boolean `true`, null, map, sequence.
std::string describe(const nlohmann::json& value);
// The same for an event; a member name reads as a string, the end of a container as "end of record".
std::string describe(const Event& event);

// The parser's reason without the library's "[json.exception.parse_error.101] " tag.
std::string parse_error_text(const nlohmann::json::exception& error);

}  // namespace korvanet::strict_json
