// Polling for a condition that another thread makes true, with a limit no loaded machine reaches.
#pragma once

#include <chrono>
#include <thread>

namespace korvanet::testing {

// True once `condition()` holds; false when it still does not after `limit`.
template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return condition();
}

}  // namespace korvanet::testing
