// Result codes of the desktop's component interfaces (graphics duplication, media transforms): 32
// bits, negative on failure, and the desktop's own message for a code.
#pragma once

#include <cstdint>
#include <string>

namespace korvanet::platform {

using HResult = std::int32_t;

constexpr HResult hresult(std::uint32_t bits) { return static_cast<HResult>(bits); }
constexpr bool failed(HResult code) { return code < 0; }

inline constexpr HResult kOk = 0;
inline constexpr HResult kNoInterface = hresult(0x80004002);
inline constexpr HResult kPointer = hresult(0x80004003);
inline constexpr HResult kFail = hresult(0x80004005);
inline constexpr HResult kAccessDenied = hresult(0x80070005);
inline constexpr HResult kOutOfMemory = hresult(0x8007000E);
inline constexpr HResult kInvalidArg = hresult(0x80070057);

// The desktop's message for the code without its final line break; empty when it has none.
std::string system_message(HResult code);

}  // namespace korvanet::platform
