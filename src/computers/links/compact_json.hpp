// Compact JSON text written straight into a caller's string, byte for byte what the JSON library's
// compact dump writes (keys in their stored order, invalid UTF-8 replaced), without the dump's own
// buffers: the event hand-over writes one text and allocates nothing else.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace korvanet::computers {

void append_compact_json(const nlohmann::json& value, std::string& out);
// A JSON string literal of `text`, quotes included.
void append_json_string(std::string_view text, std::string& out);

}  // namespace korvanet::computers
