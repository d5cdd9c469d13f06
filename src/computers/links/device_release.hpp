// What a device's going leaves to the computer links: at the end of any WebSocket session the
// input held under its token is released, then its inbound link is dropped; at a revocation the
// held input is released.
#pragma once

#include <memory>

#include "hub/extensions.hpp"

namespace korvanet::computers {

std::shared_ptr<const server::DeviceObserver> computer_link_release();

}  // namespace korvanet::computers
