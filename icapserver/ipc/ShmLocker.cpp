#include "icapserver/ipc/ShmLocker.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/sem.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace Ipc {

bool ProcessStatus(pid_t pid, char* state, pid_t* parent) {
  if (pid <= 0) return false;
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[512];
  ssize_t got;
  do {
    got = read(fd, text, sizeof text - 1);
  } while (got < 0 && errno == EINTR);
  close(fd);
  if (got <= 0) return false;
  text[got] = '\0';
  // "pid (name) S ppid ...": the name may hold spaces and parentheses.
  const char* end = strrchr(text, ')');
  if (!end || end[1] != ' ' || end[2] == '\0') return false;
  *state = end[2];
  *parent = static_cast<pid_t>(strtol(end + 3, nullptr, 10));
  return true;
}

bool ProcessStopped(pid_t pid) {
  char state = 0;
  pid_t parent = 0;
  return ProcessStatus(pid, &state, &parent) && state == 'T';
}

bool ProcIsOwnPidNamespace() { return ProcShowsOwnPidNamespace() == 1; }

int ProcShowsOwnPidNamespace() {
  // /proc/self names the caller by its number in /proc's namespace (and
  // names nobody where /proc's namespace does not hold the caller).
  char link[32];
  const ssize_t length = readlink("/proc/self", link, sizeof link - 1);
  if (length <= 0) return errno == ENOENT ? 0 : -1;
  link[length] = '\0';
  if (strtol(link, nullptr, 10) != static_cast<long>(getpid())) return 0;
  // The same number may be the caller's in two namespaces: "NSpid:" lists
  // its number in /proc's namespace and in each one below it.
  const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[4096];
  size_t got = 0;
  int error = 0;
  for (;;) {
    const ssize_t n = read(fd, text + got, sizeof text - 1 - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
    if (got == sizeof text - 1) break;
  }
  close(fd);
  if (error != 0) {
    errno = error;
    return -1;
  }
  text[got] = '\0';
  const char* line = strstr(text, "\nNSpid:");
  // A kernel without the line: the number alone.
  if (!line) return 1;
  int numbers = 0;
  for (const char* at = line + strlen("\nNSpid:"); *at != '\0' && *at != '\n';) {
    if (*at >= '0' && *at <= '9') {
      ++numbers;
      while (*at >= '0' && *at <= '9') ++at;
    } else {
      ++at;
    }
  }
  return numbers == 1 ? 1 : 0;
}

namespace {

int Step(int id, short delta, const timespec* limit) {
  struct sembuf op;
  op.sem_num = 0;
  op.sem_op = delta;
  op.sem_flg = SEM_UNDO;
  int result;
  while ((result = limit ? semtimedop(id, &op, 1, limit) : semop(id, &op, 1)) == -1 && errno == EINTR) {
  }
  return result;
}

// A process handle of `pid` (close-on-exec), or -1 where the system has
// none.
int OpenHandle(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

// True once the signal was sent.
bool SignalHandle(int handle, int sig) {
#ifdef SYS_pidfd_send_signal
  return syscall(SYS_pidfd_send_signal, handle, sig, nullptr, 0) == 0;
#else
  (void)handle;
  (void)sig;
  return false;
#endif
}

}  // namespace

void ShmLocker::lock() const {
  const timespec slice = {0, kSliceMilliseconds * 1000000L};
  pid_t holder = 0;
  int held = 0;
  for (;;) {
    if (Step(id_, -1, &slice) == 0) return;
    if (errno == ENOSYS) {
      // No timed wait here: an untimed one, as a last resort.
      Step(id_, -1, nullptr);
      return;
    }
    if (errno != EAGAIN) return;
    look_at_holder(&holder, &held);
  }
}

void ShmLocker::unlock() const { Step(id_, 1, nullptr); }

pid_t ShmLocker::holder() const {
  // The value and the last operation, read twice: both the same both times
  // or nothing is concluded from this look.
  const int value = semctl(id_, 0, GETVAL);
  const int last = semctl(id_, 0, GETPID);
  const bool holds = value == 0 && last > 0 && semctl(id_, 0, GETVAL) == 0 && semctl(id_, 0, GETPID) == last;
  return holds ? static_cast<pid_t>(last) : 0;
}

void ShmLocker::look_at_holder(pid_t* holder, int* held) const {
  const pid_t last = this->holder();
  if (last == 0 || last == getpid()) {
    *holder = 0;
    *held = 0;
    return;
  }
  if (last != *holder) {
    *holder = last;
    *held = 0;
  }
  *held += kSliceMilliseconds;
  if (supervisor_ <= 0) return;
  if (getpid() == supervisor_)
    look_as_supervisor(last, *held);
  else
    look_as_sibling(last);
}

void ShmLocker::look_as_supervisor(pid_t holder, int held) const {
  // Answers only for a child of this process (ECHILD otherwise), which
  // stays unreaped, and so keeps its number, until this process reaps it.
  siginfo_t info;
  memset(&info, 0, sizeof info);
  if (waitid(P_PID, holder, &info, WNOHANG | WNOWAIT | WEXITED | WSTOPPED | WCONTINUED) != 0) return;
  bool stopped = false;
  if (info.si_pid == holder) {
    // Ended: the undo has given the lock back.
    if (info.si_code != CLD_STOPPED && info.si_code != CLD_CONTINUED) return;
    stopped = info.si_code == CLD_STOPPED;
  } else {
    stopped = watch_ && watch_->ChildStopped(holder);
  }
  if (!stopped && held < kHeldMilliseconds) return;
  if (kill(holder, SIGKILL) == 0 && watch_) watch_->HolderEnded(holder, stopped);
}

void ShmLocker::look_as_sibling(pid_t holder) const {
  // /proc of another namespace names another process or none by this
  // number: the supervisor ends the holder.
  if (!ProcIsOwnPidNamespace()) return;
  // The holder is named by a handle taken before its state is read: once
  // it has ended, the handle's signal fails, whatever process the kernel
  // gave its number to meanwhile. Without handles nothing is sent.
  const int handle = OpenHandle(holder);
  if (handle < 0) return;
  char state = 0;
  pid_t parent = 0;
  if (ProcessStatus(holder, &state, &parent) && parent == supervisor_ && state == 'T' &&
      SignalHandle(handle, SIGKILL) && watch_)
    watch_->HolderEnded(holder, true);
  close(handle);
}

}  // namespace Ipc
