// Which processes a server may still signal: the identity of a server's
// leader, recorded at its start, checked before each signal through its
// handle (a socket that only the group's processes hold the other end of),
// or else against /proc where /proc shows the caller's own pid namespace.
//
// A process group's number is free again once every member has ended, and
// the kernel may give it to any new process; a signal to a recorded group
// must then reach nobody. Everything here uses only calls that are safe in
// a signal handler (open, read, readlink, close, fstat, poll, getdents64,
// kill): the engine service's daemon stops its local scan server from one.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "icapserver/comm/CommPrivate.h"
#include "icapserver/ipc/ShmLocker.h"

namespace {

// ---- The handle -----------------------------------------------------------------

// The group's state by its handle: 1 while a process of the group holds
// the other end, 0 with errno ESRCH once none does (every process of the
// group has ended: its descriptors were closed as it ended, before it
// waited to be reaped), -1 when the identity has no handle here. The
// group's processes write nothing on it after the start's report, so
// anything to read is the end of the stream.
int GroupByHandle(const Comm_Process_Identity* leader) {
  if (!comm_handle_held(leader)) return -1;
  struct pollfd entry = {leader->handle, POLLIN, 0};
  int ready;
  while ((ready = poll(&entry, 1, 0)) == -1 && errno == EINTR) {
  }
  if (ready < 0) return -1;
  errno = ESRCH;
  return ready == 0 ? 1 : 0;
}

// Whether a number read in /proc names the process that the caller knows
// by it: false with errno ENOTSUP where /proc shows another pid namespace,
// or with the errno of a passing failure that left it untold.
bool ProcShowsOwnNumbers() {
  const int own = Ipc::ProcShowsOwnPidNamespace();
  if (own == 0) errno = ENOTSUP;
  return own == 1;
}

// A group's state where it is told before /proc is read: by its handle,
// or 0 (errno ESRCH) for a group that was never recorded, or 0 (errno
// ENOTSUP, or that of a passing failure) where /proc cannot tell it. -1:
// /proc is to be read.
int TellWithoutProc(const Comm_Process_Identity* leader) {
  errno = ESRCH;
  if (leader == nullptr || leader->pid <= 1) return 0;
  const int by_handle = GroupByHandle(leader);
  if (by_handle >= 0) return by_handle;
  errno = ESRCH;
  if (leader->start_time == 0 || !ProcShowsOwnNumbers()) return 0;
  return -1;
}

// ---- /proc ----------------------------------------------------------------------

// What the check needs of one /proc/<pid>/stat line.
struct StatFields {
  char state;
  int32_t group;
  Comm_Process_Identity identity;
};

// Reads an unsigned decimal number at *p and moves past it.
bool Number(const char*& p, const char* end, uint64_t* out) {
  if (p >= end || *p < '0' || *p > '9') return false;
  uint64_t value = 0;
  while (p < end && *p >= '0' && *p <= '9') value = value * 10 + static_cast<uint64_t>(*p++ - '0');
  *out = value;
  return true;
}

// Reads /proc/<pid>/stat: state (3), process group (5), session (6) and
// start time (22). The name (2) may hold blanks and parentheses, so the
// fields after it are counted from its last ')'. False with errno ESRCH
// when no such process runs; any other errno is a passing failure (a full
// descriptor table) that says nothing of the process.
bool ReadStat(int32_t pid, StatFields* out) {
  errno = ESRCH;
  if (pid <= 0) return false;
  char path[32] = "/proc/";
  char digits[16];
  int n = 0;
  for (uint32_t v = static_cast<uint32_t>(pid); v != 0; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
  size_t at = 6;
  while (n > 0) path[at++] = digits[--n];
  std::memcpy(path + at, "/stat", 6);
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) errno = ESRCH;
    return false;
  }
  char line[1024];
  size_t used = 0;
  int error = 0;
  for (;;) {
    const ssize_t got = read(fd, line + used, sizeof(line) - 1 - used);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) error = errno;
    if (got <= 0) break;
    used += static_cast<size_t>(got);
    if (used == sizeof(line) - 1) break;
  }
  close(fd);
  // A process that has ended since the open reads as nothing.
  errno = error == 0 ? ESRCH : error;
  if (error != 0 && error != ESRCH) return false;
  const char* end = line + used;
  const char* p = end;
  while (p > line && p[-1] != ')') --p;
  if (p == line || p + 2 >= end) return false;
  ++p;  // the blank after ')'
  out->state = *p++;
  uint64_t field = 0;
  uint64_t values[23] = {};
  // Fields 4 to 22, each after one blank; 4 may not be negative, nor 5, 6.
  for (int index = 4; index <= 22; ++index) {
    if (p >= end || *p != ' ') return false;
    ++p;
    if (p < end && *p == '-') {
      ++p;  // signed fields (tty group 8) only count here
    }
    if (!Number(p, end, &field)) return false;
    values[index] = field;
  }
  out->group = static_cast<int32_t>(values[5]);
  out->identity.pid = pid;
  out->identity.session = static_cast<int32_t>(values[6]);
  out->identity.start_time = values[22];
  return true;
}

bool Gone(char state) { return state == 'Z' || state == 'X' || state == 'x'; }

// Whether every live member of the group led by leader->pid (the leader
// itself has ended) belongs to the recorded server: each is in the leader's
// session and started no earlier than the leader. A group whose number was
// given to a new process after the server's ended fails this: its members
// came after the leader's session had ended. Nothing found: false with
// errno ESRCH; a listing or a member that could not be read for a passing
// reason: false with that errno, as nothing is known then.
bool MembersAreOurs(const Comm_Process_Identity* leader) {
  const int dir = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  bool any = false;
  bool ours = true;
  int error = 0;
  char buffer[4096];
  for (;;) {
    const long got = syscall(SYS_getdents64, dir, buffer, sizeof(buffer));
    if (got < 0) error = errno;
    if (got <= 0) break;
    for (long at = 0; at < got;) {
      // struct linux_dirent64: u64 inode, s64 offset, u16 record length,
      // u8 type, then the name.
      uint16_t length = 0;
      std::memcpy(&length, buffer + at + 16, sizeof(length));
      const char* name = buffer + at + 19;
      at += length;
      if (length == 0) break;
      uint64_t number = 0;
      const char* p = name;
      const char* name_end = name + std::strlen(name);
      if (!Number(p, name_end, &number) || p != name_end || number > INT32_MAX) continue;
      StatFields fields;
      if (!ReadStat(static_cast<int32_t>(number), &fields)) {
        if (errno != ESRCH) error = errno;
        continue;
      }
      if (fields.group != leader->pid || Gone(fields.state)) continue;
      any = true;
      if (fields.identity.session != leader->session || fields.identity.start_time < leader->start_time)
        ours = false;
    }
  }
  close(dir);
  if (any && !ours) {
    errno = ESRCH;
    return false;
  }
  errno = error == 0 ? ESRCH : error;
  return error == 0 && any;
}

}  // namespace

bool comm_handle_held(const Comm_Process_Identity* identity) {
  if (identity->handle_id == 0 || identity->handle < 0) return false;
  struct stat status;
  return fstat(identity->handle, &status) == 0 && S_ISSOCK(status.st_mode) &&
         static_cast<uint64_t>(status.st_ino) == identity->handle_id;
}

void Comm_Process_Identity_Release(Comm_Process_Identity* identity) {
  if (identity == nullptr) return;
  if (comm_handle_held(identity)) close(identity->handle);
  identity->handle = -1;
  identity->handle_id = 0;
}

int Comm_Process_Identify(int32_t pid, Comm_Process_Identity* out) {
  if (!ProcShowsOwnNumbers()) return COMM_SYSTEM;
  StatFields fields;
  if (!ReadStat(pid, &fields)) return errno == ESRCH ? COMM_NOT_FOUND : COMM_SYSTEM;
  *out = fields.identity;
  out->handle = -1;
  out->handle_id = 0;
  return COMM_OK;
}

int Comm_Process_Is_Stopped(const Comm_Process_Identity* process) {
  StatFields now;
  if (process == nullptr || process->pid <= 0 || !ProcShowsOwnNumbers() || !ReadStat(process->pid, &now)) return 0;
  if (now.identity.start_time != process->start_time || now.identity.session != process->session) return 0;
  return now.state == 'T' || now.state == 't' ? 1 : 0;
}

int Comm_Group_Is_Recorded(const Comm_Process_Identity* leader) {
  const int told = TellWithoutProc(leader);
  if (told >= 0) return told;
  StatFields now;
  if (ReadStat(leader->pid, &now)) {
    // The number is taken by a process: ours only if it is the leader we
    // started (a zombie leader still shows its start time).
    errno = ESRCH;
    return now.identity.start_time == leader->start_time && now.identity.session == leader->session &&
                   now.group == leader->pid
               ? 1
               : 0;
  }
  if (errno != ESRCH) return 0;
  return MembersAreOurs(leader) ? 1 : 0;
}

int Comm_Group_Is_Running(const Comm_Process_Identity* leader) {
  const int told = TellWithoutProc(leader);
  if (told >= 0) return told;
  StatFields now;
  if (ReadStat(leader->pid, &now)) {
    const bool recorded = now.identity.start_time == leader->start_time && now.identity.session == leader->session &&
                          now.group == leader->pid;
    if (recorded && !Gone(now.state)) return 1;
  } else if (errno != ESRCH) {
    return 0;
  }
  return MembersAreOurs(leader) ? 1 : 0;
}

int Comm_Group_Signal(const Comm_Process_Identity* leader, int sig) {
  if (!Comm_Group_Is_Recorded(leader)) return 0;
  // Never the caller's own group: 0 and 1 are excluded above.
  if (leader->pid == getpgrp()) {
    errno = EPERM;
    return 0;
  }
  return kill(-leader->pid, sig) == 0 ? 1 : 0;
}
