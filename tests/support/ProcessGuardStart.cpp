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

#include "tests/support/TestSupport.h"

namespace testsupport {
namespace {

// Whether the kernel has made the caller a child subreaper: an emulator
// that does not pass the request on refuses it (or, were it to say yes
// without passing it on, would not say that it is one).
bool BecameSubreaper() {
  int is = 0;
  return prctl(PR_SET_CHILD_SUBREAPER, 1) == 0 && prctl(PR_GET_CHILD_SUBREAPER, &is) == 0 && is == 1;
}

// A number in decimal, in `out` (room for any pid_t), without the heap.
void Decimal(long number, char* out) {
  char digits[24];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + number % 10);
    number /= 10;
  } while (number > 0);
  while (count > 0) *out++ = digits[--count];
  *out = '\0';
}

void SayNotStarted(const char* what) {
  const char* parts[] = {"the guard of this test binary did not start: ", what, "\n"};
  for (const char* part : parts)
    if (write(2, part, strlen(part)) < 0) return;
}

// Before main and the other static constructors, while the process runs
// one thread: the process started becomes the front, its child the guard,
// and the guard's fork the binary. The front and the guard are child
// subreapers before the binary is made, or, where the kernel does not take
// the request from this program (an emulator of it), once the guard's
// program runs, for which the binary then waits. The guard is a vfork: only
// the binary copies this process's memory map, and the guard runs nothing of
// this program but that fork and its own program's exec; the front then
// runs the guard's program too. None shares the binary's memory, whose every
// write would otherwise copy a page (under an emulator, a fork's time again).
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
  // Should the guard end before it has reported, its children (the binary
  // and what it left) become the front's.
  const bool front_reaps = BecameSubreaper();
  // What the guard uses, made before it: it shares this memory, and the
  // front's copy of the heap must stay whole.
  const std::string front_arg = std::to_string(getpid());
  const std::string report_arg = std::to_string(report[1]);
  const std::string ready_arg = std::to_string(ready[1]);
  char binary_arg[24] = "";
  const char* guard_argv[] = {program.c_str(),   "guard", front_arg.c_str(), binary_arg, report_arg.c_str(),
                              ready_arg.c_str(), nullptr};
  const pid_t guard = vfork();
  if (guard == 0) {
    const bool guard_reaps = BecameSubreaper();
    const pid_t guard_self = getpid();
    const pid_t binary = fork();
    if (binary == 0) {
      // The binary ends with the guard, should anything end the guard.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != guard_self) _exit(127);
      close(report[0]);
      close(report[1]);
      close(ready[1]);
      // A byte from each program that has had to make itself a subreaper.
      int waits = (front_reaps ? 0 : 1) + (guard_reaps ? 0 : 1);
      char byte = 0;
      while (waits > 0) {
        const ssize_t got = read(ready[0], &byte, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got != 1) _exit(127);
        --waits;
      }
      close(ready[0]);
      sigprocmask(SIG_SETMASK, &before, nullptr);
      return;
    }
    if (binary < 0) _exit(127);
    // Out of the group of the front and the binary.
    setpgid(0, 0);
    Decimal(binary, binary_arg);
    if (guard_reaps) guard_argv[5] = "-";
    // The program's ends of the pipes are not close-on-exec.
    fcntl(report[1], F_SETFD, 0);
    if (!guard_reaps) fcntl(ready[1], F_SETFD, 0);
    execv(program.c_str(), const_cast<char* const*>(guard_argv));
    SayNotStarted(strerror(errno));
    _exit(127);
  }
  close(report[1]);
  close(ready[0]);
  if (guard < 0) {
    fprintf(stderr, "no guard for the processes of this test binary: vfork: %s\n", strerror(errno));
    // Unguarded, the binary does not collect what others left.
    if (front_reaps) prctl(PR_SET_CHILD_SUBREAPER, 0);
    close(report[0]);
    close(ready[1]);
    sigprocmask(SIG_SETMASK, &before, nullptr);
    return;
  }
  fcntl(report[0], F_SETFD, 0);
  if (front_reaps)
    close(ready[1]);
  else
    fcntl(ready[1], F_SETFD, 0);
  const std::string guard_arg = std::to_string(guard);
  const std::string front_report_arg = std::to_string(report[0]);
  const std::string front_ready_arg = front_reaps ? "-" : std::to_string(ready[1]);
  const char* front_argv[] = {program.c_str(),         "front", guard_arg.c_str(), front_report_arg.c_str(),
                              front_ready_arg.c_str(), nullptr};
  execv(program.c_str(), const_cast<char* const*>(front_argv));
  fprintf(stderr, "the guard of this test binary did not start: %s: %s\n", program.c_str(), strerror(errno));
  _exit(127);
}

}  // namespace
}  // namespace testsupport
