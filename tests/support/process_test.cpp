#include "agent/support/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "test_support.hpp"

namespace qox::support {
namespace {

ProcessResult sh(const std::string& script, std::optional<double> timeout = std::nullopt) {
  ProcessOptions options;
  options.timeout_seconds = timeout;
  return run_process({"/bin/sh", "-c", script}, options);
}

// True once `pid` no longer exists, checked every 20 ms for up to `tries` rounds (a killed process
// may take a moment to be reaped by init).
bool ends_within(pid_t pid, int tries) {
  for (int i = 0; i < tries; ++i) {
    if (::kill(pid, 0) != 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return ::kill(pid, 0) != 0;
}

TEST(Process, CapturesBothStreamsAndTheExitStatus) {
  auto r = sh("printf 'out\\n'; printf 'err' >&2; exit 3");
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err");
}

TEST(Process, DrainsLargeOutputOnBothStreamsWithoutDeadlock) {
  auto r = sh("head -c 3000000 /dev/zero; head -c 2000000 /dev/zero >&2; head -c 1000000 /dev/zero");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.size(), 4000000u);
  EXPECT_EQ(r.err.size(), 2000000u);
}

TEST(Process, CapsOutputButKeepsReading) {
  ProcessOptions options;
  options.output_cap = 1000;
  auto r = run_process({"/bin/sh", "-c", "head -c 500000 /dev/zero"}, options);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.size(), 1000u);
  EXPECT_TRUE(r.out_truncated);
}

TEST(Process, MissingProgramIsAStartError) {
  EXPECT_THROW(run_process({"/nonexistent/adb", "devices"}), ProcessStartError);
  EXPECT_THROW(run_process({"qox-no-such-program-anywhere"}), ProcessStartError);
  EXPECT_THROW(run_process({}), ProcessStartError);
}

TEST(Process, TimeOutKillsTheChildAndEverythingItStarted) {
  testing::TempDir dir;
  auto pid_file = dir.path() / "grandchild.pid";
  auto r = sh("printf partial; sleep 60 & echo $! > '" + pid_file.string() + "'; wait", 0.5);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_EQ(r.out, "partial");
  pid_t grandchild = 0;
  std::ifstream(pid_file) >> grandchild;
  ASSERT_GT(grandchild, 0);
  // The grandchild is killed with the group; it may take a moment to be reaped by init.
  EXPECT_TRUE(ends_within(grandchild, 100));
}

TEST(Process, ADaemonLeftBehindDoesNotHoldTheCallOpen) {
  // Like the adb server that the first adb call starts: it outlives the call and inherits the
  // child's standard streams. The call must end when the child does.
  auto started = std::chrono::steady_clock::now();
  auto r = sh("(sleep 20 &); echo started");
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "started\n");
  EXPECT_LT(took, std::chrono::seconds(15));
  std::system("pkill -f '^sleep 20$' >/dev/null 2>&1");
}

TEST(Process, StandardInputIsEmptyAndNoZombieIsLeft) {
  auto r = run_process({"cat"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  int status;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);  // nothing left to reap
}

TEST(Process, AChildEndsWithTheNodeThatStartedIt) {
  // The "node" is a fork of this test that runs a hung command (as a screencap that never returns)
  // and is then killed outright, as a user ending it or closing the window would.
  testing::TempDir dir;
  const auto pid_file = dir.path() / "child.pid";
  const pid_t node = ::fork();
  ASSERT_GE(node, 0);
  if (node == 0) {
    run_process({"/bin/sh", "-c",
                 "echo $$ > '" + pid_file.string() + ".tmp'; mv '" + pid_file.string() + ".tmp' '" +
                     pid_file.string() + "'; exec sleep 60"});
    ::_exit(0);
  }
  pid_t child = 0;
  for (int i = 0; i < 500 && child == 0; ++i) {
    std::ifstream(pid_file) >> child;
    if (child == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GT(child, 0);
  ::kill(node, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(node, &status, 0), node);
  // The orphan would be reparented and live on for a minute; it must be gone.
  EXPECT_TRUE(ends_within(child, 250));
}

TEST(Process, ProgramsAreFoundOnPathAndStartErrorsSayWhy) {
  EXPECT_EQ(run_process({"sh", "-c", "exit 4"}).exit_code, 4);
  testing::TempDir dir;
  const auto not_executable = dir.path() / "adb";
  std::ofstream(not_executable) << "#!/bin/sh\n";
  try {
    run_process({not_executable.string()});
    ADD_FAILURE() << "no exception";
  } catch (const ProcessStartError& e) {
    EXPECT_EQ(std::string(e.what()), not_executable.string() + ": Permission denied");
  }
  try {
    run_process({"qox-no-such-program-anywhere"});
    ADD_FAILURE() << "no exception";
  } catch (const ProcessStartError& e) {
    EXPECT_EQ(std::string(e.what()), "qox-no-such-program-anywhere: No such file or directory");
  }
}

TEST(Process, SignalEndsAreReportedAsNegativeSignalNumbers) {
  auto r = sh("kill -TERM $$");
  EXPECT_EQ(r.exit_code, -SIGTERM);
}

}  // namespace
}  // namespace qox::support
