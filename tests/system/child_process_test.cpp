#include "platform/child_process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "support/temp_dir.hpp"

namespace korvanet::platform {
namespace {

ChildRun shell(const std::string& script, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  ChildRun run;
  run.program = "/bin/sh";
  run.arguments = {"-c", script};
  run.time_limit = limit;
  return run;
}

TEST(ChildProcess, CapturesOutputAndExitCode) {
  auto run = shell("printf 'cpu=%s\\n' \"$EXTRA\"; echo oops >&2; exit 3");
  run.environment = {{"EXTRA", "54.0"}};
  auto outcome = run_child(run);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_FALSE(outcome->timed_out);
  EXPECT_EQ(outcome->exit_code, 3);
  EXPECT_EQ(outcome->standard_output, "cpu=54.0\n");
  EXPECT_EQ(outcome->standard_error, "oops\n");
}

TEST(ChildProcess, TheChildGetsOnlyItsThreeStandardStreams) {
  const int inherited = ::open("/dev/null", O_RDONLY);  // as a socket without close-on-exec would be
  ASSERT_GE(inherited, 3);
  auto outcome = run_child(shell("ls /proc/self/fd"));
  ::close(inherited);
  ASSERT_TRUE(outcome) << outcome.error();
  // 0, 1, 2 and the directory ls itself reads.
  EXPECT_EQ(outcome->standard_output, "0\n1\n2\n3\n");
}

TEST(ChildProcess, TheChildGetsTheBrokenPipeDefault) {
  // The program ignores broken pipes; a pipeline in a child must still end its writer as usual.
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
  auto outcome = run_child(shell("(yes; echo \"writer $?\" >&2) | head -c 2"));
  ::sigaction(SIGPIPE, &previous, nullptr);
  ASSERT_TRUE(outcome) << outcome.error();
  // Ignored, `yes` would end on its write error with status 1 and a line of its own.
  EXPECT_EQ(outcome->standard_output, "y\n");
  EXPECT_EQ(outcome->standard_error, "writer 141\n");
}

TEST(ChildProcess, OutputBeyondTheLimitIsDiscarded) {
  auto run = shell("head -c 1000000 /dev/zero");
  run.output_limit = 1000;
  auto outcome = run_child(run);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->exit_code, 0);
  EXPECT_EQ(outcome->standard_output.size(), 1000u);
}

TEST(ChildProcess, AHungChildIsKilledWithWhatItStarted) {
  korvanet::testing::TempDir dir;
  const auto pid_file = dir / "grandchild.pid";
  // The grandchild keeps no output stream open, so only the process group kill ends it.
  auto outcome = run_child(
      shell("sleep 60 >/dev/null 2>&1 & echo $! > '" + pid_file.string() + "'; wait", std::chrono::milliseconds(300)));
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->timed_out);
  EXPECT_EQ(outcome->exit_code, -1);
  std::ifstream in(pid_file);
  pid_t grandchild = 0;
  ASSERT_TRUE(in >> grandchild);
  // Killed by the signal; it may stay a zombie of init for a moment, so wait for it to go.
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    std::string content;
    std::getline(stat, content);
    gone = !stat || content.find(") Z") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
}

TEST(ChildProcess, AProgramThatCannotStartIsAnError) {
  ChildRun run;
  run.program = "/nonexistent/powershell.exe";
  EXPECT_FALSE(run_child(run));
}

}  // namespace
}  // namespace korvanet::platform
