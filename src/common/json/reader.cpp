#include "common/json/reader.hpp"

#include "common/json/bounds.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <set>

namespace korvanet::strict_json {

namespace {

using nlohmann::json;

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

// The parser's events as a list, with the depth limit and, when asked, the refusal of repeated keys.
class EventCollector {
 public:
  EventCollector(std::vector<Event>& events, const std::size_t& consumed, std::string_view text, Duplicates duplicates)
      : events_(events), consumed_(consumed), text_(text), duplicates_(duplicates) {}

  bool null() { return scalar(nullptr, true); }
  bool boolean(bool v) { return scalar(v, false); }
  bool number_integer(json::number_integer_t v) { return scalar(v, true); }
  bool number_unsigned(json::number_unsigned_t v) { return scalar(v, true); }
  bool number_float(json::number_float_t v, const json::string_t&) { return scalar(v, true); }
  bool string(json::string_t& v) { return scalar(std::move(v), false); }
  bool binary(json::binary_t&) { return refuse(Failure::syntax, "binary values are not JSON"); }
  bool start_object(std::size_t) {
    if (!open()) return false;
    if (duplicates_ == Duplicates::refuse) keys_.emplace_back();
    return push(EventKind::begin_object, nullptr);
  }
  bool key(json::string_t& name) {
    if (duplicates_ == Duplicates::refuse && !keys_.back().insert(name).second) {
      return refuse(Failure::data, "duplicate field `" + name + "`");
    }
    return push(EventKind::key, std::move(name));
  }
  bool end_object() {
    if (duplicates_ == Duplicates::refuse) keys_.pop_back();
    --depth_;
    return push(EventKind::end_object, nullptr);
  }
  bool start_array(std::size_t) { return open() && push(EventKind::begin_array, nullptr); }
  bool end_array() {
    --depth_;
    return push(EventKind::end_array, nullptr);
  }
  bool parse_error(std::size_t position, const std::string&, const json::exception& e) {
    if (error) return false;
    if (dynamic_cast<const json::out_of_range*>(&e) != nullptr) {
      // The parser's text quotes the whole number, which may be megabytes long.
      error = ReadError{Failure::syntax, "number out of range at byte " + std::to_string(position), {}};
    } else {
      error = ReadError{Failure::syntax, parse_error_text(e), e.what()};
    }
    return false;
  }

  std::optional<ReadError> error;

 private:
  bool refuse(Failure kind, std::string text) {
    error = ReadError{kind, std::move(text), {}};
    return false;
  }
  bool open() {
    if (depth_ >= kMaxDepth) return refuse(Failure::syntax, "recursion limit exceeded");
    ++depth_;
    return true;
  }
  bool push(EventKind kind, json value) {
    events_.push_back(Event{kind, std::move(value), consumed_});
    return true;
  }
  // Literals end one byte after the parser has looked past them; count that byte out again.
  bool scalar(json value, bool looked_ahead) {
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
  Duplicates duplicates_;
  std::size_t depth_ = 0;
  std::vector<std::set<std::string>> keys_;  // names seen in each open object (refuse only)
};

// The events of `value`, walked with an explicit stack.
void collect(const json& value, std::vector<Event>& events) {
  struct Open {
    const json* container;
    json::const_iterator at;
  };
  std::vector<Open> open;
  const auto visit = [&](const json& v) {
    if (v.is_object() || v.is_array()) {
      events.push_back({v.is_object() ? EventKind::begin_object : EventKind::begin_array, nullptr, 0});
      open.push_back({&v, v.cbegin()});
    } else {
      events.push_back({EventKind::value, v, 0});
    }
  };
  visit(value);
  while (!open.empty()) {
    Open& top = open.back();
    if (top.at == top.container->cend()) {
      events.push_back({top.container->is_object() ? EventKind::end_object : EventKind::end_array, nullptr, 0});
      open.pop_back();
      continue;
    }
    const auto member = top.at++;
    if (top.container->is_object()) events.push_back({EventKind::key, member.key(), 0});
    visit(*member);  // may grow `open`; `top` is not used after this
  }
}

const Event& end_of_input() {
  static const Event event{EventKind::value, nullptr, 0};
  return event;
}

}  // namespace

std::optional<ReadError> exceeds_bounds(std::string_view text, std::size_t max_values, std::size_t max_containers) {
  std::size_t depth = 0;
  std::size_t values = 1;
  std::size_t containers = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > kMaxDepth) return ReadError{Failure::syntax, "recursion limit exceeded", {}};
        if (++containers > max_containers) {
          return ReadError{Failure::data, "more than " + std::to_string(max_containers) + " arrays and objects", {}};
        }
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      case ',':
      case ':':
        ++values;
        break;
      default:
        break;
    }
    if (values > max_values) {
      return ReadError{Failure::data, "more than " + std::to_string(max_values) + " values", {}};
    }
  }
  return std::nullopt;
}

std::expected<Reader, ReadError> Reader::read_text(std::string_view text, Duplicates duplicates) {
  auto events = std::make_shared<std::vector<Event>>();
  std::size_t consumed = 0;
  EventCollector collector(*events, consumed, text, duplicates);
  CountingIterator first(text.data(), text.data(), &consumed);
  CountingIterator last(text.data(), text.data() + text.size(), &consumed);
  const bool ok = json::sax_parse(first, last, &collector, json::input_format_t::json, true);
  if (collector.error) return std::unexpected(std::move(*collector.error));
  if (!ok) return std::unexpected(ReadError{Failure::syntax, "invalid JSON", {}});
  return Reader(std::move(events), std::make_shared<const std::string>(text));
}

Result<Reader> Reader::from_text(std::string_view text) {
  auto reader = read_text(text);
  if (!reader) return fail(std::move(reader.error().message));
  return std::move(*reader);
}

Reader Reader::from_value(const json& value) {
  auto events = std::make_shared<std::vector<Event>>();
  collect(value, *events);
  return Reader(std::move(events), nullptr);
}

const Event& Reader::peek() const { return at_end() ? end_of_input() : (*events_)[next_]; }

const Event& Reader::next() { return at_end() ? end_of_input() : (*events_)[next_++]; }

json Reader::read_value() {
  json root;
  std::vector<json*> open;  // a container is only filled while it is the last one, so the pointers stay valid
  std::string name;         // the member the next value belongs to, in the innermost open object
  const auto place = [&](json value) -> json* {
    if (open.empty()) {
      root = std::move(value);
      return &root;
    }
    json& top = *open.back();
    if (top.is_array()) {
      top.push_back(std::move(value));
      return &top.back();
    }
    json& member = top[name];
    member = std::move(value);
    return &member;
  };
  do {
    const Event& event = next();
    switch (event.kind) {
      case EventKind::begin_object:
        open.push_back(place(json::object()));
        break;
      case EventKind::begin_array:
        open.push_back(place(json::array()));
        break;
      case EventKind::end_object:
      case EventKind::end_array:
        if (!open.empty()) open.pop_back();
        break;
      case EventKind::key:
        name = event.value.get<std::string>();
        break;
      case EventKind::value:
        place(event.value);
        break;
    }
  } while (!open.empty() && !at_end());
  return root;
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
  const std::size_t offset = next_ == 0 ? 0 : std::min((*events_)[next_ - 1].offset, text_->size());
  const auto begin = text_->begin();
  const auto end = begin + static_cast<std::ptrdiff_t>(offset);
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(begin, end, '\n'));
  const auto line_start = std::find(std::make_reverse_iterator(end), text_->rend(), '\n').base();
  const auto column = static_cast<std::size_t>(end - line_start);
  return text + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string describe(const json& value) {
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
  return describe(event.value);
}

std::string parse_error_text(const json::exception& error) {
  std::string text = error.what();
  if (const auto close = text.find("] "); text.starts_with("[json.exception") && close != std::string::npos) {
    text.erase(0, close + 2);
  }
  return text;
}

}  // namespace korvanet::strict_json
