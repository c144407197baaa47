// The program of the front and the guard of ProcessGuard.h, which a test
// binary's start (ProcessGuardStart.cpp) runs before main:
//   vantor_process_guard guard FRONT BINARY REPORT_FD READY_FD|-
//     in the parent of the binary (BINARY) and the child of the process
//     started (FRONT): is a child subreaper (says so on READY_FD where it
//     could not be one before this program), waits for the binary's end,
//     ends every child it has then and tells FRONT on REPORT_FD how the
//     binary ended (a GuardReport);
//   vantor_process_guard front GUARD REPORT_FD READY_FD|-
//     in the process started: a child subreaper as well (READY_FD as
//     above), which takes the guard's role should the guard end without a
//     report; hands the stop signals on to GUARD, its child, and ends as the
//     report says the binary did.
//
// It is a program of the host in every build tree, also where the test
// binaries are 32-bit programs run through an emulator, which does not pass
// PR_SET_CHILD_SUBREAPER on to the kernel. It uses the C library only: a
// start per test binary start, twice, and the binary may wait for one.
//
// Every signal goes to a child that the sender has not reaped: its number
// cannot have passed to another process.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

// A list of process numbers, grown as needed.
struct Pids {
  pid_t* at = nullptr;
  size_t size = 0;
  size_t room = 0;

  void Add(pid_t pid) {
    if (size == room) {
      const size_t more = room == 0 ? 64 : room * 2;
      pid_t* grown = static_cast<pid_t*>(realloc(at, more * sizeof(pid_t)));
      if (grown == nullptr) return;
      at = grown;
      room = more;
    }
    at[size++] = pid;
  }
  bool Has(pid_t pid) const {
    for (size_t i = 0; i < size; ++i)
      if (at[i] == pid) return true;
    return false;
  }
  void Remove(pid_t pid) {
    for (size_t i = 0; i < size; ++i)
      if (at[i] == pid) at[i--] = at[--size];
  }
};

// The whole of a small file of /proc; false if it could not be read.
bool ReadProcFile(const char* path, char* buffer, size_t room, size_t* got) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  *got = 0;
  ssize_t now;
  while (*got + 1 < room &&
         ((now = read(fd, buffer + *got, room - 1 - *got)) > 0 || (now < 0 && errno == EINTR)))
    if (now > 0) *got += static_cast<size_t>(now);
  buffer[*got] = '\0';
  close(fd);
  return now >= 0;
}

// Whether `pid` is a child of the caller that it has not reaped.
bool OwnChild(pid_t pid) {
  siginfo_t info{};
  return pid > 1 && waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

// Signals the one process `pid`; a number of 0 or below (this process's
// group, every process) is refused.
void SignalOne(pid_t pid, int sig) {
  if (pid > 0) kill(pid, sig);
}

// Whether `pid` is a child of the caller that has not ended (a look that
// reaps nothing; an ended one is reaped by the next Reap).
bool RunningChild(pid_t pid) {
  siginfo_t info{};
  return pid > 1 && waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == 0;
}

// The numbers of a line of /proc/<pid>/status that starts with `key` (as
// "NSpid:"), at most `room`; how many there are (0: no such line).
size_t StatusNumbers(const char* status, const char* key, long* numbers, size_t room) {
  const size_t key_length = strlen(key);
  for (const char* line = status; line != nullptr && *line != '\0';) {
    if (strncmp(line, key, key_length) == 0) {
      size_t count = 0;
      const char* at = line + key_length;
      for (;;) {
        while (*at == ' ' || *at == '\t') ++at;
        if (*at < '0' || *at > '9' || count == room) break;
        long number = 0;
        // A number too long for a process's is kept at a value none has.
        for (; *at >= '0' && *at <= '9'; ++at)
          if (number < 100000000) number = number * 10 + (*at - '0');
        numbers[count++] = number;
      }
      return count;
    }
    line = strchr(line, '\n');
    if (line != nullptr) ++line;
  }
  return 0;
}

// Where the caller's /proc is mounted from: the pid namespace of its
// procfs may be the caller's own, one above it (a container whose /proc is
// the host's), or one that does not show the caller at all (or there is no
// /proc).
struct ProcView {
  pid_t self = 0;    // the caller's number in /proc; 0: /proc does not show it
  size_t above = 0;  // how many pid namespaces /proc's is above the caller's
};

// The deepest pid namespaces that a number is given in.
constexpr size_t kLevels = 40;

ProcView LookAtProc() {
  ProcView view;
  char status[16384];
  size_t got = 0;
  if (!ReadProcFile("/proc/self/status", status, sizeof(status), &got)) return view;
  // A number per pid namespace, from /proc's down to the caller's own.
  long numbers[kLevels];
  size_t count = StatusNumbers(status, "NSpid:", numbers, kLevels);
  // Without the line (a kernel older than 4.1), only the number in /proc.
  if (count == 0) count = StatusNumbers(status, "Pid:", numbers, 1);
  if (count == 0 || numbers[count - 1] != getpid()) return view;
  view.self = static_cast<pid_t>(numbers[0]);
  view.above = count - 1;
  return view;
}

// The number in the caller's pid namespace of the process that is `pid` in
// /proc's, `above` namespaces higher; 0 if it cannot be read.
pid_t InOwnNamespace(long pid, size_t above) {
  if (above == 0) return static_cast<pid_t>(pid);
  char path[64];
  snprintf(path, sizeof(path), "/proc/%ld/status", pid);
  char status[16384];
  size_t got = 0;
  long numbers[kLevels];
  if (!ReadProcFile(path, status, sizeof(status), &got) ||
      StatusNumbers(status, "NSpid:", numbers, kLevels) <= above)
    return 0;
  return static_cast<pid_t>(numbers[above]);
}

// The caller's running children in /proc (`view`), by their numbers in
// its pid namespace, each confirmed to be its own.
void ChildrenInProc(const ProcView& view, Pids* children) {
  const auto add = [&](long pid) {
    const pid_t own = InOwnNamespace(pid, view.above);
    if (RunningChild(own)) children->Add(own);
  };
  char path[64];
  snprintf(path, sizeof(path), "/proc/%d/task/%d/children", view.self, view.self);
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    // Numbers separated by spaces, read in pieces.
    char piece[4096];
    long pid = 0;
    bool in_number = false;
    for (ssize_t got; (got = read(fd, piece, sizeof(piece))) != 0;) {
      if (got < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (ssize_t i = 0; i < got; ++i) {
        if (piece[i] >= '0' && piece[i] <= '9') {
          pid = pid * 10 + (piece[i] - '0');
          in_number = true;
        } else if (in_number) {
          add(pid);
          pid = 0;
          in_number = false;
        }
      }
    }
    if (in_number) add(pid);
    close(fd);
    return;
  }
  // Without the list (a kernel built without it): every process's parent.
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return;
  while (const dirent* entry = readdir(proc)) {
    const long pid = atol(entry->d_name);
    if (pid <= 0) continue;
    char stat[1024];
    size_t got = 0;
    snprintf(path, sizeof(path), "/proc/%ld/stat", pid);
    if (!ReadProcFile(path, stat, sizeof(stat), &got)) continue;
    const char* close_paren = strrchr(stat, ')');
    char state;
    long parent = 0;
    if (close_paren != nullptr && sscanf(close_paren + 1, " %c %ld", &state, &parent) == 2 &&
        parent == view.self)
      add(pid);
  }
  closedir(proc);
}

// The caller's running children among every number a process can have:
// each a look that finds nothing unless it is a child of the caller's.
void ChildrenAmongEveryNumber(Pids* children) {
  constexpr long kLargest = 4194304;  // the kernel's
  long last = kLargest;
  char text[32];
  size_t got = 0;
  if (ReadProcFile("/proc/sys/kernel/pid_max", text, sizeof(text), &got) && atol(text) > 1 &&
      atol(text) < kLargest)
    last = atol(text);
  for (long pid = 2; pid <= last; ++pid)
    if (RunningChild(static_cast<pid_t>(pid))) children->Add(static_cast<pid_t>(pid));
}

// The caller's running children now, which stay its children until it
// reaps them, by their numbers in its pid namespace: from /proc where it
// shows the caller, else among every number.
void Children(Pids* children) {
  children->size = 0;
  const ProcView view = LookAtProc();
  if (view.self != 0)
    ChildrenInProc(view, children);
  else
    ChildrenAmongEveryNumber(children);
}

double Seconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Whether the caller has a child, running or ended and not reaped yet (a
// look that reaps nothing).
bool HasChildren() {
  siginfo_t info{};
  return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

// What the guard does, and what the front does in its place when the guard
// has ended without a report (the binary's processes are then the front's
// children).
struct Guard {
  pid_t front = 0;
  pid_t binary = 0;  // 0: not known (the front in the guard's place)
  bool binary_ended = false;
  int status = 0;  // the binary's, once it has ended
  Pids told;       // the children sent a SIGTERM

  // Reaps every child that has ended; the binary's status is kept.
  void Reap() {
    int one = 0;
    for (pid_t pid; (pid = waitpid(-1, &one, WNOHANG)) > 0;) {
      // The number may come back as another child's.
      told.Remove(pid);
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
    const sigset_t waited = Waited();
    if (getppid() != front) SignalOne(binary, SIGKILL);
    for (Reap(); !binary_ended; Reap()) {
      const int sig = sigwaitinfo(&waited, nullptr);
      if (sig == kFrontEnded) {
        if (getppid() != front) SignalOne(binary, SIGKILL);
      } else if (sig > 0 && sig != SIGCHLD) {
        SignalOne(binary, sig);
      }
    }
  }

  // Ends every child, and those that become its children meanwhile:
  // SIGTERM once each, which lets a daemon remove what it made; SIGKILL to
  // whatever runs 2 s after the binary's end. Reports on `report_fd` once
  // none is left, or 10 s after the binary's end with the number that still
  // runs (and goes on for up to a minute). Without `report_fd` (the front in
  // the guard's place) it says on stderr what still runs at 10 s.
  void EndTheRest(int report_fd) {
    const double ended = Seconds();
    sigset_t child;
    sigemptyset(&child);
    sigaddset(&child, SIGCHLD);
    const timespec pause{0, 50 * 1000 * 1000};
    bool said = false;
    Pids children;
    for (;;) {
      Reap();
      if (!HasChildren()) break;
      Children(&children);
      const double since = Seconds() - ended;
      for (size_t i = 0; i < children.size; ++i) {
        if (since >= 2) {
          SignalOne(children.at[i], SIGKILL);
        } else if (!told.Has(children.at[i])) {
          told.Add(children.at[i]);
          SignalOne(children.at[i], SIGTERM);
        }
      }
      if (!said && since >= 10) {
        const uint32_t left = static_cast<uint32_t>(children.size);
        if (report_fd >= 0)
          Report(report_fd, left);
        else
          fprintf(stderr, "the front of this test binary still ends %u processes that the binary left\n",
                  static_cast<unsigned>(left));
        said = true;
      }
      if (since >= 60) break;
      sigtimedwait(&child, nullptr, &pause);
    }
    if (!said && report_fd >= 0) Report(report_fd, 0);
  }

  // The front may have ended: the write then fails, and nobody waits.
  void Report(int report_fd, uint32_t left) const {
    const GuardReport report{status, left, binary};
    if (write(report_fd, &report, sizeof(report)) != static_cast<ssize_t>(sizeof(report))) {
    }
    close(report_fd);
  }
};

// Says on stderr where /proc does not show the caller, and so the look for
// its children takes every process number.
void SayWhereProcHidesChildren(const char* who) {
  if (LookAtProc().self == 0)
    fprintf(stderr,
            "vantor_process_guard (%s): /proc does not show this process; it looks for what the test binary "
            "leaves among every process number\n",
            who);
}

// Makes the caller a child subreaper, and says so on `ready_fd` (if not
// -1) for the binary, which waits for it.
bool BecomeSubreaper(const char* who, int ready_fd) {
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    fprintf(stderr, "vantor_process_guard (%s): PR_SET_CHILD_SUBREAPER: %s\n", who, strerror(errno));
    return false;
  }
  if (ready_fd >= 0) {
    const char ready = 1;
    const bool written = write(ready_fd, &ready, 1) == 1;
    close(ready_fd);
    return written;
  }
  return true;
}

// The front's child, the guard: not reaped before the front's end.
pid_t guard_pid = -1;

void HandOn(int sig) { SignalOne(guard_pid, sig); }

// Ends the front as the binary ended. The first process of a pid namespace
// cannot end by a signal of its own: it then exits with 128 and the signal.
[[noreturn]] void EndAs(int status) {
  if (WIFEXITED(status)) _exit(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    // The binary has dumped its core already, where it was to; a core of
    // the front would be a second one, or take its place.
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
    // Its children, the binary (killed with it) and what the binary left,
    // are the front's now, a subreaper: it ends them as the guard would.
    fprintf(stderr,
            "the guard of this test binary ended without a report (status %d); its front ends what the "
            "binary left\n",
            status);
    sigset_t child;
    sigemptyset(&child);
    sigaddset(&child, SIGCHLD);
    sigprocmask(SIG_BLOCK, &child, nullptr);
    SayWhereProcHidesChildren("front");
    Guard in_its_place;
    in_its_place.EndTheRest(-1);
    return 127;
  }
  if (report.left != 0)
    fprintf(stderr, "the guard of this test binary still ends %u processes that the binary left\n",
            static_cast<unsigned>(report.left));
  // Only a process that writes a core of its own ends with the core flag.
  if (WIFSIGNALED(report.status) && WCOREDUMP(report.status))
    fprintf(stderr, "the test binary (process %d) ended by signal %d and dumped core\n",
            static_cast<int>(report.binary), WTERMSIG(report.status));
  waitpid(guard_pid, nullptr, report.left != 0 ? WNOHANG : 0);
  EndAs(report.status);
}

// READY_FD: "-" (-1, nothing to say) or a descriptor (3 or more; -2 if not).
int ReadyFd(const char* arg) {
  if (strcmp(arg, "-") == 0) return -1;
  const int fd = atoi(arg);
  return fd >= 3 ? fd : -2;
}

}  // namespace
}  // namespace testsupport

int main(int argc, char** argv) {
  using namespace testsupport;
  const char* mode = argc > 1 ? argv[1] : "";
  if (strcmp(mode, "front") == 0 && argc == 5) {
    guard_pid = static_cast<pid_t>(atol(argv[2]));
    const int report_fd = atoi(argv[3]);
    const int ready_fd = ReadyFd(argv[4]);
    // Started by anything but a test binary's start, it does nothing.
    if (!OwnChild(guard_pid) || report_fd < 3 || ready_fd == -2 || ready_fd == report_fd) return 2;
    // Refused, the guard is refused as well, and says so: the binary does
    // not run.
    BecomeSubreaper("front", ready_fd);
    return RunFront(report_fd);
  }
  if (strcmp(mode, "guard") != 0 || argc != 6) {
    fprintf(stderr,
            "usage: vantor_process_guard guard FRONT BINARY REPORT_FD READY_FD|-\n"
            "       vantor_process_guard front GUARD REPORT_FD READY_FD|-\n");
    return 2;
  }
  Guard guard;
  // The front may be the first process of a pid namespace.
  guard.front = static_cast<pid_t>(atol(argv[2]));
  guard.binary = static_cast<pid_t>(atol(argv[3]));
  const int report_fd = atoi(argv[4]);
  const int ready_fd = ReadyFd(argv[5]);
  if (guard.front < 1 || !OwnChild(guard.binary) || report_fd < 3 || ready_fd == -2 || report_fd == ready_fd)
    return 2;
  // The signals it waits for are taken by sigwaitinfo; a stop signal that
  // the front handed on before this stays pending.
  const sigset_t waited = Waited();
  sigprocmask(SIG_BLOCK, &waited, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // Out of the group of the front and the binary, whose signals are the
  // front's to hand on.
  setpgid(0, 0);
  // Without it the binary's orphans would escape: the binary does not run.
  if (!BecomeSubreaper("guard", ready_fd)) return 1;
  prctl(PR_SET_PDEATHSIG, kFrontEnded);
  SayWhereProcHidesChildren("guard");
  // Holding nothing of the binary's (a descriptor of a test's pipe or
  // socket would keep its other end from seeing an end; the folder, a
  // mount from being released).
  const int null_fd = open("/dev/null", O_RDWR);
  for (int fd = 0; fd <= 2; ++fd) dup2(null_fd, fd);
  // A range that would be empty is refused, and closes nothing.
  close_range(3, static_cast<unsigned>(report_fd) - 1, 0);
  close_range(static_cast<unsigned>(report_fd) + 1, ~0U, 0);
  if (chdir("/") != 0) {
  }
  guard.WaitForTheBinary();
  guard.EndTheRest(report_fd);
  return 0;
}
