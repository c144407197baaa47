// The guard of ProcessGuard.h at process level: process_guard_child, which
// links the guard as the test binaries do, leaves three processes behind in
// the three ways the guard finds them and ends (killed, or by itself); each
// process must have ended a few seconds later. In a private pid namespace,
// the numbers of what the child had and that ended go to other processes,
// which must be left alone; so must a process given the number of a step of
// the test command that ended (scripts/test.sh's step functions).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"

namespace {

bool Ended(pid_t pid) {
  std::string stat;
  if (!testsupport::FileExists("/proc/" + std::to_string(pid) + "/stat")) return true;
  stat = testsupport::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close_paren = stat.rfind(')');
  return stat.empty() || (close_paren != std::string::npos && close_paren + 2 < stat.size() &&
                          (stat[close_paren + 2] == 'Z' || stat[close_paren + 2] == 'X'));
}

// Starts process_guard_child with OUT and the mode; its pid (it writes to
// OUT.<pid>).
pid_t StartChild(const std::string& out, const char* mode) {
  const std::string program = testsupport::InBuildTree("tests/support/process_guard_child");
  const std::string launcher = testsupport::RunProgramScript();
  const pid_t child = fork();
  if (child == 0) {
    execl(launcher.c_str(), launcher.c_str(), program.c_str(), out.c_str(), mode,
          static_cast<char*>(nullptr));
    _exit(127);
  }
  return child;
}

// How the child ends: killed by this signal, or (0) by itself.
class ProcessGuard : public ::testing::TestWithParam<int> {};

TEST_P(ProcessGuard, ProcessesLeftBehindEndWithTheBinary) {
  testsupport::TempDir dir;
  const int sig = GetParam();
  const pid_t child = StartChild(dir.file("pids"), sig == 0 ? "exit" : "wait");
  ASSERT_GT(child, 0);
  const std::string out = dir.file("pids." + std::to_string(child));
  std::vector<pid_t> left;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!testsupport::FileExists(out) && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(testsupport::FileExists(out)) << "the child did not start its processes";
  std::istringstream pids(testsupport::ReadFile(out));
  pid_t pid;
  while (pids >> pid) left.push_back(pid);
  ASSERT_EQ(5u, left.size());
  left.resize(3);  // the two that had ended already are the namespace tests' concern
  for (pid_t started : left) EXPECT_FALSE(Ended(started)) << started << " ended before the child did";

  if (sig != 0) kill(child, sig);
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  if (sig != 0)
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
  else
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  const char* names[] = {"the program run in a session of its own", "the fork in a session of its own",
                         "the program in a registered group"};
  const auto patience = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  for (size_t i = 0; i < left.size(); ++i) {
    while (!Ended(left[i]) && std::chrono::steady_clock::now() < patience)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(Ended(left[i])) << names[i] << " still runs";
  }
  // Whatever still runs after a failure is this test's own.
  for (pid_t started : left)
    if (!Ended(started)) kill(started, SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(Ends, ProcessGuard, ::testing::Values(SIGTERM, SIGKILL, 0),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param == SIGTERM   ? std::string("BySigterm")
                                  : info.param == SIGKILL ? std::string("BySigkill")
                                                          : std::string("ByItself");
                         });

// The guard of a run that has ended leaves alone a new run of the same
// command line, which looks like a fork of the ended one.
TEST(ProcessGuardRuns, ARunOfTheSameCommandLineRightAfterIsLeftAlone) {
  testsupport::TempDir dir;
  std::vector<pid_t> all;
  for (int run = 0; run < 2; ++run) {
    const pid_t child = StartChild(dir.file("pids"), "exit");
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "run " << run << ": " << status;
    std::istringstream pids(testsupport::ReadFile(dir.file("pids." + std::to_string(child))));
    pid_t pid;
    for (int i = 0; i < 3 && pids >> pid; ++i) all.push_back(pid);
  }
  const auto patience = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  for (pid_t started : all) {
    while (!Ended(started) && std::chrono::steady_clock::now() < patience)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(Ended(started)) << started << " still runs";
    if (!Ended(started)) kill(started, SIGKILL);
  }
}

// Runs tests/support/reused-numbers.sh with `args` as the first process of
// a private pid namespace; what it printed, or "SKIP: " and why it cannot.
std::string InPrivatePidNamespace(const std::string& args, const testsupport::TempDir& dir) {
  if (geteuid() != 0) return "SKIP: a private pid namespace and its ns_last_pid need root";
  if (testsupport::RunCommand("unshare -p -f --mount-proc true >/dev/null 2>&1") != 0)
    return "SKIP: unshare -p -f --mount-proc is refused here";
  const std::string script = testsupport::SourceDir() + "/tests/support/reused-numbers.sh";
  const std::string result = dir.file("result");
  const int status = testsupport::RunCommand("unshare -p -f --mount-proc bash '" + script + "' " + args + " >'" +
                                             result + "' 2>'" + result + ".errors' </dev/null");
  return testsupport::ReadFile(result) + (status == 0 ? "" : "driver status " + std::to_string(status) + "\n");
}

// What the driver wrote to its standard error (the shell's notes of the
// jobs it ended, and any error), for a failure's message.
std::string DriverErrors(const testsupport::TempDir& dir) {
  return testsupport::FileExists(dir.file("result.errors")) ? testsupport::ReadFile(dir.file("result.errors")) : "";
}

// The guard signals through pidfds only. A registered group whose leader
// ended at once (a peer that never listened) and a fork that was reaped
// leave numbers that the child's guard must not signal when the child ends:
// the first goes to an unrelated `setsid sleep`, the second to a second run
// of the very same command line (environment, program and arguments), which
// runs through the first run's end and must then end by itself, as the first
// did. The three processes the first run left still end with it.
TEST(ProcessGuardNumbers, NumbersGivenAgainAreLeftAloneAndTwoRunsOfOneCommandLineBothPass) {
  testsupport::TempDir dir;
  const std::string child = testsupport::InBuildTree("tests/support/process_guard_child");
  const std::string said = InPrivatePidNamespace(
      "guard '" + testsupport::RunProgramScript() + "' '" + child + "' '" + dir.path() + "'", dir);
  if (said.rfind("SKIP: ", 0) == 0) GTEST_SKIP() << said.substr(6);
  EXPECT_EQ(
      "numbers given again\n"
      "first run: 0\n"
      "its processes ended\n"
      "the other process runs\n"
      "second run: 0\n",
      said)
      << DriverErrors(dir);
}

// The test command's steps (scripts/test.sh): the background builder has
// ended but the command has not waited for it yet when it is stopped. Its
// group's number must not reach another process meanwhile (a member of the
// group, its watcher, keeps it until the command has ended), and a process
// started with the next number when that one was due is left running. However
// the command is stopped, nothing of it runs a few seconds later.
class TestCommandStops : public ::testing::TestWithParam<const char*> {};

TEST_P(TestCommandStops, NothingOfItRunsAndAnotherProcessIsLeftAlone) {
  // Bash and the test command's text only: the same in every tree.
  if (sizeof(void*) == 4) GTEST_SKIP() << "the test command's steps are tried in the 64-bit tree";
  testsupport::TempDir dir;
  const std::string how = GetParam();
  const std::string said = InPrivatePidNamespace(
      "steps '" + testsupport::SourceDir() + "/scripts/test.sh' '" + dir.path() + "' " + how, dir);
  if (said.rfind("SKIP: ", 0) == 0) GTEST_SKIP() << said.substr(6);
  EXPECT_EQ(std::string("the ended step's group is kept\n") + "command: " + (how == "TERM" ? "143" : "137") +
                "\n"
                "nothing of the command runs\n"
                "the other process runs\n",
            said)
      << DriverErrors(dir);
}

INSTANTIATE_TEST_SUITE_P(By, TestCommandStops, ::testing::Values("TERM", "KILL", "KILLGROUP"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param) == "TERM"   ? std::string("Sigterm")
                                  : std::string(info.param) == "KILL" ? std::string("Sigkill")
                                                                      : std::string("SigkillToItsGroup");
                         });

}  // namespace
