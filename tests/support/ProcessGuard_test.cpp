// The guard of ProcessGuard.h at process level: process_guard_child, which
// links the guard as the test binaries do, leaves processes behind (and,
// in one mode, forks without end) and ends: by itself, or by a signal to
// the process that was started, to the binary's own process (its pid in
// the name of the file it writes) or to the group of both. Everything it
// left must have ended when the started process has ended, or a few
// seconds after a SIGKILL to it.
// In a private pid namespace, the numbers of what the child had and that
// ended go to other processes, which must be left alone; so must a process
// given the number of a step of the test command that ended
// (scripts/test.sh's step functions). The test command's check of each
// ctest run's summary, against a stand-in ctest.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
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

// A run of process_guard_child in DIR. Every process it starts inherits the
// write end of a pipe, but for the daemon, which closes its descriptors and
// holds a lock instead: all have ended once the pipe's read end sees its
// end and the lock is free.
// The run may start through another program (`before`, its arguments
// before the launcher's), and its standard error may go to a file.
struct ChildRun {
  pid_t started = -1;  // what the caller started and waits for
  int ends = -1;       // the pipe's read end

  ChildRun(const std::string& dir, const char* mode, const std::vector<std::string>& before = {},
           const std::string& errors = "") {
    int sides[2];
    if (pipe2(sides, O_CLOEXEC) != 0) return;
    std::vector<std::string> args = before;
    args.push_back(testsupport::RunProgramScript());
    args.push_back(testsupport::InBuildTree("tests/support/process_guard_child"));
    args.push_back(dir);
    args.push_back(mode);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    started = fork();
    if (started == 0) {
      // A group of its own, which a test may signal.
      setpgid(0, 0);
      fcntl(sides[1], F_SETFD, 0);
      if (!errors.empty()) {
        const int fd = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || dup2(fd, 2) != 2) _exit(126);
      }
      execvp(argv[0], argv.data());
      _exit(127);
    }
    close(sides[1]);
    ends = sides[0];
  }
  ~ChildRun() {
    if (ends >= 0) close(ends);
  }

  // Whether everything that holds the pipe has ended, waiting up to
  // `seconds` for it.
  bool PipeEnded(int seconds) const {
    pollfd end{ends, POLLIN, 0};
    char byte;
    return poll(&end, 1, seconds * 1000) == 1 && read(ends, &byte, 1) == 0;
  }
};

// The binary's own process (the pid in the name of the file it wrote), once
// it has written it; -1 after 60 s.
pid_t BinaryIn(const std::string& dir, pid_t other_than = -1) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  do {
    if (DIR* listing = opendir(dir.c_str())) {
      pid_t found = -1;
      while (const dirent* entry = readdir(listing)) {
        const std::string name = entry->d_name;
        if (name.rfind("pids.", 0) != 0 || name.find_first_not_of("0123456789", 5) != std::string::npos)
          continue;
        const pid_t pid = static_cast<pid_t>(atol(name.c_str() + 5));
        if (pid != other_than) found = pid;
      }
      closedir(listing);
      if (found > 0) return found;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < limit);
  return -1;
}

// Whether nothing holds the daemon's lock (it has ended), waiting up to
// `seconds` for it.
bool LockFree(const std::string& path, int seconds) {
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  bool free;
  while (!(free = flock(fd, LOCK_EX | LOCK_NB) == 0) && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  close(fd);
  return free;
}

// The parent of `pid`; -1 if it has ended.
pid_t ParentOf(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const std::string stat = testsupport::FileExists(path) ? testsupport::ReadFile(path) : "";
  const size_t close_paren = stat.rfind(')');
  char state;
  long parent = -1;
  if (close_paren == std::string::npos ||
      sscanf(stat.c_str() + close_paren + 1, " %c %ld", &state, &parent) != 2)
    return -1;
  return static_cast<pid_t>(parent);
}

// Where the signal goes: the process started, the binary's own process, the
// group of both (the process started leads it), or the guard between them
// (the binary's parent, which the binary itself could signal).
enum Target { kStarted, kBinary, kGroup, kGuard };

struct Ending {
  const char* name;
  const char* mode;  // process_guard_child's
  int sig;           // 0: it ends by itself
  Target target;
  int rounds;  // runs (VANTOR_GUARD_KILL_ROUNDS for the forking ones)
};

void PrintTo(const Ending& how, std::ostream* out) { *out << how.name; }

class ProcessGuard : public ::testing::TestWithParam<Ending> {};

TEST_P(ProcessGuard, ProcessesLeftBehindEndWithTheBinary) {
  const Ending& how = GetParam();
  int rounds = how.rounds;
  if (rounds > 1 && getenv("VANTOR_GUARD_KILL_ROUNDS") != nullptr)
    rounds = atoi(getenv("VANTOR_GUARD_KILL_ROUNDS"));
  int left = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    testsupport::TempDir dir;
    ChildRun run(dir.path(), how.mode);
    ASSERT_GT(run.started, 0);
    const pid_t binary = BinaryIn(dir.path());
    ASSERT_GT(binary, 0) << "the child did not start its processes";
    const std::string out = dir.file("pids." + std::to_string(binary));
    std::istringstream numbers(testsupport::ReadFile(out));
    std::vector<pid_t> pids;
    pid_t pid;
    while (numbers >> pid) pids.push_back(pid);
    ASSERT_EQ(5u, pids.size());
    pids.resize(3);  // the two that had ended already are the namespace tests' concern
    if (how.sig != 0) {
      for (pid_t one : pids) EXPECT_FALSE(Ended(one)) << one << " ended before the child did";
    }
    if (std::string(how.mode) == "forks") {
      for (int i = 0; i < 3000 && !testsupport::FileExists(out + ".forking"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ASSERT_TRUE(testsupport::FileExists(out + ".forking"));
    }

    if (how.target == kGuard) {
      const pid_t guard = ParentOf(binary);
      ASSERT_GT(guard, 1);
      ASSERT_EQ(run.started, ParentOf(guard)) << "the binary's parent is not the started process's child";
      kill(guard, how.sig);
    } else if (how.sig != 0) {
      kill(how.target == kBinary ? binary : how.target == kGroup ? -run.started : run.started, how.sig);
    }
    int status = 0;
    ASSERT_EQ(run.started, waitpid(run.started, &status, 0));
    if (how.target == kGuard)  // the binary ended with its guard: a failed run
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 127) << status;
    else if (how.sig != 0)
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == how.sig) << status;
    else
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    // Only a SIGKILL to the started process (alone or with its group) leaves
    // the rest to end after it; in every other way its end comes after
    // theirs (after the guard's end, the started process ends them).
    const int patience = how.sig == SIGKILL && (how.target == kStarted || how.target == kGroup) ? 5 : 0;
    const bool pipe_ended = run.PipeEnded(patience);
    const bool daemon_ended = LockFree(out + ".daemon", patience);
    EXPECT_TRUE(daemon_ended) << "the daemon (a fork of a fork that closed its descriptors) still runs";
    EXPECT_TRUE(pipe_ended) << "a process that the binary started still runs";
    if (!pipe_ended || !daemon_ended) ++left;
    const char* names[] = {"the program run in a session of its own", "the fork in a session of its own",
                           "the program in a group of its own"};
    for (size_t i = 0; i < pids.size() && !pipe_ended; ++i) {
      EXPECT_TRUE(Ended(pids[i])) << names[i] << " still runs";
      // Whatever still runs after a failure is this test's own.
      if (!Ended(pids[i])) kill(pids[i], SIGKILL);
    }
  }
  if (rounds > 1) printf("left behind in %d of %d rounds\n", left, rounds);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, ProcessGuard,
    ::testing::Values(Ending{"ByItself", "exit", 0, kStarted, 1},
                      Ending{"BySigterm", "wait", SIGTERM, kStarted, 1},
                      Ending{"BySigtermToItsGroup", "wait", SIGTERM, kGroup, 1},
                      Ending{"BySigkill", "wait", SIGKILL, kStarted, 1},
                      Ending{"BySigkillToItsOwnProcess", "wait", SIGKILL, kBinary, 1},
                      Ending{"BySigkillToItsGroup", "wait", SIGKILL, kGroup, 1},
                      Ending{"BySigkillToItsGuard", "wait", SIGKILL, kGuard, 1},
                      Ending{"ForkingBySigkill", "forks", SIGKILL, kStarted, 3},
                      Ending{"ForkingBySigkillToItsOwnProcess", "forks", SIGKILL, kBinary, 2},
                      Ending{"ForkingBySigkillToItsGuard", "forks", SIGKILL, kGuard, 2}),
    [](const ::testing::TestParamInfo<Ending>& info) { return std::string(info.param.name); });

// A run that has ended leaves alone a new run of the same command line,
// which starts while the first one's processes are being ended.
TEST(ProcessGuardRuns, ARunOfTheSameCommandLineRightAfterIsLeftAlone) {
  testsupport::TempDir dir;
  pid_t first = -1;
  for (int run_number = 0; run_number < 2; ++run_number) {
    ChildRun run(dir.path(), "exit");
    ASSERT_GT(run.started, 0);
    const pid_t binary = BinaryIn(dir.path(), first);
    ASSERT_GT(binary, 0);
    int status = 0;
    ASSERT_EQ(run.started, waitpid(run.started, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "run " << run_number << ": " << status;
    EXPECT_TRUE(run.PipeEnded(0)) << "run " << run_number;
    first = binary;
  }
}

// Why a private pid namespace cannot be made here; empty if it can.
std::string NoPrivatePidNamespace() {
  if (geteuid() != 0) return "a private pid namespace and its ns_last_pid need root";
  if (testsupport::RunCommand("unshare -p -f --mount-proc true >/dev/null 2>&1") != 0)
    return "unshare -p -f --mount-proc is refused here";
  return "";
}

// A test binary started as the first process of a pid namespace (a
// container's entry program) runs under its guard: it ends by itself with
// its status, and a SIGTERM to the first process, which that process only
// gets by handling it, reaches the binary (the first process of a namespace
// cannot end by a signal of its own: it exits with 128 and the signal).
struct FirstProcessEnding {
  const char* name;
  const char* mode;  // process_guard_child's
  int sig;           // 0: it ends by itself
  int exit_status;   // the first process's, which unshare ends with
};

void PrintTo(const FirstProcessEnding& how, std::ostream* out) { *out << how.name; }

class FirstProcessOfAPidNamespace : public ::testing::TestWithParam<FirstProcessEnding> {};

TEST_P(FirstProcessOfAPidNamespace, RunsGuarded) {
  // The guard's program is the host's in every tree.
  if (sizeof(void*) == 4) GTEST_SKIP() << "the first process of a pid namespace is tried in the 64-bit tree";
  const std::string why_not = NoPrivatePidNamespace();
  if (!why_not.empty()) GTEST_SKIP() << why_not;
  const FirstProcessEnding& how = GetParam();
  testsupport::TempDir dir;
  const std::string errors = dir.file("errors");
  ChildRun run(dir.path(), how.mode, {"unshare", "-p", "-f", "--mount-proc"}, errors);
  ASSERT_GT(run.started, 0);
  const pid_t binary = BinaryIn(dir.path());
  ASSERT_GT(binary, 0) << "the child did not start its processes: " << testsupport::ReadFile(errors);
  if (how.sig != 0) {
    // The first process of the namespace: unshare's child.
    const std::string self = std::to_string(run.started);
    const pid_t first = static_cast<pid_t>(
        atol(testsupport::ReadFile("/proc/" + self + "/task/" + self + "/children").c_str()));
    ASSERT_GT(first, 0);
    kill(first, how.sig);
  }
  int status = 0;
  ASSERT_EQ(run.started, waitpid(run.started, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == how.exit_status)
      << status << ": " << testsupport::ReadFile(errors);
  EXPECT_TRUE(run.PipeEnded(0)) << "a process that the binary started still runs";
}

INSTANTIATE_TEST_SUITE_P(Ends, FirstProcessOfAPidNamespace,
                         ::testing::Values(FirstProcessEnding{"ByItself", "exit", 0, 0},
                                           FirstProcessEnding{"BySigterm", "wait", SIGTERM, 128 + SIGTERM}),
                         [](const ::testing::TestParamInfo<FirstProcessEnding>& info) {
                           return std::string(info.param.name);
                         });

// Whether the host writes a core where the cores' name puts it, `dir` for
// a relative name: a shell's SIGABRT there, with the core limit raised to
// the hard one. Empty if so, else why not.
std::string NoCoreIn(const std::string& dir) {
  const std::string pattern = testsupport::ReadFile("/proc/sys/kernel/core_pattern");
  // A test leaves no core in the host's own places.
  if (pattern.empty() || pattern[0] == '|' || pattern[0] == '/')
    return "cores go to " + pattern.substr(0, pattern.find('\n'));
  const pid_t shell = fork();
  if (shell == 0) {
    rlimit core{};
    getrlimit(RLIMIT_CORE, &core);
    core.rlim_cur = core.rlim_max;
    setrlimit(RLIMIT_CORE, &core);
    if (chdir(dir.c_str()) == 0) execl("/bin/sh", "sh", "-c", "kill -ABRT $$", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  if (shell < 0 || waitpid(shell, &status, 0) != shell) return "no shell to try it";
  return WIFSIGNALED(status) && WCOREDUMP(status) ? "" : "this host writes no core here";
}

// A binary that dumps core: the process started ends by the same signal
// (the core flag of a wait status is had only by writing a core of one's
// own) and says on stderr that the binary dumped core, and its number. What
// the binary left has ended.
TEST(ProcessGuardCore, ACoreOfTheBinaryIsSaid) {
  if (sizeof(void*) == 4)
    GTEST_SKIP() << "an emulated binary's status has no core flag; the core is tried in the 64-bit tree";
  testsupport::TempDir dir;
  const std::string why_not = NoCoreIn(dir.path());
  if (!why_not.empty()) GTEST_SKIP() << why_not;
  const std::string errors = dir.file("errors");
  ChildRun run(dir.path(), "core", {}, errors);
  ASSERT_GT(run.started, 0);
  int status = 0;
  ASSERT_EQ(run.started, waitpid(run.started, &status, 0));
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status;
  const pid_t binary = BinaryIn(dir.path());
  EXPECT_NE(std::string::npos,
            testsupport::ReadFile(errors).find("the test binary (process " + std::to_string(binary) +
                                               ") ended by signal 6 and dumped core\n"))
      << testsupport::ReadFile(errors);
  EXPECT_TRUE(run.PipeEnded(0)) << "a process that the binary started still runs";
}

// Runs tests/support/reused-numbers.sh with `args` as the first process of
// a private pid namespace, with a /proc of its own or the host's; what it
// printed, or "SKIP: " and why it cannot.
std::string InPrivatePidNamespace(const std::string& args, const testsupport::TempDir& dir,
                                  bool own_proc = true) {
  const std::string why_not = NoPrivatePidNamespace();
  if (!why_not.empty()) return "SKIP: " + why_not;
  const std::string script = testsupport::SourceDir() + "/tests/support/reused-numbers.sh";
  const std::string result = dir.file("result");
  const int status = testsupport::RunCommand(
      std::string("unshare -p -f ") + (own_proc ? "--mount-proc " : "") + "bash '" + script + "' " + args +
      " >'" + result + "' 2>'" + result + ".errors' </dev/null");
  return testsupport::ReadFile(result) +
         (status == 0 ? "" : "driver status " + std::to_string(status) + "\n");
}

// What the driver wrote to its standard error (the shell's notes of the
// jobs it ended, and any error), for a failure's message.
std::string DriverErrors(const testsupport::TempDir& dir) {
  return testsupport::FileExists(dir.file("result.errors")) ? testsupport::ReadFile(dir.file("result.errors"))
                                                            : "";
}

// The guard signals only its own children that it has not reaped. A group
// whose leader ended at once (a peer that never listened) and a fork that
// was reaped leave numbers that the child's guard must not signal when the
// child ends: the first goes to an unrelated `setsid sleep`, the second to a
// second run of the very same command line (environment, program and
// arguments), which runs through the first run's end and must then end by
// itself, as the first did. The processes the first run left have ended
// with it.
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

// A pid namespace without a /proc of its own (`unshare --pid --fork`
// without --mount-proc, as some containers run: /proc is the host's, where
// the guard has another number and another process has its number): what
// the binary left has ended when its run has, and the guard said nothing
// of processes left.
TEST(ProcessGuardProc, WhatTheBinaryLeftEndsWithItWhereProcIsTheHosts) {
  testsupport::TempDir dir;
  const std::string child = testsupport::InBuildTree("tests/support/process_guard_child");
  const std::string said = InPrivatePidNamespace(
      "shared_proc '" + testsupport::RunProgramScript() + "' '" + child + "' '" + dir.path() + "'", dir,
      false);
  if (said.rfind("SKIP: ", 0) == 0) GTEST_SKIP() << said.substr(6);
  EXPECT_EQ(
      "run: 0\n"
      "its processes ended\n",
      said)
      << DriverErrors(dir);
}

// A /proc that does not show the guard at all (here a procfs of another pid
// namespace mounted over it): the guard says so, finds what the binary left
// without it, and has ended it when the run ends (by a SIGTERM: the
// sanitizers' leak check at a normal end needs /proc).
TEST(ProcessGuardProc, WhatTheBinaryLeftEndsWithItWhereProcDoesNotShowTheGuard) {
  if (geteuid() != 0) GTEST_SKIP() << "a mount namespace and a procfs mount need root";
  // In a mount namespace of its own, the procfs of a pid namespace that
  // has ended over /proc.
  const std::string hide = "unshare -p -f mount -t proc proc /proc && exec \"$@\"";
  if (testsupport::RunCommand("unshare -m --propagation private sh -c '" + hide +
                              "' sh test ! -e /proc/self >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "a procfs of another pid namespace cannot be mounted over /proc here";
  testsupport::TempDir dir;
  const std::string errors = dir.file("errors");
  ChildRun run(dir.path(), "wait", {"unshare", "-m", "--propagation", "private", "sh", "-c", hide, "sh"},
               errors);
  ASSERT_GT(run.started, 0);
  const pid_t binary = BinaryIn(dir.path());
  ASSERT_GT(binary, 0) << testsupport::ReadFile(errors);
  kill(run.started, SIGTERM);
  int status = 0;
  ASSERT_EQ(run.started, waitpid(run.started, &status, 0));
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM)
      << status << ": " << testsupport::ReadFile(errors);
  const bool pipe_ended = run.PipeEnded(0);
  EXPECT_TRUE(pipe_ended) << "a process that the binary started still runs";
  EXPECT_TRUE(LockFree(dir.file("pids." + std::to_string(binary) + ".daemon"), 0))
      << "the daemon (a fork of a fork that closed its descriptors) still runs";
  EXPECT_NE(std::string::npos, testsupport::ReadFile(errors).find("/proc does not show this process"))
      << testsupport::ReadFile(errors);
  EXPECT_EQ(std::string::npos, testsupport::ReadFile(errors).find("processes that the binary left"))
      << testsupport::ReadFile(errors);
  // Whatever still runs after a failure is this test's own (the first three
  // numbers; the other two had ended before).
  std::istringstream numbers(testsupport::ReadFile(dir.file("pids." + std::to_string(binary))));
  pid_t pid;
  for (int i = 0; i < 3 && !pipe_ended && numbers >> pid; ++i)
    if (!Ended(pid)) kill(pid, SIGKILL);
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


// The test command's run of a tree's tests (scripts/test.sh's run_tests)
// against a stand-in ctest that ends as its case says, on its first run and
// on the rerun of the failed tests: a run that ends without its summary
// ("N% tests passed, ..."), as a ctest that a test's signal to its process
// group ended, is named with the signal and fails the tree, without a
// rerun; one that ends with its summary says nothing more.
TEST(TestCommandSummary, ARunWithoutItsSummaryIsNamedWithTheSignalThatEndedIt) {
  if (sizeof(void*) == 4) GTEST_SKIP() << "the test command's text is tried in the 64-bit tree";
  struct Case {
    const char* what;
    const char* first;  // pass, fail (one test failed), TERM or KILL (the signal that ends it), error
    const char* rerun;
    const char* said;  // the lines of the run that name an end, then its status
  };
  const Case cases[] = {
      {"all passed", "pass", "-", "status: 0\n"},
      {"ended by a SIGTERM", "TERM", "-", "native: ctest ended by SIGTERM before its summary\nstatus: 1\n"},
      {"ended by a SIGKILL", "KILL", "-", "native: ctest ended by SIGKILL before its summary\nstatus: 1\n"},
      {"ended by an error of its own", "error", "-",
       "native: ctest ended with status 1 before its summary\nstatus: 1\n"},
      {"passed on the rerun", "fail", "pass", "PASSED ONLY ON RERUN: Second (native)\nstatus: 0\n"},
      {"rerun ended by a SIGTERM", "fail", "TERM",
       "native: ctest ended by SIGTERM before its summary\nstatus: 1\n"},
  };
  testsupport::TempDir dir;
  ASSERT_EQ(0, mkdir(dir.file("bin").c_str(), 0755));
  ASSERT_EQ(0, mkdir(dir.file("tree").c_str(), 0755));
  testsupport::WriteFile(
      dir.file("bin/ctest"),
      "#!/bin/bash\n"
      "case \" $* \" in *\" --rerun-failed \"*) end=$RERUN ;; *) end=$FIRST ;; esac\n"
      "echo \"Test project $PWD\"\n"
      "echo '    Start 1: First'\n"
      "case $end in\n"
      "  pass) echo '100% tests passed, 0 tests failed out of 2'; exit 0 ;;\n"
      "  fail) mkdir -p Testing/Temporary && echo 2:Second > Testing/Temporary/LastTestsFailed.log\n"
      "        echo '50% tests passed, 1 tests failed out of 2'; exit 8 ;;\n"
      "  TERM|KILL) kill -$end $$ ;;\n"
      "esac\n"
      "exit 1\n");
  ASSERT_EQ(0, chmod(dir.file("bin/ctest").c_str(), 0755));
  testsupport::WriteFile(dir.file("command.sh"),
                         "set -uo pipefail\n"
                         "eval \"$(sed -n '/^# >>> steps/,/^# <<< steps/p;/^# >>> tests/,/^# <<< tests/p' '" +
                             testsupport::SourceDir() +
                             "/scripts/test.sh')\"\n"
                             "jobs=1\n"
                             "rerun_passed=()\n"
                             "run_tests native tree > run.out 2>&1\n"
                             "status=$?\n"
                             "grep -E 'ctest ended|PASSED ONLY' run.out\n"
                             "echo \"status: $status\"\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::RunCommand("rm -rf '" + dir.file("tree/Testing") + "'");
    const int status = testsupport::RunCommand("cd '" + dir.path() + "' && PATH='" + dir.file("bin") +
                                               "':\"$PATH\" FIRST=" + c.first + " RERUN=" + c.rerun +
                                               " bash command.sh > said 2>&1 < /dev/null");
    EXPECT_EQ(0, status);
    EXPECT_EQ(c.said, testsupport::ReadFile(dir.file("said"))) << testsupport::ReadFile(dir.file("run.out"));
  }
}

}  // namespace
