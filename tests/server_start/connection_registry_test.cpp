// Which connection is closed to make room near the total: the address holding the most, its
// oldest idle connection; busy ones count but are spared.
#include "net/http/connection_registry.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace korvanet::server {
namespace {

// A connection named by its address's letter and a digit ("a1"); 'i' idle, 'b' busy.
struct RegistryStep {
  const char* name;
  char op;
};
struct VictimCase {
  const char* what;
  std::vector<RegistryStep> steps;
  const char* victim;  // "" when the newcomer is refused
};

TEST(ConnectionRegistryTest, ClosesTheOldestIdleConnectionOfTheBiggestHolder) {
  const VictimCase cases[] = {
      {"the biggest holder, not the oldest idle", {{"b1", 'i'}, {"a1", 'i'}, {"a2", 'i'}}, "a1"},
      {"busy ones count but are spared", {{"b1", 'i'}, {"b2", 'i'}, {"a1", 'b'}, {"a2", 'b'}, {"a3", 'i'}}, "a3"},
      {"a holder with nothing idle is passed over", {{"a1", 'b'}, {"a2", 'b'}, {"a3", 'b'}, {"b1", 'i'}}, "b1"},
      {"a tie goes to the one idle longest", {{"b1", 'i'}, {"a1", 'i'}, {"a2", 'i'}, {"b2", 'i'}}, "b1"},
      {"idle again after a request is newest", {{"a1", 'i'}, {"a2", 'i'}, {"a1", 'b'}, {"a1", 'i'}}, "a2"},
      {"nothing idle: refused", {{"a1", 'b'}, {"b1", 'b'}}, ""},
  };
  for (const auto& c : cases) {
    std::map<std::string, ConnectionRegistry::Registration> open;
    std::set<std::string> names;
    for (const auto& step : c.steps) names.insert(step.name);
    // Exactly full: every connection is in before any is idle, so none is closed on the way.
    auto registry = std::make_shared<ConnectionRegistry>(names.size());
    std::vector<std::string> closed;
    for (const auto& name : names) {
      auto entered = ConnectionRegistry::enter(registry, name.substr(0, 1));
      ASSERT_TRUE(entered) << c.what;
      auto& registration = open.emplace(name, std::move(*entered)).first->second;
      registration.on_close([&closed, name] { closed.push_back(name); });
    }
    std::set<std::string> seen;
    for (const auto& step : c.steps) {
      auto& registration = open.at(step.name);
      // A new connection waits for its first request: idle, then busy once it starts.
      if (seen.insert(step.name).second || step.op == 'i') registration.mark_idle();
      if (step.op == 'b') {
        EXPECT_TRUE(registration.mark_busy()) << c.what;
      }
    }
    ConnectionRegistry::Closed made_room;
    auto newcomer = ConnectionRegistry::enter(registry, "z", &made_room);
    EXPECT_EQ(newcomer.has_value(), *c.victim != '\0') << c.what;
    EXPECT_EQ(closed, *c.victim ? std::vector<std::string>{c.victim} : std::vector<std::string>{}) << c.what;
    EXPECT_EQ(made_room.count, closed.size()) << c.what;
    if (*c.victim) {
      EXPECT_EQ(made_room.peer, std::string(1, c.victim[0])) << c.what;
      // Picked while idle: the connection learns it is being closed when its request starts.
      EXPECT_FALSE(open.at(c.victim).mark_busy()) << c.what;
      EXPECT_EQ(registry->in_use(), open.size()) << c.what;  // the victim no longer counts, the newcomer does
    }
    newcomer.reset();
    open.clear();
    EXPECT_EQ(registry->in_use(), 0u) << c.what;
    EXPECT_EQ(registry->idle_count(), 0u) << c.what;
  }
}

TEST(ConnectionRegistryTest, ClosingStartsBelowTheBoundAndIsBoundedByItsMargin) {
  // A bound of 32 keeps a margin of 2: closing starts at 30 open, and at most 2 close at once.
  auto registry = std::make_shared<ConnectionRegistry>(32);
  std::vector<ConnectionRegistry::Registration> open;
  std::vector<std::size_t> closed;
  for (std::size_t i = 0; i < 30; ++i) {
    open.push_back(*ConnectionRegistry::enter(registry, "10.0.0." + std::to_string(i % 3)));
    open.back().on_close([&closed, i] { closed.push_back(i); });
    open.back().mark_idle();
  }
  EXPECT_TRUE(closed.empty());
  std::vector<ConnectionRegistry::Registration> newcomers;  // busy from here on
  const auto admit = [&] {
    auto entered = ConnectionRegistry::enter(registry, "10.0.1.1");
    if (entered) newcomers.push_back(std::move(*entered));
    return entered.has_value();
  };
  struct Case {
    bool admitted;
    std::size_t closed;
  };
  // Two make room; with two closes under way the margin is used up, then the bound refuses.
  const Case cases[] = {{true, 1}, {true, 2}, {true, 2}, {true, 2}, {false, 2}};
  for (const auto& c : cases) {
    EXPECT_EQ(admit(), c.admitted) << newcomers.size();
    EXPECT_EQ(closed.size(), c.closed) << newcomers.size();
  }
  EXPECT_EQ(registry->in_use(), 32u);
  // One close completes: the next newcomer has room made for it again.
  open[closed.front()].release();
  EXPECT_TRUE(admit());
  EXPECT_EQ(closed.size(), 3u);
  EXPECT_EQ(registry->in_use(), 32u);
}

}  // namespace
}  // namespace korvanet::server
