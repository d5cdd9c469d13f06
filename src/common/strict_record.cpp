#include "common/strict_record.hpp"

#include <algorithm>
#include <iterator>

#include "common/strict_json.hpp"

namespace korvanet::strict_json {

namespace {

// Forwards the text to the parser and records how many bytes it has taken so far.
class CountingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  CountingIterator(const char* begin, const char* at, std::size_t* consumed)
      : begin_(begin), at_(at), consumed_(consumed) {}
  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    ++at_;
    *consumed_ = static_cast<std::size_t>(at_ - begin_);
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator& other) const { return at_ == other.at_; }

 private:
  const char* begin_ = nullptr;
  const char* at_ = nullptr;
  std::size_t* consumed_ = nullptr;
};

class EventCollector {
 public:
  EventCollector(std::vector<Event>& events, const std::size_t& consumed, std::string_view text)
      : events_(events), consumed_(consumed), text_(text) {}

  bool null() { return scalar(nullptr, true); }
  bool boolean(bool v) { return scalar(v, false); }
  bool number_integer(nlohmann::json::number_integer_t v) { return scalar(v, true); }
  bool number_unsigned(nlohmann::json::number_unsigned_t v) { return scalar(v, true); }
  bool number_float(nlohmann::json::number_float_t v, const std::string&) { return scalar(v, true); }
  bool string(std::string& v) { return scalar(std::move(v), false); }
  bool binary(nlohmann::json::binary_t&) { return false; }
  bool start_object(std::size_t) { return push(EventKind::begin_object, nullptr); }
  bool key(std::string& name) { return push(EventKind::key, std::move(name)); }
  bool end_object() { return push(EventKind::end_object, nullptr); }
  bool start_array(std::size_t) { return push(EventKind::begin_array, nullptr); }
  bool end_array() { return push(EventKind::end_array, nullptr); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& e) {
    error = json_parse_error_text(e);
    return false;
  }

  std::optional<std::string> error;

 private:
  bool push(EventKind kind, nlohmann::json value) {
    events_.push_back(Event{kind, std::move(value), consumed_});
    return true;
  }
  // Literals end one byte after the parser has looked past them; count that byte out again.
  bool scalar(nlohmann::json value, bool looked_ahead) {
    std::size_t at = consumed_;
    if (looked_ahead && at > 0 && at <= text_.size()) {
      const char last = text_[at - 1];
      const bool part_of_literal = (last >= '0' && last <= '9') || (last >= 'a' && last <= 'z') || last == '.' ||
                                   last == '+' || last == '-' || last == 'E';
      if (!part_of_literal) --at;
    }
    events_.push_back(Event{EventKind::value, std::move(value), at});
    return true;
  }

  std::vector<Event>& events_;
  const std::size_t& consumed_;
  std::string_view text_;
};

void collect(const nlohmann::json& value, std::vector<Event>& events) {
  if (value.is_object()) {
    events.push_back({EventKind::begin_object, nullptr, 0});
    for (const auto& [name, member] : value.items()) {
      events.push_back({EventKind::key, name, 0});
      collect(member, events);
    }
    events.push_back({EventKind::end_object, nullptr, 0});
  } else if (value.is_array()) {
    events.push_back({EventKind::begin_array, nullptr, 0});
    for (const auto& element : value) collect(element, events);
    events.push_back({EventKind::end_array, nullptr, 0});
  } else {
    events.push_back({EventKind::value, value, 0});
  }
}

const Event& end_of_input() {
  static const Event event{EventKind::value, nullptr, 0};
  return event;
}

}  // namespace

Result<Reader> Reader::from_text(std::string_view text) {
  Reader reader;
  std::size_t consumed = 0;
  EventCollector collector(reader.events_, consumed, text);
  CountingIterator first(text.data(), text.data(), &consumed);
  CountingIterator last(text.data(), text.data() + text.size(), &consumed);
  nlohmann::json::sax_parse(first, last, &collector, nlohmann::json::input_format_t::json, true);
  if (collector.error) return fail(std::move(*collector.error));
  reader.text_ = std::make_shared<const std::string>(text);
  return reader;
}

Reader Reader::from_value(const nlohmann::json& value) {
  Reader reader;
  collect(value, reader.events_);
  return reader;
}

const Event& Reader::peek() const { return at_end() ? end_of_input() : events_[next_]; }

const Event& Reader::next() { return at_end() ? end_of_input() : events_[next_++]; }

nlohmann::json Reader::read_value() {
  const Event& start = next();
  switch (start.kind) {
    case EventKind::begin_object: {
      nlohmann::json object = nlohmann::json::object();
      while (!at_end() && peek().kind == EventKind::key) {
        std::string name = next().value.get<std::string>();
        object[name] = read_value();
      }
      next();
      return object;
    }
    case EventKind::begin_array: {
      nlohmann::json array = nlohmann::json::array();
      while (!at_end() && peek().kind != EventKind::end_array) array.push_back(read_value());
      next();
      return array;
    }
    default:
      return start.value;
  }
}

void Reader::skip_value() {
  std::size_t depth = 0;
  do {
    const Event& event = next();
    if (event.kind == EventKind::begin_object || event.kind == EventKind::begin_array) ++depth;
    if (event.kind == EventKind::end_object || event.kind == EventKind::end_array) --depth;
  } while (depth > 0 && !at_end());
}

std::string Reader::error(std::string text) const {
  if (!text_) return text;
  const std::size_t offset = next_ == 0 ? 0 : std::min(events_[next_ - 1].offset, text_->size());
  const auto begin = text_->begin();
  const auto end = begin + static_cast<std::ptrdiff_t>(offset);
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(begin, end, '\n'));
  const auto line_start = std::find(std::make_reverse_iterator(end), text_->rend(), '\n').base();
  const auto column = static_cast<std::size_t>(end - line_start);
  return text + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string describe(const Event& event) {
  switch (event.kind) {
    case EventKind::begin_object:
      return "map";
    case EventKind::begin_array:
      return "sequence";
    case EventKind::key:
      return "string \"" + event.value.get<std::string>() + "\"";
    case EventKind::end_object:
    case EventKind::end_array:
      return "end of record";
    case EventKind::value:
      break;
  }
  return json_value_description(event.value);
}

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

Status read_record(Reader& reader, std::string_view record, std::span<const Field> fields) {
  const Event& start = reader.next();
  if (start.kind == EventKind::begin_array) {
    const auto invalid_length = [&](std::size_t count) {
      return reader.error("invalid length " + std::to_string(count) + ", expected " + std::string(record) + " with " +
                          std::to_string(fields.size()) + " elements");
    };
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (reader.peek().kind == EventKind::end_array) {
        reader.next();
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
