// Deeply nested JSON texts for the nesting-limit tests.
#pragma once

#include <cstddef>
#include <string>

namespace korvanet::testing {

// `levels` nested arrays, or objects {"a": {"a": ... {}}}.
inline std::string nested_json(std::size_t levels, bool objects) {
  if (!objects) return std::string(levels, '[') + std::string(levels, ']');
  std::string text;
  for (std::size_t i = 1; i < levels; ++i) text += R"({"a":)";
  text += "{}";
  return text + std::string(levels - 1, '}');
}

}  // namespace korvanet::testing
