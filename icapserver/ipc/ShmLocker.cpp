#include "icapserver/ipc/ShmLocker.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/sem.h>
#include <sys/syscall.h>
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

void SignalHandle(int handle, int sig) {
#ifdef SYS_pidfd_send_signal
  syscall(SYS_pidfd_send_signal, handle, sig, nullptr, 0);
#else
  (void)handle;
  (void)sig;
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

void ShmLocker::look_at_holder(pid_t* holder, int* held) const {
  const pid_t self = getpid();
  // The value and the last operation, read twice: both the same both times
  // or nothing is concluded from this look.
  const int value = semctl(id_, 0, GETVAL);
  const int last = semctl(id_, 0, GETPID);
  const bool holds = value == 0 && last > 0 && last != self && semctl(id_, 0, GETVAL) == 0 &&
                     semctl(id_, 0, GETPID) == last;
  if (!holds) {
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
  // The holder is named by a handle taken before its state is read: once
  // it has ended, the handle's signal fails, whatever process the kernel
  // gave its number to meanwhile. Without handles only the supervisor
  // signals the number: it reaps its children itself, so the number stays
  // the holder's until then.
  const int handle = OpenHandle(last);
  char state = 0;
  pid_t parent = 0;
  if (ProcessStatus(last, &state, &parent) && parent == supervisor_ &&
      (state == 'T' || (self == supervisor_ && *held >= kHeldMilliseconds))) {
    if (handle >= 0)
      SignalHandle(handle, SIGKILL);
    else if (self == supervisor_)
      kill(last, SIGKILL);
  }
  if (handle >= 0) close(handle);
}

}  // namespace Ipc
