// The debug lock-order check over the computer links' locks, known by their names.
#include <gtest/gtest.h>

#include "common/guarded.hpp"

namespace korvanet::computer_lock_order_tests {
namespace {

#ifndef NDEBUG
TEST(ComputerLockOrderDeathTest, TheLinksLocksAreTakenOuterFirst) {
  Guarded<int> state("state");
  Guarded<int> slot("computer control");
  Guarded<int> update("computer update");
  Guarded<int> sessions("computer sessions");
  Guarded<int> inbound("computer inbound");
  Guarded<int> pairings("computer inbound pairings");
  Guarded<int> relay("computer relay");
  Guarded<int> links_error("computer store error");
  Guarded<int> layout_error("computer store error");
  Guarded<int> links("computer links");
  Guarded<int> layout("computer layout");
  Guarded<int> display("computer display");
  Guarded<int> control(lock_order::other, "computer control");  // the runtime's own, innermost
  {
    // Registration: the state, the slot's copy, the update, inbound, pairings, relay, the stores.
    auto a = state.lock_or_fatal();
    auto b = slot.lock_or_fatal();
    auto c = update.lock_or_fatal();
    auto d = inbound.lock_or_fatal();
    auto e = pairings.lock_or_fatal();
    auto f = relay.lock_or_fatal();
    auto g = links_error.lock_or_fatal();
    auto h = layout_error.lock_or_fatal();  // both stores' error locks may be held together
    auto i = layout.lock_or_fatal();
    auto j = links.lock_or_fatal();  // the stores' locks in either order
    auto k = control.lock_or_fatal();
  }
  {
    auto a = sessions.lock_or_fatal();
    auto b = display.lock_or_fatal();
  }
  const auto stops = [](auto& first, auto& second) {
    EXPECT_EXIT(
        {
          auto held = first.lock_or_fatal();
          auto taken = second.lock_or_fatal();
        },
        ::testing::ExitedWithCode(101), "lock order broken");
  };
  stops(sessions, inbound);  // never both maps
  stops(inbound, sessions);
  stops(relay, inbound);
  stops(update, slot);
  stops(update, state);
  stops(links, relay);
  stops(display, sessions);
  stops(control, relay);
}
#endif

}  // namespace
}  // namespace korvanet::computer_lock_order_tests
