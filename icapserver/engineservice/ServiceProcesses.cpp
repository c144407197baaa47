// The end of the service's process groups, and the holders of the local
// scan servers' sockets as /proc shows them (ServiceProcesses.h).
#include "icapserver/engineservice/ServiceProcesses.h"

#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "icapserver/engineservice/EngineService.h"
#include "icapserver/engineservice/ServiceFolder.h"
#include "icapserver/engineservice/ServiceInternal.h"
#include "icapserver/engineservice/ServiceRecord.h"
#include "icapserver/ipc/ShmLocker.h"

using namespace engine_service;

namespace {

// Where the service reports what it could not do (MoxEngine_SetWarningLog).
void (*warning_log)(const char* text) = nullptr;
// Runs before each reading of the socket list in the clearing
// (EngineService_SetClearingLookHook).
void (*clearing_look_hook)() = nullptr;

// Reports what the service could not do, and goes on: through the log the
// caller set, else the system log.
void Warn(const std::string& text) {
  if (warning_log != nullptr)
    warning_log(text.c_str());
  else
    syslog(LOG_WARNING, "%s", text.c_str());
}

// A process as /proc/<pid>/stat shows it: fields 1, 3 and 5.
struct ProcessEntry {
  pid_t pid;
  char state;
  pid_t group;
};

// Every process of the machine (of the pid namespace) now.
std::vector<ProcessEntry> Processes() {
  std::vector<ProcessEntry> found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (struct dirent* entry = readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::ifstream in(std::string("/proc/") + entry->d_name + "/stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    const size_t close_paren = line.rfind(')');
    if (close_paren == std::string::npos || close_paren + 2 > line.size()) continue;
    std::istringstream fields(line.substr(close_paren + 2));
    ProcessEntry process = {static_cast<pid_t>(atoi(entry->d_name)), 0, 0};
    long parent = 0;
    long pgrp = 0;
    if (fields >> process.state >> parent >> pgrp) {
      process.group = static_cast<pid_t>(pgrp);
      found.push_back(process);
    }
  }
  closedir(proc);
  return found;
}

bool Gone(const ProcessEntry& process) { return process.state == 'Z' || process.state == 'X'; }

// The identity under which the group of `member`, a process known to be
// one of the service's, may be signalled: its leader's when the leader
// runs, else one that only the group's remaining members (in the member's
// session) match. False when the member has ended meanwhile.
bool GroupIdentityOf(pid_t member, Comm_Process_Identity* out) {
  const pid_t group = getpgid(member);
  Comm_Process_Identity own;
  if (group <= 1 || Comm_Process_Identify(member, &own) != COMM_OK) return false;
  if (Comm_Process_Identify(group, out) == COMM_OK && getpgid(group) == group) return true;
  *out = Comm_Process_Identity{group, own.session, 1, -1, 0};
  return true;
}

// A listening socket bound at a path inside the service's folder.
struct ServiceSocket {
  unsigned long inode;
  std::string path;
};

// The listening sockets bound at paths inside the service's folder (other
// than the daemon's). /proc/net/unix keeps a socket's path after its file
// has been removed, and lists the socket while anything holds it: a
// process, or a message in flight that carries it.
std::vector<ServiceSocket> ServiceSockets() {
  std::vector<ServiceSocket> sockets;
  const std::string prefix = service_dir + "/";
  std::ifstream in("/proc/net/unix");
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, refs, protocol, flags, type, state, name;
    unsigned long inode = 0;
    if (!(fields >> slot >> refs >> protocol >> flags >> type >> state >> inode)) continue;
    if ((std::strtoul(flags.c_str(), nullptr, 16) & 0x10000) == 0) continue;  // not listening
    // The path is the rest of the line: the temporary folder's name may
    // hold blanks.
    std::getline(fields >> std::ws, name);
    if (name.compare(0, prefix.size(), prefix) == 0 && name != manager_path) sockets.push_back({inode, name});
  }
  return sockets;
}

// The effective user id of a process (/proc/<pid>/status), or -1.
long EffectiveUser(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, 4, "Uid:") != 0) continue;
    std::istringstream fields(line.substr(4));
    long real = -1, effective = -1;
    return fields >> real >> effective ? effective : -1;
  }
  return -1;
}

bool Contains(const std::vector<unsigned long>& inodes, unsigned long inode) {
  return std::find(inodes.begin(), inodes.end(), inode) != inodes.end();
}

// Which of the inodes a process holds among its descriptors (none when
// its descriptors cannot be read: it has ended, or is not ours to see).
std::vector<unsigned long> SocketsHeldBy(pid_t pid, const std::vector<unsigned long>& inodes) {
  std::vector<unsigned long> held;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(fds.c_str());
  if (dir == nullptr) return held;
  while (struct dirent* fd = readdir(dir)) {
    char target[64];
    const ssize_t n = readlink((fds + "/" + fd->d_name).c_str(), target, sizeof(target) - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    unsigned long inode = 0;
    if (sscanf(target, "socket:[%lu]", &inode) == 1 && Contains(inodes, inode) && !Contains(held, inode))
      held.push_back(inode);
  }
  closedir(dir);
  return held;
}

// What one look through the processes found of the sockets: the process
// groups of the service's user that hold one (each local scan server leads
// its own group), and the sockets that a process which is not the
// service's to end holds (this process or its group, another user's).
struct SocketHolders {
  std::vector<Comm_Process_Identity> groups;
  std::vector<unsigned long> kept;
};

SocketHolders LookForHolders(const std::vector<unsigned long>& inodes) {
  SocketHolders found;
  for (const ProcessEntry& process : Processes()) {
    if (Gone(process)) continue;
    const std::vector<unsigned long> held = SocketsHeldBy(process.pid, inodes);
    if (held.empty()) continue;
    Comm_Process_Identity group;
    if (process.pid == getpid() || EffectiveUser(process.pid) != static_cast<long>(geteuid())) {
      found.kept.insert(found.kept.end(), held.begin(), held.end());
    } else if (GroupIdentityOf(process.pid, &group)) {
      // A member that ended meanwhile is looked for again at the next look.
      if (group.pid == getpgrp())
        found.kept.insert(found.kept.end(), held.begin(), held.end());
      else
        found.groups.push_back(group);
    }
  }
  return found;
}

// The same where /proc shows another pid namespace, whose numbers name
// other processes or none: each socket is asked who listens at it. A
// connection to a listening socket carries the credentials of the process
// that put it to listen, a server's leader, by its number in the caller's
// namespace (the kernel's own translation), which is the number of the
// leader's group; the group holds the number while the socket accepts (its
// processes alone hold the socket). Groups found so come with start time
// 0, and are signalled by their number alone. A socket that cannot be
// asked (its file gone, its processes ending, another user's) is looked at
// again at the next look, as one whose holder was not seen.
SocketHolders LookThroughSockets(const std::vector<ServiceSocket>& sockets) {
  SocketHolders found;
  for (const ServiceSocket& socket : sockets) {
    struct ucred peer = {0, 0, 0};
    socklen_t length = sizeof(peer);
    int error = -1;
    const int fd = InOwnFolder(socket.path) == 1 && socket.path.size() < sizeof(sockaddr_un{}.sun_path)
                       ? ConnectWithoutWait(socket.path, &error)
                       : -1;
    const bool asked = fd >= 0 && (error == 0 || error == EAGAIN) &&
                       getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0;
    if (fd >= 0) close(fd);
    if (asked && peer.pid > 1 && peer.uid == geteuid() && peer.pid != getpgrp())
      found.groups.push_back(Comm_Process_Identity{peer.pid, 0, 0, -1, 0});
  }
  return found;
}

}  // namespace

namespace engine_service {

void Rest(int64_t* pause_ms) {
  struct timespec ts = {0, static_cast<long>(*pause_ms) * 1000 * 1000};
  nanosleep(&ts, nullptr);
  *pause_ms = *pause_ms * 2 > 100 ? 100 : *pause_ms * 2;
}

bool StoppedLongEnough(bool stopped_now, int64_t* since_ms) {
  if (!stopped_now) {
    *since_ms = 0;
    return false;
  }
  const int64_t now = NowMs();
  if (*since_ms == 0) *since_ms = now;
  return now - *since_ms >= MoxDaemonWatch::kConfirmMs;
}

void AwaitGroupEnd(const Comm_Process_Identity& leader) {
  if (leader.pid <= 1) return;
  const int64_t end = NowMs() + kDaemonStopMs;
  int64_t pause_ms = 1;
  while (Comm_Group_Is_Running(&leader) == 1) {
    if (NowMs() >= end) {
      Comm_Group_Signal(&leader, SIGKILL);
      break;
    }
    Rest(&pause_ms);
  }
}

void EndLocalServers() {
  int64_t end = -1;  // from the first look on
  std::vector<unsigned long> kept;
  std::vector<Comm_Process_Identity> ended;
  int64_t pause_ms = 1;
  bool none_left_before = false;
  for (;;) {
    if (clearing_look_hook != nullptr) clearing_look_hook();
    std::vector<ServiceSocket> left;
    for (const ServiceSocket& socket : ServiceSockets())
      if (!Contains(kept, socket.inode)) left.push_back(socket);
    if (left.empty()) {
      if (none_left_before) return;
      none_left_before = true;
      int64_t agree_ms = kLocalServersAgreeMs;
      Rest(&agree_ms);
      continue;
    }
    none_left_before = false;
    if (end >= 0 && NowMs() >= end) {
      for (const ServiceSocket& socket : left)
        Warn("Cannot end the local scan server at " + socket.path + " (socket " + std::to_string(socket.inode) +
             "): its socket is still held " + std::to_string(kLocalServersClearMs / 1000) +
             " s after the first look or the last that ended a server, by no process that can be seen or by one "
             "that does not end when killed; it may serve on with the bases it had");
      return;
    }
    std::vector<unsigned long> inodes;
    for (const ServiceSocket& socket : left) inodes.push_back(socket.inode);
    const SocketHolders found = Ipc::ProcIsOwnPidNamespace() ? LookForHolders(inodes) : LookThroughSockets(left);
    bool ended_new = false;
    for (const Comm_Process_Identity& group : found.groups) {
      if (group.start_time == 0)
        kill(-group.pid, SIGKILL);  // a listener's group (LookThroughSockets)
      else
        Comm_Group_Signal(&group, SIGKILL);
      const bool before = std::any_of(ended.begin(), ended.end(), [&](const Comm_Process_Identity& other) {
        return other.pid == group.pid && other.start_time == group.start_time;
      });
      if (!before) ended.push_back(group);
      ended_new = ended_new || !before;
    }
    kept.insert(kept.end(), found.kept.begin(), found.kept.end());
    if (end < 0 || ended_new) end = NowMs() + kLocalServersClearMs;
    Rest(&pause_ms);
  }
}

}  // namespace engine_service

void MoxEngine_SetWarningLog(void (*log)(const char* text)) { warning_log = log; }

void EngineService_SetClearingLookHook(void (*hook)()) { clearing_look_hook = hook; }
