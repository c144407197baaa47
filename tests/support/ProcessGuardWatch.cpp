// vantor_process_guard FRONT BINARY REPORT_FD READY_FD: the guard of
// ProcessGuard.h. A test binary's fork runs it, as the parent of the binary
// (BINARY) and the child of the process started (FRONT), before the binary
// goes on to its main: it becomes a child subreaper, says so on READY_FD,
// waits for the binary's end and ends every child it has then, and tells
// FRONT on REPORT_FD how the binary ended (a GuardReport).
//
// It is a program of the host in every build tree, also where the test
// binaries are 32-bit programs run through an emulator, which does not pass
// PR_SET_CHILD_SUBREAPER on to the kernel.
//
// Every signal goes to a child that the guard has not reaped: its number
// cannot have passed to another process.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

  // Until the binary has ended: reaps what ends, hands the stop signals
  // that the front received on to the binary, and kills it when the front
  // has ended (the kernel's kFrontEnded, or the front gone before it could
  // be sent).
  void WaitForTheBinary() {
    sigset_t waited;
    sigemptyset(&waited);
    for (int sig : {SIGCHLD, kFrontEnded, SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&waited, sig);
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
      if (children.empty() && waitpid(-1, nullptr, WNOHANG) < 0) break;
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

}  // namespace
}  // namespace testsupport

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: vantor_process_guard FRONT BINARY REPORT_FD READY_FD\n");
    return 2;
  }
  testsupport::Guard guard;
  guard.front = static_cast<pid_t>(atol(argv[1]));
  guard.binary = static_cast<pid_t>(atol(argv[2]));
  const int report_fd = atoi(argv[3]);
  const int ready_fd = atoi(argv[4]);
  if (guard.front <= 1 || guard.binary <= 1 || report_fd < 3 || ready_fd < 3 || report_fd == ready_fd)
    return 2;
  // The signals it waits for are taken by sigwaitinfo; a stop signal that
  // the front handed on before this stays pending.
  sigset_t waited;
  sigemptyset(&waited);
  for (int sig : {SIGCHLD, testsupport::kFrontEnded, SIGTERM, SIGINT, SIGHUP, SIGQUIT})
    sigaddset(&waited, sig);
  sigprocmask(SIG_BLOCK, &waited, nullptr);
  signal(SIGPIPE, SIG_IGN);
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) perror("vantor_process_guard: PR_SET_CHILD_SUBREAPER");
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
