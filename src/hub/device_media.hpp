// Media packets a device sends over its connection: camera video, microphone audio and, over a
// cable only, second-screen touches. The WebSocket and cable sessions share this.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "common/result.hpp"
#include "hub/companion_state.hpp"
#include "hub/delivery.hpp"

namespace korvanet::server {

// Drops what it does not take: a packet longer than kMaxDeviceBinaryMessage, one from a device no
// longer paired, one that does not decode, other kinds. A camera frame may ask the device for a
// key frame through the device broadcast. Only a poisoned lock is an error.
Status handle_device_media_packet(const AppState& state, const std::string& token, RevocationWatch& revocation,
                                  std::span<const std::uint8_t> data, bool from_cable);

}  // namespace korvanet::server
