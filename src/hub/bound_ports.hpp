// The ports the running server actually bound, for the replies and pages that name them. Until a
// server start records its ports, the defaults of main port 4177 stand.
#pragma once

#include <cstdint>
#include <mutex>

namespace korvanet::server {

struct BoundPorts {
  std::uint16_t main = 4177;           // TCP: HTTP and WebSocket
  std::uint16_t trackpad_udp = 4178;   // main + 1
  std::uint16_t fast_lane_udp = 4181;  // main + 4

  // The ports a server on `main_port` binds.
  static BoundPorts from_main_port(std::uint16_t main_port) {
    return {main_port, static_cast<std::uint16_t>(main_port + 1), static_cast<std::uint16_t>(main_port + 4)};
  }
};

// Shared by every clone of the companion state; the server start stores, route logic reads.
class BoundPortsSlot {
 public:
  BoundPorts get() const {
    std::lock_guard lock(mutex_);
    return ports_;
  }
  void set(const BoundPorts& ports) {
    std::lock_guard lock(mutex_);
    ports_ = ports;
  }

 private:
  mutable std::mutex mutex_;
  BoundPorts ports_;
};

}  // namespace korvanet::server
