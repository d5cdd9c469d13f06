#include "computers/links/compact_json.hpp"

#include <array>
#include <charconv>
#include <cmath>

namespace korvanet::computers {

namespace {

// Bytes the library copies unchanged: printable ASCII other than the quote and the backslash.
bool copied_verbatim(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7F || byte == '"' || byte == '\\') return false;
  }
  return true;
}

template <class Integer>
void append_integer(Integer value, std::string& out) {
  std::array<char, 24> digits;
  const char* end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
  out.append(digits.data(), static_cast<std::size_t>(end - digits.data()));
}

void append_float(double value, std::string& out) {
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  std::array<char, 64> digits;
  const char* end = nlohmann::detail::to_chars(digits.data(), digits.data() + digits.size(), value);
  out.append(digits.data(), static_cast<std::size_t>(end - digits.data()));
}

}  // namespace

void append_json_string(std::string_view text, std::string& out) {
  if (copied_verbatim(text)) {
    out.push_back('"');
    out.append(text);
    out.push_back('"');
    return;
  }
  // Escapes and UTF-8 checking: the library's own writer, for the rare text that needs them.
  out.append(nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void append_compact_json(const nlohmann::json& value, std::string& out) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        append_json_string(it.key(), out);
        out.push_back(':');
        append_compact_json(it.value(), out);
      }
      out.push_back('}');
      return;
    }
    case Type::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : value) {
        if (!first) out.push_back(',');
        first = false;
        append_compact_json(item, out);
      }
      out.push_back(']');
      return;
    }
    case Type::string:
      append_json_string(value.get_ref<const std::string&>(), out);
      return;
    case Type::boolean:
      out.append(value.get<bool>() ? "true" : "false");
      return;
    case Type::number_integer:
      append_integer(value.get<std::int64_t>(), out);
      return;
    case Type::number_unsigned:
      append_integer(value.get<std::uint64_t>(), out);
      return;
    case Type::number_float:
      append_float(value.get<double>(), out);
      return;
    case Type::null:
      out.append("null");
      return;
    case Type::binary:
    case Type::discarded:
      out.append(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
      return;
  }
}

}  // namespace korvanet::computers
