// Comm server processes: the start of a server of modes 0 and 1 in a
// session of its own (listening, its descriptors cleaned, its status
// reported to the starter over a socket that the server's processes keep
// as the starter's handle on their group), the start of a mode-2 server in
// the caller, and the stop that signals a server's group and waits for its
// processes.
#include <fcntl.h>
#include <paths.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "icapserver/comm/CommPrivate.h"

void comm_exit() {
  comm_unblock_signals();
  struct timespec ts = {0, 100};
  nanosleep(&ts, nullptr);
  signal(SIGRTMIN + 3, SIG_IGN);
  signal(SIGRTMIN + 4, SIG_IGN);
  // No exit handlers and no stdio flush: what the parent left buffered is
  // not this process's to write.
  _exit(0);
}

namespace {

// In a server process: its end of the socket over which it reported its
// start, which every process of its group keeps (Comm_Process_Identity's
// handle); -1 elsewhere.
int group_end = -1;

// Puts every binding into listening state. 0 or the failing code.
int ListenAll(Comm_Instance* instance) {
  for (Comm_Binding* b = instance->bindings; b; b = b->next) {
    if (b->entries == nullptr) {
      Comm_Connection* conn = nullptr;
      int rc = b->ops->create(&conn, b->address);
      if (rc != COMM_OK) return rc;
      Comm_Entry* e = static_cast<Comm_Entry*>(comm_malloc(sizeof(Comm_Entry)));
      if (e == nullptr) {
        comm_close_destroy(conn);
        return COMM_SYSTEM;
      }
      *e = Comm_Entry{conn, 0, comm_now_ms(), nullptr};
      b->entries = e;
      b->count = 1;
    }
    for (Comm_Entry* e = b->entries; e; e = e->next) {
      const int rc = b->ops->listen(e->conn);
      if (rc != COMM_OK) return rc;
    }
  }
  return COMM_OK;
}

// Standard input, output and error on /dev/null: numbers 0 to 2 must never
// go to connections, or whatever writes to them (a stray message, stdio at
// the end) would land inside a client's stream. Open ones are left as they
// are: they may hold a connection of the served instance.
void NullStandardDescriptors() {
  int null_fd = -1;
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    if (null_fd < 0) null_fd = open(_PATH_DEVNULL, O_RDWR);
    if (null_fd < 0) return;
    if (null_fd != fd) dup2(null_fd, fd);
  }
  if (null_fd > 2) close(null_fd);
}

// Closes every descriptor from 0 to the hard limit except those of the
// served instance's connections; 0 to 2 are then reopened on /dev/null.
void CleanProcess(Comm_Instance* served) {
  // The log connection goes with the other descriptors; syslog must forget
  // it, or its next line would go to whatever later takes its number.
  closelog();
  comm_state_t& st = comm_state();
  // A server started from a handler of another select loop (a daemon that
  // starts a server while it serves a request) inherits that loop's filled
  // select sets; their descriptors are closed below.
  for (comm_fdset_reg* r = st.fdsets; r; r = r->next) {
    r->ops->clear(r->read_set);
    r->ops->clear(r->write_set);
  }
  Comm_Instance** link = &st.instances;
  while (*link) {
    Comm_Instance* other = *link;
    if (other == served) {
      link = &other->next_all;
      continue;
    }
    *link = other->next_all;
    Comm_Instance_Destroy(other, 0);
  }
  std::vector<int> keep;
  if (group_end >= 0) keep.push_back(group_end);
  for (Comm_Binding* b = served->bindings; b; b = b->next) {
    for (Comm_Entry* e = b->entries; e; e = e->next) {
      if (e->conn->rfd >= 0) keep.push_back(e->conn->rfd);
      if (e->conn->wfd >= 0) keep.push_back(e->conn->wfd);
    }
  }
  std::sort(keep.begin(), keep.end());
  struct rlimit limit;
  int64_t last = 255;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    last = limit.rlim_max == RLIM_INFINITY ? INT32_MAX : static_cast<int64_t>(limit.rlim_max);
  }
  if (last > INT32_MAX) last = INT32_MAX;
  keep.push_back(static_cast<int>(last));
  int64_t from = 0;
  for (int kept : keep) {
    if (kept > from) {
      // close_range where the kernel has it; one close per descriptor elsewhere.
      if (syscall(SYS_close_range, static_cast<unsigned>(from), static_cast<unsigned>(kept - 1), 0) == -1) {
        const int64_t end = kept < (1 << 20) ? kept : (1 << 20);
        for (int64_t fd = from; fd < end; ++fd) close(static_cast<int>(fd));
      }
    }
    if (kept + int64_t(1) > from) from = kept + int64_t(1);
  }
  NullStandardDescriptors();
}

bool WriteAll(int fd, const void* bytes, size_t size) {
  const char* p = static_cast<const char*>(bytes);
  while (size > 0) {
    const ssize_t n = write(fd, p, size);
    if (n == -1 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool ReadAll(int fd, void* bytes, size_t size) {
  char* p = static_cast<char*>(bytes);
  while (size > 0) {
    const ssize_t n = read(fd, p, size);
    if (n == -1 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Reports the start's outcome (and the group on success) to the starter.
// The descriptor stays open: the group's processes keep it until they end.
void ReportStatus(int fd, int32_t status) {
  int32_t words[2] = {status, static_cast<int32_t>(getpgrp())};
  WriteAll(fd, words, status == 0 ? sizeof(words) : sizeof(int32_t));
}

[[noreturn]] void RunServer(Comm_Instance* instance, int mode, void (*prepare)(), int status_fd) {
  group_end = status_fd;
  const int ignored[] = {SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, SIGALRM, SIGINT, SIGQUIT};
  for (int sig : ignored) signal(sig, SIG_IGN);
  if (setpgid(0, 0) == -1) {
    ReportStatus(status_fd, COMM_SYSTEM);
    comm_exit();
  }
  // Sockets made from here on never take the standard numbers.
  NullStandardDescriptors();
  if (ListenAll(instance) != COMM_OK) comm_exit();
  Comm_Select_State start_state;
  Comm_Select_Init(&start_state);
  if (mode == COMM_MODE_FORK && comm_arm_all(instance, &start_state, comm_mode_one_listener) != COMM_OK) comm_exit();
  if (prepare) prepare();
  if (mode == COMM_MODE_SINGLE) {
    Comm_Select_State* state = static_cast<Comm_Select_State*>(comm_malloc(sizeof(Comm_Select_State)));
    if (state == nullptr) {
      ReportStatus(status_fd, COMM_SYSTEM);
      comm_exit();
    }
    Comm_Select_Init(state);
    instance->select = state;
    if (comm_arm_all(instance, state, comm_mode_zero_handler) != COMM_OK) {
      ReportStatus(status_fd, COMM_SYSTEM);
      comm_exit();
    }
  }
  ReportStatus(status_fd, 0);
  CleanProcess(instance);
  comm_unblock_signals();
  Comm_Select_State* state = mode == COMM_MODE_SINGLE ? instance->select : &start_state;
  // A pass that cannot wait (nothing armed, a failed select) ends the server
  // instead of spinning.
  while (!comm_stopped) {
    if (Comm_Select(state, nullptr) != COMM_OK) break;
  }
  comm_exit();
}

}  // namespace

int Comm_Server_Start(Comm_Instance* instance, const char* interface_name, int mode, void (*prepare)()) {
  if (mode != COMM_MODE_SINGLE && mode != COMM_MODE_FORK && mode != COMM_MODE_CALLER)
    return COMM_NOT_SUPPORTED;
  sigset_t comm;
  sigset_t old_mask;
  comm_signals(&comm);
  sigprocmask(SIG_BLOCK, &comm, &old_mask);
  instance->mode = mode;
  instance->interface_id = Comm_Str_Hash(interface_name);
  instance->server = 1;

  if (mode == COMM_MODE_CALLER) {
    // Unlike the forked modes, a failure here must not end the caller's
    // process: it is reported.
    const int rc = ListenAll(instance);
    if (rc == COMM_OK && prepare) prepare();
    instance->select = nullptr;
    comm_unblock_signals();
    return rc == COMM_OK ? COMM_OK : COMM_SYSTEM;
  }

  struct sigaction ignore_pipe;
  struct sigaction old_pipe;
  std::memset(&ignore_pipe, 0, sizeof(ignore_pipe));
  ignore_pipe.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore_pipe, &old_pipe);
  // The server's processes keep their end of the socket (closed on exec)
  // until they end; the starter keeps its own as the handle on the group.
  int status_pipe[2] = {-1, -1};
  int rc = COMM_SYSTEM;
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, status_pipe) == 0) {
    // Never a standard number (a caller that closed them): whatever is
    // written there would reach the starter as the group's end.
    for (int& end : status_pipe) {
      if (end > 2) continue;
      const int moved = fcntl(end, F_DUPFD_CLOEXEC, 3);
      close(end);
      end = moved;
    }
    if (status_pipe[0] < 0 || status_pipe[1] < 0) {
      for (int end : status_pipe)
        if (end >= 0) close(end);
      status_pipe[0] = status_pipe[1] = -1;
    }
  }
  if (status_pipe[0] >= 0) {
    const pid_t first = fork();
    if (first == 0) {
      signal(SIGCHLD, SIG_IGN);
      sigset_t chld;
      sigemptyset(&chld);
      sigaddset(&chld, SIGCHLD);
      sigprocmask(SIG_UNBLOCK, &chld, nullptr);
      if (fork() == 0) {
        setsid();
        if (fork() == 0) {
          close(status_pipe[0]);
          RunServer(instance, mode, prepare, status_pipe[1]);
        }
      }
      _exit(0);
    }
    close(status_pipe[1]);
    int32_t status = 0;
    int32_t group = 0;
    if (first != -1 && ReadAll(status_pipe[0], &status, sizeof(status))) {
      rc = status;
      if (status == 0) rc = ReadAll(status_pipe[0], &group, sizeof(group)) ? COMM_OK : COMM_SYSTEM;
      if (rc == COMM_OK) {
        instance->server_pgid = group;
        // The leader has just reported and runs: its identity now is the
        // one that later signals are checked against. (The server does not
        // read its own: an emulator may answer for /proc/self.) Where /proc
        // cannot tell it, the handle alone follows the group.
        if (Comm_Process_Identify(group, &instance->server_identity) != COMM_OK)
          instance->server_identity = Comm_Process_Identity{group, 0, 0, -1, 0};
        struct stat handle;
        if (fstat(status_pipe[0], &handle) == 0) {
          instance->server_identity.handle = status_pipe[0];
          instance->server_identity.handle_id = static_cast<uint64_t>(handle.st_ino);
          status_pipe[0] = -1;
        }
      }
    }
    if (status_pipe[0] >= 0) close(status_pipe[0]);
    // The intermediate child ends at once; reap it so that it does not stay
    // behind as a zombie of the caller.
    if (first > 0) {
      while (waitpid(first, nullptr, 0) == -1 && errno == EINTR) {
      }
    }
  }
  sigaction(SIGPIPE, &old_pipe, nullptr);
  sigprocmask(SIG_SETMASK, &old_mask, nullptr);
  comm_unblock_signals();
  return rc;
}

namespace {

// Wakes the stop's wait for its steps; the wait keeps its own time.
void OnAlarm(int) {}

// Comm_Server_Set_Stop_Wait_Hook's function, or null.
Comm_Stop_Wait_Hook stop_wait_hook = nullptr;

// How long a stopped server's processes may take to end before they are
// killed.
const int64_t kServerStopMs = 120 * 1000;

}  // namespace

void Comm_Server_Set_Stop_Wait_Hook(Comm_Stop_Wait_Hook hook) { stop_wait_hook = hook; }

int Comm_Server_Stop(Comm_Instance* instance) {
  if (instance == nullptr) return COMM_OK;
  comm_signal_block block;
  int result = COMM_OK;
  int error = 0;
  if (instance->mode != COMM_MODE_CALLER) {
    const pid_t group = instance->server_pgid;
    const Comm_Process_Identity leader = instance->server_identity;
    // Never signal a group that is not the server's: 0 and 1 would reach the
    // caller's own group or every process, and a group whose processes have
    // all ended may have given its number to an unrelated process. A check
    // that failed for a passing reason (a full descriptor table) is no proof
    // that the server has ended: that is reported.
    const int sent = group > 1 && group == leader.pid ? Comm_Group_Signal(&leader, SIGRTMIN + 3) : 0;
    if (!sent && group > 1 && group == leader.pid && errno != ESRCH && errno != EPERM) {
      result = COMM_SYSTEM;
      error = errno;
    }
    if (sent) {
      // A process that was stopped (SIGSTOP) takes the stop signal only once
      // it runs again.
      Comm_Group_Signal(&leader, SIGCONT);
      struct sigaction on_alarm;
      struct sigaction old_chld;
      struct sigaction old_alrm;
      std::memset(&on_alarm, 0, sizeof(on_alarm));
      on_alarm.sa_handler = OnAlarm;
      // The wait below needs ended processes kept for waitpid: a caller
      // that has the kernel discard them (SIGCHLD ignored, SA_NOCLDWAIT)
      // keeps them meanwhile. A caller with a handler of its own is left
      // alone: setting SIGCHLD to its default would discard a SIGCHLD
      // pending for that caller (one of its own children has ended), and a
      // caller that supervises children would never learn of it.
      sigaction(SIGCHLD, nullptr, &old_chld);
      const bool keep_ended = old_chld.sa_handler == SIG_IGN || (old_chld.sa_flags & SA_NOCLDWAIT) != 0;
      if (keep_ended) {
        struct sigaction chld = old_chld;
        if (chld.sa_handler == SIG_IGN) chld.sa_handler = SIG_DFL;
        chld.sa_flags &= ~SA_NOCLDWAIT;
        sigaction(SIGCHLD, &chld, nullptr);
      }
      sigaction(SIGALRM, &on_alarm, &old_alrm);
      // The wait steps: a timer wakes the wait every comm_wait_check_ms.
      const struct timeval step = {static_cast<time_t>(comm_wait_check_ms / 1000),
                                   static_cast<suseconds_t>((comm_wait_check_ms % 1000) * 1000)};
      const struct itimerval steps = {step, step};
      const struct itimerval none = {{0, 0}, {0, 0}};
      setitimer(ITIMER_REAL, &steps, nullptr);
      const int64_t kill_at = comm_now_ms() + kServerStopMs;
      for (;;) {
        const pid_t pid = waitpid(-group, nullptr, 0);
        if (pid > 0) {
          if (stop_wait_hook) stop_wait_hook(1);
          continue;
        }
        if (errno != EINTR) break;
        if (comm_now_ms() >= kill_at) Comm_Group_Signal(&leader, SIGKILL);
        if (stop_wait_hook) stop_wait_hook(0);
      }
      setitimer(ITIMER_REAL, &none, nullptr);
      if (keep_ended) sigaction(SIGCHLD, &old_chld, nullptr);
      sigaction(SIGALRM, &old_alrm, nullptr);
    }
  } else if (instance->select) {
    // Accepted connections are held only by their loop records.
    comm_async_drop_instance(instance);
    Comm_Select_Finit(instance->select);
    comm_free(instance->select);
    instance->select = nullptr;
  }
  Comm_Instance_Destroy(instance, 1);
  errno = error;
  return result;
}
