// vantor_process_guard OWNER MARK CHANNEL_FD: the guard process of
// ProcessGuard.h. A test binary starts it before its main; it takes a pidfd
// of the binary, forks at once (the binary waits only for that) and the fork
// collects the pidfds that the binary and its forks send on CHANNEL_FD
// (ProcessGuardChannel.h; -1 where the binary could not make the socket),
// waits for the binary's end and stops what the binary left behind.
//
// It is a program of the host in every build tree, also where the test
// binaries are 32-bit programs run through an emulator: there its looks at
// the process table would cost an emulated program's time at every test.
//
// Every signal goes through a pidfd, never to a number: a process or group
// whose number was given to another process meanwhile is then no longer
// there to be signalled (ESRCH), and the other process is not touched.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ProcessGuardChannel.h"

namespace testsupport {
namespace {

// pidfd_send_signal's flag for the process group that the pidfd's process
// leads (kernel 6.9; the C library's headers may not name it yet).
constexpr unsigned kSignalProcessGroup = 1U << 2;

int PidfdOpen(pid_t pid) {
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0 || fd > 2) return fd;
  // Never one of the standard numbers, which the guard points at /dev/null.
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  close(fd);
  return moved;
}

int PidfdSignal(int pidfd, int sig, unsigned flags) {
  return static_cast<int>(
      syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, static_cast<unsigned long>(flags)));
}

// Whether the pidfd's process has ended (a zombie has).
bool Exited(int pidfd) {
  pollfd ready{pidfd, POLLIN, 0};
  return poll(&ready, 1, 0) > 0;
}

bool ReadWhole(const std::string& path, std::string& text) {
  text.clear();
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[8192];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof(buffer))) > 0) text.append(buffer, static_cast<size_t>(got));
  close(fd);
  return got == 0;
}

struct ProcessStat {
  char state = 0;
  pid_t group = 0;
  unsigned long long start = 0;
};

// /proc/<pid>/stat: the state, the process group and the start time.
bool ReadProcessStat(pid_t pid, ProcessStat& stat) {
  std::string text;
  if (!ReadWhole("/proc/" + std::to_string(pid) + "/stat", text)) return false;
  const size_t close_paren = text.rfind(')');
  if (close_paren == std::string::npos) return false;
  // Fields from the state on: state ppid pgrp session tty tpgid flags minflt
  // cminflt majflt cmajflt utime stime cutime cstime priority nice threads
  // itrealvalue starttime.
  std::vector<std::string> fields;
  size_t at = close_paren + 2;
  while (at < text.size() && fields.size() < 20) {
    const size_t end = text.find(' ', at);
    fields.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  if (fields.size() < 20 || fields[0].empty()) return false;
  stat.state = fields[0][0];
  stat.group = static_cast<pid_t>(atol(fields[2].c_str()));
  stat.start = strtoull(fields[19].c_str(), nullptr, 10);
  return true;
}

bool Ended(const ProcessStat& stat) { return stat.state == 'Z' || stat.state == 'X'; }

// A pidfd that the binary or a fork sent, kept until its process or group
// has ended.
struct Held {
  uint32_t kind;
  pid_t pid;
  int fd;
};

// What one look found to stop: a held pidfd, or one opened for a marked
// process (closed once signalled).
struct Target {
  int fd;
  unsigned flags;
  bool opened;
};

struct Guard {
  pid_t owner = 0;
  ProcessStat owner_stat;
  int owner_fd = -1;  // a pidfd of the binary
  std::string mark;   // "NAME=1"
  int channel = -1;
  std::vector<Held> held;
  size_t prune_at = 64;
  // Whether the kernel signals a pidfd's process group; where it does not,
  // a registered group's leader alone is signalled.
  bool group_signals = true;

  unsigned FlagsFor(const Held& one) const {
    return one.kind == GuardMessage::kGroup && group_signals ? kSignalProcessGroup : 0;
  }

  // Whether a held pidfd still names something to stop. `live_groups`: the
  // numbers of the process groups with a member that has not ended (only to
  // tell a group of zombies from a running one; the signal itself goes
  // through the pidfd).
  bool Runs(const Held& one, const std::set<pid_t>& live_groups) {
    if (one.kind != GuardMessage::kGroup || !group_signals) return !Exited(one.fd);
    if (PidfdSignal(one.fd, 0, kSignalProcessGroup) == 0) return live_groups.count(one.pid) != 0;
    if (errno == EINVAL) {
      group_signals = false;
      return !Exited(one.fd);
    }
    return false;
  }

  // Takes what arrived on the channel; closes it once every sender has.
  void Receive() {
    while (channel >= 0) {
      GuardMessage message{};
      iovec data{&message, sizeof(message)};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)];
      msghdr header{};
      header.msg_iov = &data;
      header.msg_iovlen = 1;
      header.msg_control = control;
      header.msg_controllen = sizeof(control);
      const ssize_t got = recvmsg(channel, &header, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (got <= 0) {
        close(channel);
        channel = -1;
        break;
      }
      std::vector<int> fds;
      for (cmsghdr* part = CMSG_FIRSTHDR(&header); part != nullptr; part = CMSG_NXTHDR(&header, part)) {
        if (part->cmsg_level != SOL_SOCKET || part->cmsg_type != SCM_RIGHTS) continue;
        const size_t count = (part->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
          int fd;
          memcpy(&fd, CMSG_DATA(part) + i * sizeof(int), sizeof(int));
          fds.push_back(fd);
        }
      }
      const bool whole = got == static_cast<ssize_t>(sizeof(message)) && fds.size() == 1 &&
                         (message.kind == GuardMessage::kFork || message.kind == GuardMessage::kGroup);
      if (whole) held.push_back(Held{message.kind, message.pid, fds[0]});
      for (size_t i = whole ? 1 : 0; i < fds.size(); ++i) close(fds[i]);
    }
    // A test binary may fork thousands of times: what has ended is let go
    // once the list has doubled since it was last cut.
    if (held.size() >= prune_at) {
      const std::set<pid_t> live_groups = LiveGroups();
      std::vector<Held> kept;
      for (const Held& one : held) {
        if (Runs(one, live_groups))
          kept.push_back(one);
        else
          close(one.fd);
      }
      held.swap(kept);
      prune_at = std::max<size_t>(64, held.size() * 2);
    }
  }

  // The numbers of the process groups that have a member not ended.
  static std::set<pid_t> LiveGroups() {
    std::set<pid_t> groups;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return groups;
    while (const dirent* entry = readdir(proc)) {
      char* end = nullptr;
      const long number = strtol(entry->d_name, &end, 10);
      if (end == entry->d_name || *end != '\0') continue;
      ProcessStat stat;
      if (ReadProcessStat(static_cast<pid_t>(number), stat) && !Ended(stat)) groups.insert(stat.group);
    }
    closedir(proc);
    return groups;
  }

  bool Marked(pid_t pid) const {
    std::string environ_text;
    if (!ReadWhole("/proc/" + std::to_string(pid) + "/environ", environ_text)) return false;
    return environ_text.compare(0, mark.size() + 1, mark + '\0') == 0 ||
           environ_text.find('\0' + mark + '\0') != std::string::npos;
  }

  // What is left to stop: the held pidfds whose process or group runs, and
  // the processes that carry the mark. A marked process's pidfd is opened
  // first and the mark read again after: the signal through it then reaches
  // the process whose mark was read, or nothing (its number cannot have
  // passed to another process while it ran).
  std::vector<Target> Leftovers() {
    Receive();
    std::vector<Target> found;
    std::set<pid_t> live_groups;
    DIR* proc = opendir("/proc");
    if (proc != nullptr) {
      while (const dirent* entry = readdir(proc)) {
        char* end = nullptr;
        const long number = strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0') continue;
        const pid_t pid = static_cast<pid_t>(number);
        ProcessStat stat;
        if (!ReadProcessStat(pid, stat) || Ended(stat)) continue;
        live_groups.insert(stat.group);
        // What started before the binary is none of its own.
        if (pid == getpid() || pid == owner || stat.start < owner_stat.start) continue;
        if (!Marked(pid)) continue;
        const int fd = PidfdOpen(pid);
        if (fd < 0) continue;
        if (Marked(pid))
          found.push_back(Target{fd, 0, true});
        else
          close(fd);
      }
      closedir(proc);
    }
    for (const Held& one : held)
      if (Runs(one, live_groups)) found.push_back(Target{one.fd, FlagsFor(one), false});
    return found;
  }

  static void Release(std::vector<Target>& targets) {
    for (const Target& target : targets)
      if (target.opened) close(target.fd);
    targets.clear();
  }

  static void Signal(std::vector<Target>& targets, int sig) {
    for (const Target& target : targets) PidfdSignal(target.fd, sig, target.flags);
    Release(targets);
  }

  // SIGTERM to all, which lets a daemon remove what it made; SIGKILL to
  // whatever still runs 2 s later, and again to what those forked meanwhile.
  void StopLeftovers() {
    std::vector<Target> left = Leftovers();
    if (left.empty()) return;
    Signal(left, SIGTERM);
    const auto patience = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
      left = Leftovers();
      if (left.empty() || std::chrono::steady_clock::now() >= patience) break;
      Release(left);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (int round = 0; round < 100 && !left.empty(); ++round) {
      Signal(left, SIGKILL);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      left = Leftovers();
    }
    Release(left);
  }

  // Without a pidfd of the binary: whether the process with its number and
  // start time runs (only to tell when to look; nothing is signalled by it).
  bool OwnerRunsByNumber() const {
    ProcessStat now;
    return ReadProcessStat(owner, now) && now.start == owner_stat.start && !Ended(now);
  }

  void WaitForTheOwnersEnd() {
    for (;;) {
      pollfd ready[2] = {{owner_fd, POLLIN, 0}, {channel, POLLIN, 0}};
      const int timeout = owner_fd >= 0 ? -1 : 100;
      if (poll(ready, 2, timeout) < 0 && errno != EINTR) return;
      if (ready[1].revents != 0) Receive();
      if (owner_fd >= 0 ? ready[0].revents != 0 : !OwnerRunsByNumber()) return;
    }
  }
};

[[noreturn]] void RunGuard(Guard& guard) {
  // Out of the binary's session and process group: signals meant for the
  // binary or its group (ctest's, a terminal's, the test command's) do not
  // stop the guard before it has done its work, and it holds neither the
  // binary's output (ctest reads it to its end) nor its working folder.
  setsid();
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE}) signal(sig, SIG_IGN);
  const int null_fd = open("/dev/null", O_RDWR);
  for (int fd = 0; fd <= 2; ++fd) dup2(null_fd, fd);
  if (null_fd > 2) close(null_fd);
  if (chdir("/") != 0) {
  }
  guard.WaitForTheOwnersEnd();
  guard.StopLeftovers();
  _exit(0);
}

// Closes every descriptor from 3 on but `a` and `b`.
void CloseAllBut(int a, int b) {
  if (a > b) std::swap(a, b);
  int from = 3;
  for (int keep : {a, b}) {
    if (keep < from) continue;
    if (keep > from) close_range(static_cast<unsigned>(from), static_cast<unsigned>(keep - 1), 0);
    from = keep + 1;
  }
  close_range(static_cast<unsigned>(from), ~0U, 0);
}

}  // namespace
}  // namespace testsupport

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: vantor_process_guard OWNER MARK CHANNEL_FD\n");
    return 2;
  }
  static testsupport::Guard guard;
  guard.owner = static_cast<pid_t>(atol(argv[1]));
  guard.mark = argv[2];
  guard.channel = atoi(argv[3]);
  if (guard.owner <= 1 || guard.mark.empty()) return 2;
  // The binary waits for this start: its number names it now. Started by
  // anything else, the guard does nothing.
  if (getppid() != guard.owner || !testsupport::ReadProcessStat(guard.owner, guard.owner_stat)) return 2;
  guard.owner_fd = testsupport::PidfdOpen(guard.owner);
  // Nothing else of the binary's is held: a descriptor of a test's pipe or
  // socket would keep its other end from seeing an end.
  testsupport::CloseAllBut(guard.channel, guard.owner_fd);
  // Room for a pidfd of every fork that runs at once.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  const pid_t watcher = fork();
  if (watcher < 0) return 1;
  if (watcher > 0) _exit(0);
  testsupport::RunGuard(guard);
}
