// The authentication string of the OBS WebSocket protocol (version 5).
#pragma once

#include <string>
#include <string_view>

namespace korvanet::obs {

// Base64(SHA-256(Base64(SHA-256(password + salt)) + challenge)): 44 characters.
std::string obs_auth_response(std::string_view password, std::string_view salt, std::string_view challenge);

}  // namespace korvanet::obs
