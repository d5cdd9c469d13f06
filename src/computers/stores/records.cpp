#include "computers/stores/records.hpp"

#include <array>
#include <cmath>
#include <limits>

#include "bridge/command_bridge.hpp"
#include "common/json/reader.hpp"

namespace korvanet::computers {

using nlohmann::json;
using nlohmann::ordered_json;

// Named, not anonymous: the library's files are compiled together.
namespace codec_detail {

using strict_json::EventKind;

// One step of a record read: a container's start or end, a member name or a scalar. Both roads
// below yield the same steps, so one set of readers serves messages and files alike.
struct Step {
  EventKind kind = EventKind::value;
  std::string_view key;          // key
  const json* scalar = nullptr;  // value
};

// File text: the engine's events, with their positions in the errors.
class TextSource {
 public:
  static constexpr bool kText = true;
  explicit TextSource(strict_json::Reader& reader) : reader_(reader) {}
  Step next() { return step(reader_.next()); }
  Step peek() const { return step(reader_.peek()); }
  void skip_value() { reader_.skip_value(); }
  std::string error(std::string text) const { return reader_.error(std::move(text)); }

 private:
  static Step step(const strict_json::Event& event) {
    if (event.kind == EventKind::key) return {event.kind, event.value.get_ref<const std::string&>(), nullptr};
    return {event.kind, {}, event.kind == EventKind::value ? &event.value : nullptr};
  }
  strict_json::Reader& reader_;
};

// An already parsed value, walked in place (no copies); skipping a member costs nothing.
class ValueSource {
 public:
  static constexpr bool kText = false;
  explicit ValueSource(const json& root) : root_(&root) {}
  Step next() {
    if (ahead_) return *std::exchange(ahead_, std::nullopt);
    return advance(true);
  }
  Step peek() {
    if (!ahead_) ahead_ = advance(true);
    return *ahead_;
  }
  void skip_value() {
    if (ahead_) {
      const Step seen = *std::exchange(ahead_, std::nullopt);
      if (seen.kind == EventKind::begin_object || seen.kind == EventKind::begin_array) open_.pop_back();
      return;
    }
    advance(false);
  }
  std::string error(std::string text) const { return text; }

 private:
  struct Open {
    const json* container;
    json::const_iterator at;
    bool key_given = false;
  };
  Step enter(const json& value, bool open) {
    if (!value.is_object() && !value.is_array()) return {EventKind::value, {}, &value};
    const bool object = value.is_object();
    if (open) open_.push_back({&value, value.cbegin()});
    return {object ? EventKind::begin_object : EventKind::begin_array, {}, nullptr};
  }
  // The next step; with `open` false a container met is passed over whole.
  Step advance(bool open) {
    if (root_ != nullptr) return enter(*std::exchange(root_, nullptr), open);
    if (open_.empty()) return {EventKind::value, {}, &end_of_input_};
    Open& top = open_.back();
    if (top.at == top.container->cend()) {
      const bool object = top.container->is_object();
      open_.pop_back();
      return {object ? EventKind::end_object : EventKind::end_array, {}, nullptr};
    }
    if (top.container->is_object() && !top.key_given) {
      top.key_given = true;
      return {EventKind::key, top.at.key(), nullptr};
    }
    const json& value = *top.at;
    ++top.at;
    top.key_given = false;
    return enter(value, open);  // may grow open_; `top` is not used after this
  }

  const json* root_;
  std::vector<Open> open_;
  std::optional<Step> ahead_;
  json end_of_input_;
};

std::string describe(const Step& step) {
  switch (step.kind) {
    case EventKind::begin_object:
      return "map";
    case EventKind::begin_array:
      return "sequence";
    case EventKind::key:
      return "string " + json(std::string(step.key)).dump(-1, ' ', false, json::error_handler_t::replace);
    case EventKind::end_object:
    case EventKind::end_array:
      return "end of record";
    case EventKind::value:
      break;
  }
  return strict_json::describe(*step.scalar);
}

template <class Src>
std::string invalid_type(const Src& src, const Step& got, std::string_view expected) {
  return src.error("invalid type: " + describe(got) + ", expected " + std::string(expected));
}

template <class Src>
Status read_f64(Src& src, double& out) {
  const Step step = src.next();
  if (step.kind != EventKind::value || !step.scalar->is_number()) return fail(invalid_type(src, step, "f64"));
  out = step.scalar->get<double>();
  return {};
}

template <class Src>
Status read_bool(Src& src, bool& out) {
  const Step step = src.next();
  if (step.kind != EventKind::value || !step.scalar->is_boolean()) return fail(invalid_type(src, step, "a boolean"));
  out = step.scalar->get<bool>();
  return {};
}

template <class Src>
Status read_text(Src& src, std::string& out) {
  const Step step = src.next();
  if (step.kind != EventKind::value || !step.scalar->is_string()) return fail(invalid_type(src, step, "a string"));
  out = step.scalar->get_ref<const std::string&>();
  return {};
}

// A JSON integer from 0 to `max`: a fraction (1.0 included) is a wrong type, a negative or larger
// integer a wrong value.
template <class Src, class T>
Status read_unsigned(Src& src, T& out, std::string_view expected) {
  const Step step = src.next();
  const json* v = step.scalar;
  if (step.kind != EventKind::value || !v->is_number() || v->is_number_float()) {
    return fail(invalid_type(src, step, expected));
  }
  const bool in_range = v->is_number_unsigned()
                            ? v->get<std::uint64_t>() <= std::numeric_limits<T>::max()
                            : v->get<std::int64_t>() >= 0 &&
                                  static_cast<std::uint64_t>(v->get<std::int64_t>()) <= std::numeric_limits<T>::max();
  if (!in_range) return fail(src.error("invalid value: " + describe(step) + ", expected " + std::string(expected)));
  out = static_cast<T>(v->get<std::uint64_t>());
  return {};
}

template <class T>
struct RecordForm;

template <class Src, class T>
Status read_record(Src& src, T& out);

template <class Src, class T>
Status read_list(Src& src, std::vector<T>& out) {
  const Step start = src.next();
  if (start.kind != EventKind::begin_array) return fail(invalid_type(src, start, "a sequence"));
  out.clear();
  while (src.peek().kind != EventKind::end_array) {
    T item;
    if (auto s = read_record(src, item); !s) return s;
    out.push_back(std::move(item));
  }
  src.next();
  return {};
}

// Each record's name, its keys in declaration order (the required ones first) and how one of its
// fields is read.
template <>
struct RecordForm<DisplayMonitor> {
  static constexpr std::string_view kName = "struct DisplayMonitor";
  static constexpr std::array<std::string_view, 9> kKeys = {"id",    "kind",   "primary",    "x",          "y",
                                                            "width", "height", "pixelWidth", "pixelHeight"};
  static constexpr std::size_t kRequired = 9;
  template <class Src>
  static Status field(Src& src, DisplayMonitor& m, std::size_t index) {
    switch (index) {
      case 0:
        return read_unsigned(src, m.id, "u32");
      case 1:
        return read_text(src, m.kind);
      case 2:
        return read_bool(src, m.primary);
      case 3:
        return read_f64(src, m.x);
      case 4:
        return read_f64(src, m.y);
      case 5:
        return read_f64(src, m.width);
      case 6:
        return read_f64(src, m.height);
      case 7:
        return read_unsigned(src, m.pixel_width, "u64");
      default:
        return read_unsigned(src, m.pixel_height, "u64");
    }
  }
};

template <>
struct RecordForm<DisplayTopology> {
  static constexpr std::string_view kName = "struct DisplayTopology";
  static constexpr std::array<std::string_view, 4> kKeys = {"width", "height", "monitors", "supportsMacosGestures"};
  static constexpr std::size_t kRequired = 3;
  template <class Src>
  static Status field(Src& src, DisplayTopology& t, std::size_t index) {
    switch (index) {
      case 0:
        return read_f64(src, t.width);
      case 1:
        return read_f64(src, t.height);
      case 2:
        return read_list(src, t.monitors);
      default:
        return read_bool(src, t.supports_macos_gestures);
    }
  }
};

template <>
struct RecordForm<ComputerPlacement> {
  static constexpr std::string_view kName = "struct ComputerPlacement";
  static constexpr std::array<std::string_view, 7> kKeys = {"id", "name", "x", "y", "width", "height", "enabled"};
  static constexpr std::size_t kRequired = 4;
  template <class Src>
  static Status field(Src& src, ComputerPlacement& p, std::size_t index) {
    switch (index) {
      case 0:
        return read_text(src, p.id);
      case 1:
        return read_text(src, p.name);
      case 2:
        return read_f64(src, p.x);
      case 3:
        return read_f64(src, p.y);
      case 4:
        return read_f64(src, p.width);
      case 5:
        return read_f64(src, p.height);
      default:
        return read_bool(src, p.enabled);
    }
  }
};

template <>
struct RecordForm<ComputerLayout> {
  static constexpr std::string_view kName = "struct ComputerLayout";
  static constexpr std::array<std::string_view, 1> kKeys = {"computers"};
  static constexpr std::size_t kRequired = 0;
  template <class Src>
  static Status field(Src& src, ComputerLayout& l, std::size_t) {
    return read_list(src, l.computers);
  }
};

template <>
struct RecordForm<StoredComputerLink> {
  static constexpr std::string_view kName = "struct StoredComputerLink";
  static constexpr std::array<std::string_view, 5> kKeys = {"id", "name", "address", "fingerprint", "token"};
  static constexpr std::size_t kRequired = 5;
  template <class Src>
  static Status field(Src& src, StoredComputerLink& l, std::size_t index) {
    switch (index) {
      case 0:
        return read_text(src, l.id);
      case 1:
        return read_text(src, l.name);
      case 2:
        return read_text(src, l.address);
      case 3:
        return read_text(src, l.fingerprint);
      default:
        return read_text(src, l.token);
    }
  }
};

// A record from an object (keys by name, unknown ones skipped whole, a known one twice refused) or
// from an array (fields by position; the optional trailing ones may be left out).
template <class Src, class T>
Status read_record(Src& src, T& out) {
  using Form = RecordForm<T>;
  constexpr std::size_t kCount = Form::kKeys.size();
  out = T{};
  const Step start = src.next();
  if (start.kind == EventKind::begin_array) {
    for (std::size_t i = 0; i < kCount; ++i) {
      if (src.peek().kind == EventKind::end_array) {
        src.next();
        if (i >= Form::kRequired) return {};
        return fail(src.error("invalid length " + std::to_string(i) + ", expected " + std::string(Form::kName) +
                              " with " + std::to_string(kCount) + " elements"));
      }
      if (auto s = Form::field(src, out, i); !s) return s;
    }
    if (src.peek().kind == EventKind::end_array) {
      src.next();
      return {};
    }
    if constexpr (Src::kText) {
      src.next();
      return fail(src.error("trailing characters"));
    } else {
      std::size_t count = kCount;
      while (src.peek().kind != EventKind::end_array) {
        src.skip_value();
        ++count;
      }
      src.next();
      return fail("invalid length " + std::to_string(count) + ", expected fewer elements in array");
    }
  }
  if (start.kind != EventKind::begin_object) return fail(invalid_type(src, start, Form::kName));
  std::array<bool, kCount> seen{};
  while (true) {
    const Step step = src.next();
    if (step.kind != EventKind::key) break;  // the end of the object
    std::size_t index = 0;
    while (index < kCount && Form::kKeys[index] != step.key) ++index;
    if (index == kCount) {
      src.skip_value();
      continue;
    }
    if (seen[index]) return fail(src.error("duplicate field `" + std::string(step.key) + "`"));
    seen[index] = true;
    if (auto s = Form::field(src, out, index); !s) return s;
  }
  for (std::size_t i = 0; i < Form::kRequired; ++i) {
    if (!seen[i]) return fail(src.error("missing field `" + std::string(Form::kKeys[i]) + "`"));
  }
  return {};
}

template <class T>
Result<T> read_value_as(const json& value) {
  ValueSource src(value);
  T out;
  if (auto s = read_record(src, out); !s) return fail(std::move(s.error()));
  return out;
}

// Text: one value, nested at most 128 deep, then only white space; a key given twice keeps both
// events so the record can refuse its own fields.
template <class T, class Read>
Result<T> read_text_as(std::string_view text, Read&& read) {
  auto reader = strict_json::Reader::read_text(text, strict_json::Duplicates::keep_last);
  if (!reader) return fail(std::move(reader.error().message));
  TextSource src(*reader);
  T out;
  if (auto s = read(src, out); !s) return fail(std::move(s.error()));
  return out;
}

template <class J>
J number(double value) {
  return std::isfinite(value) ? J(value) : J(nullptr);
}

Result<std::string> dump(const ordered_json& value, int indent) {
  try {
    return value.dump(indent, ' ', false, ordered_json::error_handler_t::strict);
  } catch (const ordered_json::exception& error) {
    return fail(strict_json::parse_error_text(error));
  }
}

}  // namespace codec_detail

Result<DisplayMonitor> deserialize_display_monitor_value(const json& value) {
  return codec_detail::read_value_as<DisplayMonitor>(value);
}
Result<DisplayTopology> deserialize_display_topology_value(const json& value) {
  return codec_detail::read_value_as<DisplayTopology>(value);
}
Result<ComputerPlacement> deserialize_computer_placement_value(const json& value) {
  return codec_detail::read_value_as<ComputerPlacement>(value);
}
Result<ComputerLayout> deserialize_computer_layout_value(const json& value) {
  return codec_detail::read_value_as<ComputerLayout>(value);
}
Result<StoredComputerLink> deserialize_stored_computer_link_value(const json& value) {
  return codec_detail::read_value_as<StoredComputerLink>(value);
}

Result<DisplayTopology> parse_display_topology_text(std::string_view text) {
  return codec_detail::read_text_as<DisplayTopology>(
      text, [](codec_detail::TextSource& src, DisplayTopology& out) { return codec_detail::read_record(src, out); });
}

Result<ComputerLayout> parse_computer_layout_text(std::string_view text) {
  return codec_detail::read_text_as<ComputerLayout>(
      text, [](codec_detail::TextSource& src, ComputerLayout& out) { return codec_detail::read_record(src, out); });
}

Result<std::vector<StoredComputerLink>> parse_computer_links_text(std::string_view text) {
  return codec_detail::read_text_as<std::vector<StoredComputerLink>>(
      text, [](codec_detail::TextSource& src, std::vector<StoredComputerLink>& out) {
        return codec_detail::read_list(src, out);
      });
}

std::optional<DisplayTopology> parse_optional_topology(const json* field) {
  if (field == nullptr) return std::nullopt;
  auto topology = deserialize_display_topology_value(*field);
  if (!topology) return std::nullopt;
  return std::move(*topology);
}

std::optional<ComputerLayout> parse_optional_layout(const json* field) {
  if (field == nullptr) return std::nullopt;
  auto layout = deserialize_computer_layout_value(*field);
  if (!layout) return std::nullopt;
  return std::move(*layout);
}

// Built member by member: an initializer list would copy every member once more.
json display_monitor_to_value(const DisplayMonitor& monitor) {
  json out = json::object();
  out["id"] = monitor.id;
  out["kind"] = monitor.kind;
  out["primary"] = monitor.primary;
  out["x"] = codec_detail::number<json>(monitor.x);
  out["y"] = codec_detail::number<json>(monitor.y);
  out["width"] = codec_detail::number<json>(monitor.width);
  out["height"] = codec_detail::number<json>(monitor.height);
  out["pixelWidth"] = monitor.pixel_width;
  out["pixelHeight"] = monitor.pixel_height;
  return out;
}

json display_topology_to_value(const DisplayTopology& topology) {
  json out = json::object();
  out["width"] = codec_detail::number<json>(topology.width);
  out["height"] = codec_detail::number<json>(topology.height);
  json& monitors = out["monitors"] = json::array();
  monitors.get_ref<json::array_t&>().reserve(topology.monitors.size());
  for (const auto& monitor : topology.monitors) monitors.push_back(display_monitor_to_value(monitor));
  out["supportsMacosGestures"] = topology.supports_macos_gestures;
  return out;
}

json computer_placement_to_value(const ComputerPlacement& placement) {
  json out = json::object();
  out["id"] = placement.id;
  out["name"] = placement.name;
  out["x"] = codec_detail::number<json>(placement.x);
  out["y"] = codec_detail::number<json>(placement.y);
  out["width"] = codec_detail::number<json>(placement.width);
  out["height"] = codec_detail::number<json>(placement.height);
  out["enabled"] = placement.enabled;
  return out;
}

json computer_layout_to_value(const ComputerLayout& layout) {
  json out = json::object();
  json& computers = out["computers"] = json::array();
  for (const auto& placement : layout.computers) computers.push_back(computer_placement_to_value(placement));
  return out;
}

ordered_json write_computer_placement(const ComputerPlacement& placement) {
  ordered_json out = ordered_json::object();
  out["id"] = placement.id;
  out["name"] = placement.name;
  out["x"] = codec_detail::number<ordered_json>(placement.x);
  out["y"] = codec_detail::number<ordered_json>(placement.y);
  out["width"] = codec_detail::number<ordered_json>(placement.width);
  out["height"] = codec_detail::number<ordered_json>(placement.height);
  out["enabled"] = placement.enabled;
  return out;
}

ordered_json write_computer_placements(std::span<const ComputerPlacement> placements) {
  ordered_json out = ordered_json::array();
  for (const auto& placement : placements) out.push_back(write_computer_placement(placement));
  return out;
}

ordered_json write_stored_computer_link(const StoredComputerLink& link) {
  ordered_json out = ordered_json::object();
  out["id"] = link.id;
  out["name"] = link.name;
  out["address"] = link.address;
  out["fingerprint"] = link.fingerprint;
  out["token"] = link.token;
  return out;
}

Result<std::string> write_computer_layout_file(std::span<const ComputerPlacement> placements) {
  ordered_json root = ordered_json::object();
  root["computers"] = write_computer_placements(placements);
  return codec_detail::dump(root, 2);
}

Result<std::string> write_computer_links_file(std::span<const StoredComputerLink> links) {
  ordered_json list = ordered_json::array();
  for (const auto& link : links) list.push_back(write_stored_computer_link(link));
  return codec_detail::dump(list, 2);
}

Result<std::string> compact_text(const ordered_json& value) { return codec_detail::dump(value, -1); }

DisplayTopology single_monitor_topology(double width, double height) {
  DisplayTopology topology;
  topology.width = width;
  topology.height = height;
  topology.monitors.push_back(DisplayMonitor{1, "external", true, 0, 0, width, height,
                                             static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height)});
  return topology;
}

bool is_valid_display_topology(const DisplayTopology& topology) {
  if (topology.monitors.empty() || topology.monitors.size() > kMaxTopologyMonitors) return false;
  const auto extent_ok = [](double v) { return std::isfinite(v) && v >= 1 && v <= kMaxTopologyExtent; };
  if (!extent_ok(topology.width) || !extent_ok(topology.height)) return false;
  for (const auto& m : topology.monitors) {
    if (!std::isfinite(m.x) || !std::isfinite(m.y) || !std::isfinite(m.width) || !std::isfinite(m.height)) return false;
    if (m.x + m.width > topology.width + 1 || m.y + m.height > topology.height + 1) return false;
    if (m.x < 0 || m.y < 0) return false;
    if (!(m.width > 0) || !(m.height > 0)) return false;
    if (m.kind.size() > kMaxMonitorKindBytes) return false;
  }
  return true;
}

bool display_topology_eq(const DisplayTopology& a, const DisplayTopology& b) { return a == b; }

ComputerPlacement clone_computer_placement(const ComputerPlacement& placement) { return placement; }

Result<ComputerLayout> computer_layout_from_json(const json& args) {
  static constexpr std::string_view kCommand = "save_computer_layout";
  static constexpr std::string_view kKey = "next";
  if (!args.is_object() || !args.contains(kKey)) return fail(bridge::missing_argument_text(kCommand, kKey));
  auto layout = deserialize_computer_layout_value(args.at(kKey));
  if (!layout) return fail(bridge::invalid_argument_text(kCommand, kKey, layout.error()));
  return layout;
}

}  // namespace korvanet::computers
