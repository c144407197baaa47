// Starts the guard of ProcessGuard.h before main; linked into every test
// binary (and only there: the programs that tests start as daemons must not
// stop their own processes when they end). The guard is the program
// vantor_process_guard of the build tree (ProcessGuardWatch.cpp).
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/ProcessGuardChannel.h"
#include "tests/support/TestSupport.h"

namespace testsupport {
namespace {

// Before main, while the binary runs one thread: marks the environment
// and runs the guard, which takes a pidfd of the binary, forks and ends at
// once (so that the guard is not the binary's child; the binary waits only
// for that). The guard keeps the other end of a socket on which the binary
// and its forks send it pidfds (ProcessGuardChannel.h).
struct GuardStart {
  GuardStart() {
    const pid_t owner = getpid();
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    char name[96];
    snprintf(name, sizeof(name), "VANTOR_TEST_GUARD_%ld_%ld%09ld", static_cast<long>(owner),
             static_cast<long>(now.tv_sec), static_cast<long>(now.tv_nsec));
    if (setenv(name, "1", 1) != 0) return;
    const std::string mark = std::string(name) + "=1";
    const std::string program = InBuildTree("tests/support/vantor_process_guard");
    const std::string owner_text = std::to_string(owner);
    int sides[2] = {-1, -1};
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sides) != 0) sides[0] = sides[1] = -1;
    const pid_t starter = fork();
    if (starter == 0) {
      // The guard's end is close-on-exec; its copy is not.
      const int passed = sides[1] >= 0 ? fcntl(sides[1], F_DUPFD, 3) : -1;
      char fd_text[16];
      snprintf(fd_text, sizeof(fd_text), "%d", passed);
      execl(program.c_str(), program.c_str(), owner_text.c_str(), mark.c_str(), fd_text,
            static_cast<char*>(nullptr));
      _exit(127);
    }
    bool started = false;
    if (starter > 0) {
      int status = 0;
      while (waitpid(starter, &status, 0) < 0 && errno == EINTR) {
      }
      started = WIFEXITED(status) && WEXITSTATUS(status) == 0;
      if (!started)
        fprintf(stderr, "no guard for the processes of this test binary: %s did not start\n",
                program.c_str());
    }
    if (sides[1] >= 0) close(sides[1]);
    if (!started || sides[0] < 0) {
      if (sides[0] >= 0) close(sides[0]);
      return;
    }
    SetGuardChannel(sides[0]);
    // From now on every fork sends the guard a pidfd of itself, before it
    // runs anything else; async-signal-safe, as a fork of a process that
    // runs threads must be.
    pthread_atfork(nullptr, nullptr, [] { TellGuard(GuardMessage::kFork, getpid()); });
  }
};

const GuardStart guard_start;

}  // namespace
}  // namespace testsupport
