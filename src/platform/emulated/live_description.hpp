// A member of the emulated desktop's description read anew from its file on every call, for the
// facilities whose script a test changes while the process runs (the graphics duplication, the
// media transforms). Cheap enough for opens and enumerations, never for every frame.
#pragma once

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "platform/hresult.hpp"

namespace korvanet::platform::emulated {

// The member, or null when the file, the object or the member is missing.
nlohmann::json live_description_member(const char* key);

// A result code written as a number or as a "0x..." text; none for anything else.
std::optional<HResult> result_code(const nlohmann::json& value);

}  // namespace korvanet::platform::emulated
