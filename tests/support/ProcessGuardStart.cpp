// Starts the guard of ProcessGuard.h before main; linked into every test
// binary (and only there: the programs that tests start as daemons must not
// stop their own processes when they end). The guard is the program
// vantor_process_guard of the build tree (ProcessGuardWatch.cpp).
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

namespace testsupport {
namespace {

[[noreturn]] void RunGuardProgram(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  execv(program.c_str(), argv.data());
  fprintf(stderr, "the guard of this test binary did not start: %s: %s\n", program.c_str(), strerror(errno));
  _exit(127);
}

// Before main and the other static constructors, while the process runs
// one thread: the process started becomes the front, its fork the guard,
// and the guard's fork the binary, which waits until the guard's program
// runs as a subreaper before it goes on. The front and the guard run the
// guard's program: none shares the binary's memory, whose every write would
// otherwise copy a page (under an emulator, a fork's time again).
__attribute__((constructor(101))) void StartGuard() {
  const std::string program = InBuildTree("tests/support/vantor_process_guard");
  if (access(program.c_str(), X_OK) != 0) {
    fprintf(stderr, "no guard for the processes of this test binary: %s: %s\n", program.c_str(),
            strerror(errno));
    return;
  }
  int report[2], ready[2];
  if (pipe2(report, O_CLOEXEC) != 0) return;
  if (pipe2(ready, O_CLOEXEC) != 0) {
    close(report[0]);
    close(report[1]);
    return;
  }
  // A stop signal that comes before the front's program has set its
  // handlers waits for them.
  sigset_t stops, before;
  sigemptyset(&stops);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&stops, sig);
  sigprocmask(SIG_BLOCK, &stops, &before);
  const pid_t front = getpid();
  const pid_t guard = fork();
  if (guard == 0) {
    const pid_t binary = fork();
    if (binary == 0) {
      // The binary ends with the guard, should anything end the guard.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      close(report[0]);
      close(report[1]);
      close(ready[1]);
      char byte = 0;
      ssize_t got;
      while ((got = read(ready[0], &byte, 1)) < 0 && errno == EINTR) {
      }
      close(ready[0]);
      if (got != 1) _exit(127);
      sigprocmask(SIG_SETMASK, &before, nullptr);
      return;
    }
    if (binary < 0) _exit(127);
    // The program's copies of the two ends are not close-on-exec.
    RunGuardProgram(
        program, {"guard", std::to_string(front), std::to_string(binary),
                  std::to_string(fcntl(report[1], F_DUPFD, 3)), std::to_string(fcntl(ready[1], F_DUPFD, 3))});
  }
  close(report[1]);
  close(ready[0]);
  close(ready[1]);
  if (guard < 0) {
    fprintf(stderr, "no guard for the processes of this test binary: fork: %s\n", strerror(errno));
    close(report[0]);
    sigprocmask(SIG_SETMASK, &before, nullptr);
    return;
  }
  RunGuardProgram(program, {"front", std::to_string(guard), std::to_string(fcntl(report[0], F_DUPFD, 3))});
}

}  // namespace
}  // namespace testsupport
