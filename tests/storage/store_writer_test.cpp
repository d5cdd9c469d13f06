#include "storage/store_writer.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/write_gate.hpp"

namespace korvanet::server {
namespace {

// The live data of the tests: a value that is made live once stored, and its version.
struct Live {
  std::string value = "old";
  std::uint64_t version = 0;
};

class StoreWriterTest : public ::testing::Test {
 protected:
  // Stores `next` as "value=<next> over <live value>" and makes it live once written.
  Status save(const std::string& next, const WriteStoreText& write) {
    return writer.save(
        state, write,
        [&](Live& live) -> Result<std::optional<StoreDraft>> {
          if (next.empty()) return fail("nothing given");
          if (next == live.value) return std::optional<StoreDraft>();
          return std::optional<StoreDraft>(StoreDraft{"value=" + next + " over " + live.value, live.version});
        },
        [](const Live& live) { return live.version; },
        [&](Live& live, Status written) -> Status {
          if (!written) return written;
          live.value = next;
          ++live.version;
          return {};
        });
  }
  Live live() { return *state.lock_or_fatal(); }

  Guarded<Live> state{"state"};
  StoreWriter writer{"test store"};
  std::string disk = "value=old";
  WriteStoreText to_disk = [this](const std::string& text) {
    disk = text;
    return Status{};
  };
};

TEST_F(StoreWriterTest, CommitsOnlyWhatWasWritten) {
  const WriteStoreText broken = [](const std::string&) -> Status { return fail("disk full"); };
  struct Case {
    std::string next;
    bool broken_disk;
    std::string error;  // empty: success
    std::string value_after;
    std::string disk_after;
  };
  const std::vector<Case> cases = {
      {"new", false, "", "new", "value=new over old"},
      {"newer", true, "disk full", "new", "value=new over old"},  // the old text and data stay
      {"new", false, "", "new", "value=new over old"},            // nothing to store: no write
      {"", false, "nothing given", "new", "value=new over old"},  // a refused draft writes nothing
  };
  for (const auto& c : cases) {
    const Status saved = save(c.next, c.broken_disk ? broken : to_disk);
    EXPECT_EQ(saved ? std::string() : saved.error(), c.error) << c.next;
    EXPECT_EQ(live().value, c.value_after) << c.next;
    EXPECT_EQ(disk, c.disk_after) << c.next;
  }
  EXPECT_EQ(writer.writes(), 1u);
}

TEST_F(StoreWriterTest, TheStateLockIsFreeWhileTheWriteBlocksAndAFailureKeepsTheOldData) {
  testing::WriteGate gate;
  Status saved;
  std::thread saver([&] { saved = save("new", [&](const std::string& text) { return gate.write(text); }); });
  gate.wait_until_writing();
  EXPECT_EQ(live().value, "old");  // "state lock" taken while the write is under way
  gate.open(/*failing=*/true);
  saver.join();
  EXPECT_EQ(saved.error(), "disk full");
  EXPECT_EQ(live().value, "old");
  EXPECT_EQ(live().version, 0u);
}

TEST_F(StoreWriterTest, OfTwoRacingSavesTheLaterOneStays) {
  testing::WriteGate gate;
  Status first;
  Status second;
  std::thread early([&] {
    first = save("first", [&](const std::string& text) {
      const Status s = gate.write(text);
      disk = text;
      return s;
    });
  });
  gate.wait_until_writing();
  // The later save waits on the writer lock until the earlier one has finished.
  std::thread late([&] { second = save("second", to_disk); });
  gate.open();
  early.join();
  late.join();
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);
  EXPECT_EQ(live().value, "second");
  EXPECT_EQ(disk, "value=second over first");
  EXPECT_EQ(writer.writes(), 2u);
}

TEST_F(StoreWriterTest, AChangeBehindTheWriterMakesTheSaveStartOverFromTheLiveData) {
  testing::WriteGate gate;
  Status saved;
  std::thread saver([&] {
    saved = save("new", [&](const std::string& text) {
      const Status s = gate.write(text);
      disk = text;
      return s;
    });
  });
  gate.wait_until_writing();
  {
    auto guard = state.lock_or_fatal();
    guard->value = "elsewhere";
    ++guard->version;
  }
  gate.open();
  saver.join();
  ASSERT_TRUE(saved);
  EXPECT_EQ(gate.texts, (std::vector<std::string>{"value=new over old", "value=new over elsewhere"}));
  EXPECT_EQ(live().value, "new");
  EXPECT_EQ(live().version, 2u);
  EXPECT_EQ(disk, "value=new over elsewhere");
}

}  // namespace
}  // namespace korvanet::server
