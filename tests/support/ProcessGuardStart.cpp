// Starts the guard of ProcessGuard.h before main; linked into every test
// binary (and only there: the programs that tests start as daemons must not
// stop their own processes when they end). The guard is the program
// vantor_process_guard of the build tree (ProcessGuardWatch.cpp).
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "tests/support/ProcessGuard.h"
#include "tests/support/TestSupport.h"

namespace testsupport {
namespace {

// The front's child, the guard: not reaped before the front's end, so its
// number names it.
pid_t guard = -1;

void HandOn(int sig) { kill(guard, sig); }

void SetStops(sigset_t* stops) {
  sigemptyset(stops);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(stops, sig);
}

// Ends the front as the binary ended.
[[noreturn]] void EndAs(int status) {
  if (WIFEXITED(status)) _exit(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    // The binary has dumped its core already, where it was to.
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    signal(sig, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(sig);
    _exit(128 + sig);
  }
  _exit(1);
}

// The front: hands the stop signals on to the guard, waits for its report
// and ends as the binary did.
[[noreturn]] void RunFront(int report_fd) {
  struct sigaction hand_on {};
  hand_on.sa_handler = HandOn;
  hand_on.sa_flags = SA_RESTART;
  sigset_t stops;
  SetStops(&stops);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaction(sig, &hand_on, nullptr);
  sigprocmask(SIG_UNBLOCK, &stops, nullptr);
  GuardReport report{};
  size_t got = 0;
  while (got < sizeof(report)) {
    const ssize_t now = read(report_fd, reinterpret_cast<char*>(&report) + got, sizeof(report) - got);
    if (now < 0 && errno == EINTR) continue;
    if (now <= 0) break;
    got += static_cast<size_t>(now);
  }
  // From here on the guard may be reaped: no signal goes to its number.
  sigprocmask(SIG_BLOCK, &stops, nullptr);
  if (got != sizeof(report)) {
    int status = 0;
    waitpid(guard, &status, 0);
    fprintf(stderr, "the guard of this test binary ended without a report (status %d)\n", status);
    _exit(127);
  }
  if (report.left != 0)
    fprintf(stderr, "the guard of this test binary still ends %u processes that the binary left\n",
            static_cast<unsigned>(report.left));
  waitpid(guard, nullptr, report.left != 0 ? WNOHANG : 0);
  EndAs(report.status);
}

// Before main and the other static constructors, while the process runs
// one thread: the process started becomes the front, its fork the guard,
// and the guard's fork the binary, which waits until the guard's program
// runs as a subreaper before it goes on.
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
  sigset_t stops, before;
  SetStops(&stops);
  sigprocmask(SIG_BLOCK, &stops, &before);
  const pid_t front = getpid();
  guard = fork();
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
    const std::string args[] = {std::to_string(front), std::to_string(binary),
                                std::to_string(fcntl(report[1], F_DUPFD, 3)),
                                std::to_string(fcntl(ready[1], F_DUPFD, 3))};
    execl(program.c_str(), program.c_str(), args[0].c_str(), args[1].c_str(), args[2].c_str(),
          args[3].c_str(), static_cast<char*>(nullptr));
    fprintf(stderr, "the guard of this test binary did not start: %s: %s\n", program.c_str(),
            strerror(errno));
    _exit(127);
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
  RunFront(report[0]);
}

}  // namespace
}  // namespace testsupport
