// The guard of ProcessGuard.h at process level: process_guard_child, which
// links the guard as the test binaries do, leaves three processes behind in
// the three ways the guard finds them and ends (killed, or by itself); each
// process must have ended a few seconds later.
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

// Starts process_guard_child with OUT and the mode; its pid.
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
  const std::string out = dir.file("pids");
  const pid_t child = StartChild(out, sig == 0 ? "exit" : "wait");
  ASSERT_GT(child, 0);
  std::vector<pid_t> left;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!testsupport::FileExists(out) && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(testsupport::FileExists(out)) << "the child did not start its processes";
  std::istringstream pids(testsupport::ReadFile(out));
  pid_t pid;
  while (pids >> pid) left.push_back(pid);
  ASSERT_EQ(3u, left.size());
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
  const std::string out = dir.file("pids");
  std::vector<pid_t> all;
  for (int run = 0; run < 2; ++run) {
    const pid_t child = StartChild(out, "exit");
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "run " << run << ": " << status;
    std::istringstream pids(testsupport::ReadFile(out));
    pid_t pid;
    while (pids >> pid) all.push_back(pid);
  }
  const auto patience = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  for (pid_t started : all) {
    while (!Ended(started) && std::chrono::steady_clock::now() < patience)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(Ended(started)) << started << " still runs";
    if (!Ended(started)) kill(started, SIGKILL);
  }
}

}  // namespace
