// The shared arrangement: who may send one, how a received one is merged, and the equality that
// ends the wave.
#include "computers/links/layout_sharing.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/write_gate.hpp"

#include "computers/link_runtime_fixture.hpp"
#include "support/eventually.hpp"

namespace korvanet::computers {
namespace {

using link_fixture::kOwnDesktopId;
using link_fixture::placed;

using korvanet::testing::eventually;

template <class Outcome>
std::string shared_layout_verdict(const Outcome& s) {
  return s ? std::string("applied") : s.error();
}

class SharedLayout : public ::testing::Test, public link_fixture::LinkRuntimeFixture {
 protected:
  void SetUp() override { add_inbound("sender", "token-sender"); }
  Result<bool> receive(const Placements& placements) {
    return apply_shared_layout(runtime, "sender", "Sender", placements);
  }
  std::filesystem::path file() const { return dir / kComputerLayoutFile; }
};

TEST_F(SharedLayout, FromAStrangerOrWithoutThisComputerNothingChanges) {
  set_layout({placed("kept", 1, 0)});
  take_sent();
  EXPECT_EQ(
      shared_layout_verdict(apply_shared_layout(runtime, "stranger", "Stranger", {{placed(kOwnDesktopId, 1, 0)}})),
      kSharedLayoutNotConnected);
  EXPECT_EQ(shared_layout_verdict(receive({placed("someone", 1, 0)})),
            "The shared arrangement does not include this computer");
  EXPECT_EQ(layout(), (Placements{placed("kept", 1, 0)}));
  EXPECT_TRUE(take_sent().empty());
}

TEST_F(SharedLayout, GoesToEveryOtherNeighbourOnceAndTheSameLayoutAgainEndsTheWave) {
  add_inbound("other", "token-other");
  auto session = add_session("outbound");
  auto sender_session = add_session("sender");  // the sender is also reached by an outbound session
  ASSERT_EQ(shared_layout_verdict(receive({placed(kOwnDesktopId, 1, 0)})), "applied");
  const Placements expected = {ComputerPlacement{"sender", "Sender", -1, 0, 1, 1, true}};
  EXPECT_EQ(layout(), expected);
  const auto sent = take_sent("computer.layout");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].at("targetToken"), "token-other");
  EXPECT_EQ(sent[0].at("computerId"), kOwnDesktopId);
  EXPECT_EQ(sent[0].at("layout"), computer_layout_to_value(ComputerLayout{expected}));
  EXPECT_EQ(drain_queue(*session).size(), 1u);
  EXPECT_TRUE(drain_queue(*sender_session).empty());

  std::filesystem::remove(file());
  ASSERT_EQ(shared_layout_verdict(receive({placed(kOwnDesktopId, 1, 0)})), "applied");
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_TRUE(take_sent().empty());
  EXPECT_TRUE(drain_queue(*session).empty());
}

// Input from every link takes "computer update": a save of the arrangement leaves it free while the
// file is written, and the list changes only once the write is done.
TEST_F(SharedLayout, TheFileIsWrittenWithComputerUpdateReleased) {
  for (const bool failing : {false, true}) {
    testing::WriteGate gate;
    runtime.layout.writer = std::make_shared<server::StoreWriter>(
        "computer layout store", [&gate](const std::string& text) { return gate.write(text); });
    const Placements before = layout();
    std::optional<Result<bool>> outcome;
    std::thread applying([&] {
      outcome = receive({placed(kOwnDesktopId, 1, 0), placed("third", failing ? 1 : 2, failing ? 1 : 0)});
    });
    gate.wait_until_writing();
    std::atomic<bool> taken = false;
    std::thread input([&] {
      auto update = lock_computer_update(*runtime.update);
      taken = update.has_value();
    });
    const bool free = eventually([&] { return taken.load(); });
    const Placements during = layout();
    gate.open(failing);
    applying.join();
    input.join();
    EXPECT_TRUE(free) << failing;
    EXPECT_EQ(during, before) << failing;
    ASSERT_TRUE(outcome) << failing;
    if (failing) {
      EXPECT_EQ(shared_layout_verdict(*outcome), "disk full");
      EXPECT_EQ(layout(), before);
    } else {
      EXPECT_EQ(shared_layout_verdict(*outcome), "applied");
      EXPECT_NE(layout(), before);
      ASSERT_EQ(gate.texts.size(), 1u);
      EXPECT_EQ(parse_computer_layout_text(gate.texts[0])->computers, layout());
    }
  }
}

TEST(SharedLayoutTolerance, DifferencesBelowOneMillionthAreEqual) {
  const struct {
    double shift;
    bool stored;
  } cases[] = {{0, false}, {0.9e-6, false}, {1e-6, true}, {1e-3, true}};
  for (const auto& c : cases) {
    link_fixture::LinkRuntimeFixture f;
    f.add_inbound("sender", "token-sender");
    auto session = f.add_session("outbound");
    // In the sender's frame: this computer on its right, "third" right of this one.
    ASSERT_TRUE(
        apply_shared_layout(f.runtime, "sender", "Sender", {{placed(kOwnDesktopId, 1, 0), placed("third", 2, 0)}}));
    f.drain_queue(*session);
    std::filesystem::remove(f.dir / kComputerLayoutFile);
    ASSERT_TRUE(apply_shared_layout(f.runtime, "sender", "Sender",
                                    {{placed(kOwnDesktopId, 1, 0), placed("third", 2, c.shift)}}));
    EXPECT_EQ(std::filesystem::exists(f.dir / kComputerLayoutFile), c.stored) << c.shift;
    EXPECT_EQ(f.drain_queue(*session).size(), c.stored ? 1u : 0u) << c.shift;
    EXPECT_EQ(f.layout().at(1).y, c.stored ? c.shift : 0.0) << c.shift;
  }
}

TEST_F(SharedLayout, KnownComputersKeepTheirPlacesAndNewOnesJoin) {
  const struct {
    const char* what;
    Placements current;
    Placements received;  // in the sender's frame
    Placements merged;
  } cases[] = {
      {"the new ones fit where the sender put them",
       {placed("known", 1, 0)},
       {placed(kOwnDesktopId, 1, 0), placed("new", 0, 1)},
       {placed("known", 1, 0), ComputerPlacement{"sender", "Sender", -1, 0, 1, 1, true}, placed("new", -1, 1)}},
      {"the sender's place is taken, so it is placed beside this computer",
       {placed("known", -1, 0)},
       {placed(kOwnDesktopId, 1, 0)},
       {placed("known", -1, 0), ComputerPlacement{"sender", "Sender", 1, 0, 1, 1, true}}},
      {"the sender knows everyone: its view wins, positions included",
       {placed("known", 1, 0)},
       {placed(kOwnDesktopId, 1, 0), placed("known", 1, 1)},
       {ComputerPlacement{"sender", "Sender", -1, 0, 1, 1, true}, placed("known", 0, 1)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    set_layout(c.current);
    ASSERT_EQ(shared_layout_verdict(receive(c.received)), "applied");
    EXPECT_EQ(layout(), c.merged);
  }
}

TEST(SharedLayoutPublish, WithNobodyConnectedSendsNothing) {
  link_fixture::LinkRuntimeFixture alone;
  auto idle = std::make_shared<ComputerSessionQueue>();
  ComputerSession session;
  session.sender = idle;  // not connected
  (*alone.runtime.sessions->lock_or_fatal())["idle"] = session;
  publish_computer_layout(alone.runtime);
  EXPECT_TRUE(alone.take_sent().empty());
  EXPECT_EQ(idle->size(), 0u);
}

TEST_F(SharedLayout, LayoutComputersAreKnownBySavedLinkInboundRelayOrPlacement) {
  save_links({link_fixture::saved_link("saved", "192.168.1.10")});
  (*runtime.relay->lock_or_fatal())["relayed"] = ComputerRoute{"sender", "Relayed", link_fixture::screen_topology(), 2};
  set_layout({placed("placed", 1, 0)});
  const Placements known = {placed("saved", 0, 1), placed("sender", -1, 0), placed("relayed", 0, -1),
                            placed("placed", 1, 0)};
  EXPECT_EQ(check_layout_computers(runtime, known), true);
  EXPECT_EQ(check_layout_computers(runtime, {}), true);
  Placements with_stranger = known;
  with_stranger.push_back(placed("stranger", 2, 0));
  EXPECT_EQ(check_layout_computers(runtime, with_stranger), false);
}

}  // namespace
}  // namespace korvanet::computers
