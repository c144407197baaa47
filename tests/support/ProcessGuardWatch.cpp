// The program of the front and the guard of ProcessGuard.h, which a test
// binary's start (ProcessGuardStart.cpp) runs before main:
//   vantor_process_guard guard FRONT BINARY REPORT_FD READY_FD
//     in the parent of the binary (BINARY) and the child of the process
//     started (FRONT): becomes a child subreaper, says so on READY_FD, waits
//     for the binary's end, ends every child it has then and tells FRONT on
//     REPORT_FD how the binary ended (a GuardReport);
//   vantor_process_guard front GUARD REPORT_FD
//     in the process started: hands the stop signals on to GUARD, its
//     child, and ends as the report says the binary did.
//
// It is a program of the host in every build tree, also where the test
// binaries are 32-bit programs run through an emulator, which does not pass
// PR_SET_CHILD_SUBREAPER on to the kernel.
//
// Every signal goes to a child that the sender has not reaped: its number
// cannot have passed to another process.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "tests/support/ProcessGuard.h"

namespace testsupport {
namespace {

// The signal that the kernel sends the guard when the front ends.
constexpr int kFrontEnded = SIGUSR1;
// The signals that the front hands on to the binary, through the guard.
constexpr int kStops[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

// What the guard waits for with sigwaitinfo (blocked from its start on).
sigset_t Waited() {
  sigset_t waited;
  sigemptyset(&waited);
  sigaddset(&waited, SIGCHLD);
  sigaddset(&waited, kFrontEnded);
  for (int sig : kStops) sigaddset(&waited, sig);
  return waited;
}

// The guard's children now, which stay its children until it reaps them.
std::vector<pid_t> Children() {
  std::vector<pid_t> children;
  const std::string self = std::to_string(getpid());
  std::ifstream list("/proc/" + self + "/task/" + self + "/children");
  if (list) {
    for (long pid; list >> pid;) children.push_back(static_cast<pid_t>(pid));
    return children;
  }
  // Without the list (a kernel built without it): every process's parent.
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return children;
  while (const dirent* entry = readdir(proc)) {
    const long pid = atol(entry->d_name);
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string line;
    if (pid <= 0 || !std::getline(stat, line) || line.rfind(')') == std::string::npos) continue;
    char state;
    long parent = 0;
    if (sscanf(line.c_str() + line.rfind(')') + 1, " %c %ld", &state, &parent) == 2 && parent == getpid())
      children.push_back(static_cast<pid_t>(pid));
  }
  closedir(proc);
  return children;
}

struct Guard {
  pid_t front = 0;
  pid_t binary = 0;
  bool binary_ended = false;
  int status = 0;        // the binary's, once it has ended
  std::set<pid_t> told;  // the children sent a SIGTERM

  // Reaps every child that has ended; the binary's status is kept.
  void Reap() {
    int one = 0;
    for (pid_t pid; (pid = waitpid(-1, &one, WNOHANG)) > 0;) {
      // The number may come back as another child's.
      told.erase(pid);
      if (pid != binary) continue;
      binary_ended = true;
      status = one;
    }
  }

  // Whether the guard has a child, running or ended and not reaped yet (a
  // look that reaps nothing).
  static bool HasChildren() {
    siginfo_t info{};
    return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
  }

  // Until the binary has ended: reaps what ends, hands the stop signals
  // that the front received on to the binary, and kills it when the front
  // has ended (the kernel's kFrontEnded, or the front gone before it could
  // be sent).
  void WaitForTheBinary() {
    const sigset_t waited = Waited();
    if (getppid() != front) kill(binary, SIGKILL);
    for (Reap(); !binary_ended; Reap()) {
      const int sig = sigwaitinfo(&waited, nullptr);
      if (sig == kFrontEnded) {
        if (getppid() != front) kill(binary, SIGKILL);
      } else if (sig > 0 && sig != SIGCHLD) {
        kill(binary, sig);
      }
    }
  }

  // Ends every child, and those that become its children meanwhile:
  // SIGTERM once each, which lets a daemon remove what it made; SIGKILL to
  // whatever runs 2 s after the binary's end. Reports once none is left,
  // or 10 s after the binary's end (and goes on for up to a minute).
  void EndTheRest(int report_fd) {
    using std::chrono::seconds;
    const auto ended = std::chrono::steady_clock::now();
    sigset_t child;
    sigemptyset(&child);
    sigaddset(&child, SIGCHLD);
    const timespec pause{0, 50 * 1000 * 1000};
    bool reported = false;
    for (;;) {
      Reap();
      const std::vector<pid_t> children = Children();
      if (children.empty() && !HasChildren()) break;
      const auto since = std::chrono::steady_clock::now() - ended;
      for (pid_t child_pid : children) {
        if (since >= seconds(2))
          kill(child_pid, SIGKILL);
        else if (told.insert(child_pid).second)
          kill(child_pid, SIGTERM);
      }
      if (!reported && since >= seconds(10)) {
        Report(report_fd, static_cast<uint32_t>(children.size()));
        reported = true;
      }
      if (since >= seconds(60)) break;
      sigtimedwait(&child, nullptr, &pause);
    }
    if (!reported) Report(report_fd, 0);
  }

  // The front may have ended: the write then fails, and nobody waits.
  void Report(int report_fd, uint32_t left) const {
    const GuardReport report{status, left};
    if (write(report_fd, &report, sizeof(report)) != static_cast<ssize_t>(sizeof(report))) {
    }
    close(report_fd);
  }
};

// Whether `pid` is a child of the caller that it has not reaped.
bool OwnChild(pid_t pid) {
  siginfo_t info{};
  return pid > 1 && waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

// The front's child, the guard: not reaped before the front's end.
pid_t guard_pid = -1;

void HandOn(int sig) { kill(guard_pid, sig); }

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

int RunFront(int report_fd) {
  struct sigaction hand_on {};
  hand_on.sa_handler = HandOn;
  hand_on.sa_flags = SA_RESTART;
  sigset_t stops;
  sigemptyset(&stops);
  for (int sig : kStops) {
    sigaction(sig, &hand_on, nullptr);
    sigaddset(&stops, sig);
  }
  // What came before the handlers, blocked by the binary's start, now.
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
    waitpid(guard_pid, &status, 0);
    fprintf(stderr, "the guard of this test binary ended without a report (status %d)\n", status);
    return 127;
  }
  if (report.left != 0)
    fprintf(stderr, "the guard of this test binary still ends %u processes that the binary left\n",
            static_cast<unsigned>(report.left));
  waitpid(guard_pid, nullptr, report.left != 0 ? WNOHANG : 0);
  EndAs(report.status);
}

}  // namespace
}  // namespace testsupport

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "front" && argc == 4) {
    testsupport::guard_pid = static_cast<pid_t>(atol(argv[2]));
    const int report_fd = atoi(argv[3]);
    // Started by anything but a test binary's start, it does nothing.
    if (!testsupport::OwnChild(testsupport::guard_pid) || report_fd < 3) return 2;
    return testsupport::RunFront(report_fd);
  }
  if (mode != "guard" || argc != 6) {
    fprintf(stderr,
            "usage: vantor_process_guard guard FRONT BINARY REPORT_FD READY_FD\n"
            "       vantor_process_guard front GUARD REPORT_FD\n");
    return 2;
  }
  testsupport::Guard guard;
  guard.front = static_cast<pid_t>(atol(argv[2]));
  guard.binary = static_cast<pid_t>(atol(argv[3]));
  const int report_fd = atoi(argv[4]);
  const int ready_fd = atoi(argv[5]);
  if (guard.front <= 1 || !testsupport::OwnChild(guard.binary) || report_fd < 3 || ready_fd < 3 ||
      report_fd == ready_fd)
    return 2;
  // The signals it waits for are taken by sigwaitinfo; a stop signal that
  // the front handed on before this stays pending.
  const sigset_t waited = testsupport::Waited();
  sigprocmask(SIG_BLOCK, &waited, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // Without it the binary's orphans would escape: the binary does not run.
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    perror("vantor_process_guard: PR_SET_CHILD_SUBREAPER");
    return 1;
  }
  prctl(PR_SET_PDEATHSIG, testsupport::kFrontEnded);
  // Out of the group of the front and the binary, whose signals are the
  // front's to hand on; and holding nothing of the binary's (a descriptor
  // of a test's pipe or socket would keep its other end from seeing an
  // end; the folder, a mount from being released).
  setpgid(0, 0);
  const int null_fd = open("/dev/null", O_RDWR);
  for (int fd = 0; fd <= 2; ++fd) dup2(null_fd, fd);
  const unsigned low = static_cast<unsigned>(std::min(report_fd, ready_fd));
  const unsigned high = static_cast<unsigned>(std::max(report_fd, ready_fd));
  // A range that would be empty is refused, and closes nothing.
  close_range(3, low - 1, 0);
  close_range(low + 1, high - 1, 0);
  close_range(high + 1, ~0U, 0);
  if (chdir("/") != 0) {
  }
  const char ready = 1;
  if (write(ready_fd, &ready, 1) != 1) return 1;
  close(ready_fd);
  guard.WaitForTheBinary();
  guard.EndTheRest(report_fd);
  return 0;
}
