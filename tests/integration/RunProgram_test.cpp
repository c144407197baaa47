// scripts/run-program, the one launcher of the project's programs, seen from
// outside: which program the kernel runs for what it started
// (/proc/<pid>/exe), with VANTOR_EMULATE_I386 unset, 0 and 1. A program of
// the i386 build runs directly where the host runs 32-bit programs, and under
// qemu-i386 where the host cannot or where the variable is 1; a 64-bit
// program always runs directly. Either way the program's arguments, input,
// output and exit status pass through. Its probe of the host
// (--host-runs-i386) answers the same whatever answer the caller's
// environment holds (VANTOR_HOST_RUNS_I386, which the test command exports).
// The words that tests start the project's programs with
// (testsupport::LaunchWords), which leave the launcher out where it would
// only run the program, run the same program the same way.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

namespace {

std::string Probe() { return testsupport::InBuildTree(RUN_PROGRAM_PROBE); }

// Whether the kernel runs the probe when it is started without the launcher
// (not where it refuses it: "Exec format error").
bool KernelRuns(const std::string& program) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    _exit(errno == ENOEXEC ? 126 : 127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 7;
}

struct Started {
  std::string exe;  // what /proc/<pid>/exe named once the probe ran
  std::string out;
  int status = -1;
};

// How the probe is started: through the launcher, or by the words of
// testsupport::LaunchWords with VANTOR_HOST_RUNS_I386 set to `hostRuns`
// (nullptr: unset).
struct Way {
  bool words;
  const char* hostRuns;
};
const Way kLauncher = {false, nullptr};

// Starts the probe `way` with the variable set to `emulate` (nullptr: unset)
// and `argument`; looks at the running process once the probe has said its
// first line, then ends its input.
Started StartProbe(const char* emulate, const char* argument = "an argument", Way way = kLauncher) {
  Started started;
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return started;
  const std::string launcher = testsupport::RunProgramScript();
  const std::string probe = Probe();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[1]);
    close(out[0]);
    if (emulate == nullptr)
      unsetenv("VANTOR_EMULATE_I386");
    else
      setenv("VANTOR_EMULATE_I386", emulate, 1);
    std::vector<std::string> words = {launcher, probe};
    if (way.words) {
      if (way.hostRuns == nullptr)
        unsetenv("VANTOR_HOST_RUNS_I386");
      else
        setenv("VANTOR_HOST_RUNS_I386", way.hostRuns, 1);
      words = testsupport::LaunchWords(probe);
    }
    words.push_back(argument);
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(&word[0]);
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  char buffer[256];
  ssize_t got;
  while (started.out.find('\n') == std::string::npos && (got = read(out[0], buffer, sizeof(buffer))) > 0)
    started.out.append(buffer, got);
  char exe[PATH_MAX];
  const ssize_t length = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof(exe) - 1);
  if (length > 0) started.exe.assign(exe, length);
  close(in[1]);
  while ((got = read(out[0], buffer, sizeof(buffer))) > 0) started.out.append(buffer, got);
  close(out[0]);
  waitpid(pid, &started.status, 0);
  return started;
}

TEST(RunProgram, RunsThisTreesProgramTheWayTheHostAndTheVariableChoose) {
  char resolved[PATH_MAX];
  ASSERT_NE(nullptr, realpath(Probe().c_str(), resolved)) << Probe();
  const std::string probe = resolved;
  const bool i386 = sizeof(void*) == 4;
  const bool direct_possible = KernelRuns(probe);
  if (!i386) {
    EXPECT_TRUE(direct_possible) << "the host refuses a program of its own kind";
  }
  const struct {
    const char* value;
    bool emulated;
  } cases[] = {
      {nullptr, i386 && !direct_possible},
      {"0", i386 && !direct_possible},
      {"1", i386},
  };
  // The launcher, and the words of LaunchWords with the host's answer as
  // the test command exports it and without one.
  const Way ways[] = {kLauncher, {true, direct_possible ? "yes" : "no"}, {true, nullptr}};
  for (const auto& c : cases) {
    for (const Way& way : ways) {
      SCOPED_TRACE(std::string("VANTOR_EMULATE_I386=") + (c.value ? c.value : "(unset)") +
                   (way.words ? std::string(", LaunchWords, VANTOR_HOST_RUNS_I386=") +
                                    (way.hostRuns ? way.hostRuns : "(unset)")
                              : std::string(", the launcher")));
      const Started started = StartProbe(c.value, "an argument", way);
      if (c.emulated) {
        EXPECT_EQ("qemu-i386", started.exe.substr(started.exe.rfind('/') + 1)) << started.exe;
      } else {
        EXPECT_EQ(probe, started.exe);
      }
      EXPECT_EQ("started an argument\nended\n", started.out);
      EXPECT_TRUE(WIFEXITED(started.status) && WEXITSTATUS(started.status) == 7) << started.status;
    }
  }
}

// An emulated 32-bit program gets the 3 GiB of addresses that a 32-bit
// kernel gives, the kind of kernel that the emulator says it is: the i386
// AddressSanitizer runtime counts on that there, and failed on a mapping
// that the emulator placed above (once the lower addresses were taken).
TEST(RunProgram, AnEmulatedProgramHasTheAddressesOfA32BitKernel) {
  if (sizeof(void*) != 4) GTEST_SKIP() << "the probe of this tree is not a 32-bit program";
  const Started started = StartProbe("1", "--highest-address");
  EXPECT_EQ("qemu-i386", started.exe.substr(started.exe.rfind('/') + 1)) << started.exe;
  unsigned long long highest = 0;
  ASSERT_EQ(1, sscanf(started.out.c_str(), "highest %llx", &highest)) << started.out;
  // Most of the 3 GiB was given, none above it.
  EXPECT_GT(highest, 0x80000000ull);
  EXPECT_LE(highest, 0xc0000000ull);
  EXPECT_TRUE(WIFEXITED(started.status) && WEXITSTATUS(started.status) == 7) << started.status;
}

// The status of `run-program --host-runs-i386` with VANTOR_HOST_RUNS_I386
// set to `answer` (nullptr: unset).
int HostProbeStatus(const char* answer) {
  const std::string launcher = testsupport::RunProgramScript();
  const pid_t pid = fork();
  if (pid == 0) {
    if (answer == nullptr)
      unsetenv("VANTOR_HOST_RUNS_I386");
    else
      setenv("VANTOR_HOST_RUNS_I386", answer, 1);
    execl(launcher.c_str(), launcher.c_str(), "--host-runs-i386", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(RunProgram, TheHostProbeAnswersTheSameWhateverTheEnvironmentSays) {
  const int probed = HostProbeStatus(nullptr);
  ASSERT_TRUE(probed == 0 || probed == 1) << probed;
  // A 32-bit program of this tree tells what the host does with one.
  if (sizeof(void*) == 4) {
    EXPECT_EQ(KernelRuns(Probe()) ? 0 : 1, probed);
  }
  for (const char* answer : {"yes", "no"}) {
    EXPECT_EQ(probed, HostProbeStatus(answer)) << "VANTOR_HOST_RUNS_I386=" << answer;
  }
}

}  // namespace
