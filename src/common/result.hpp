// Results carry a user-facing error text; the texts are the system's own, verbatim.
#pragma once

#include <expected>
#include <string>

namespace korvanet {

template <class T>
using Result = std::expected<T, std::string>;
using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace korvanet
