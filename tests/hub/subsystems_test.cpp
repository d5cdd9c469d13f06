// What a subsystem keeps in the shared registry: one object per type, and workers that stop and
// join with the process.
#include "hub/subsystems.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

namespace korvanet::server {
namespace {

struct NowPlaying {
  std::string title;
};
struct Statistics {};

class LoggedWorker final : public OwnedWorker {
 public:
  LoggedWorker(std::string name, std::vector<std::string>& log) : name_(std::move(name)), log_(log) {}
  void stop() override { log_.push_back("stop " + name_); }
  void join() override { log_.push_back("join " + name_); }

 private:
  std::string name_;
  std::vector<std::string>& log_;
};

TEST(SubsystemsTest, OneObjectPerTypeAndMissingOnesAreNull) {
  Subsystems subsystems;
  EXPECT_EQ(subsystems.find<NowPlaying>(), nullptr);
  ASSERT_TRUE(subsystems.provide(std::make_shared<NowPlaying>(NowPlaying{"first"})));
  auto second = subsystems.provide(std::make_shared<NowPlaying>(NowPlaying{"second"}));
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().find("registered twice"), std::string::npos);
  EXPECT_FALSE(subsystems.provide(std::shared_ptr<Statistics>()));
  EXPECT_EQ(subsystems.find<NowPlaying>()->title, "first");
  EXPECT_EQ(subsystems.find<Statistics>(), nullptr);
}

TEST(SubsystemsTest, WorkersStopThenJoinLastAddedFirstAndAgainOnDestruction) {
  std::vector<std::string> log;
  {
    Subsystems subsystems;
    subsystems.own(std::make_shared<LoggedWorker>("media", log));
    subsystems.own(std::make_shared<LoggedWorker>("statistics", log));
    subsystems.stop();
    subsystems.join();
    EXPECT_EQ(log, (std::vector<std::string>{"stop statistics", "stop media", "join statistics", "join media"}));
    log.clear();
  }
  // Owned workers accept repeated stops and joins; the destructor makes sure of both.
  EXPECT_EQ(log, (std::vector<std::string>{"stop statistics", "stop media", "join statistics", "join media"}));
}

TEST(SubsystemsTest, AWorkerHandedOverAfterTheStopIsStoppedAtOnce) {
  // A transport that a late server start hands over while the process shuts down.
  std::vector<std::string> log;
  Subsystems subsystems;
  subsystems.stop();
  subsystems.own(std::make_shared<LoggedWorker>("usb", log));
  EXPECT_EQ(log, (std::vector<std::string>{"stop usb"}));
  subsystems.join();
  EXPECT_EQ(log, (std::vector<std::string>{"stop usb", "join usb"}));
}

TEST(SubsystemsTest, AStartThatRacesTheShutdownHandsItsWorkersToTheJoinOrStartsNothing) {
  // A server start on a runtime thread while the main path stops and joins: the stop waits for the
  // start under way, so the joiner also joins what the start hands over.
  std::vector<std::string> log;
  Subsystems subsystems;
  std::future<void> shutdown;
  const bool ran = subsystems.start_unless_stopped([&] {
    shutdown = std::async(std::launch::async, [&] {
      subsystems.stop();
      subsystems.join();
    });
    // Without the wait in stop() the shutdown ends here, before the worker is handed over.
    shutdown.wait_for(std::chrono::milliseconds(200));
    subsystems.own(std::make_shared<LoggedWorker>("usb", log));
  });
  shutdown.get();
  EXPECT_TRUE(ran);
  EXPECT_EQ(log, (std::vector<std::string>{"stop usb", "join usb"}));

  // After the stop a start runs nothing.
  EXPECT_FALSE(subsystems.start_unless_stopped([&] { log.push_back("started late"); }));
  EXPECT_EQ(log.size(), 2u);
}

}  // namespace
}  // namespace korvanet::server
