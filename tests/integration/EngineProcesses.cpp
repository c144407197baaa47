/*
 * Finds a service's processes through /proc alone: listening sockets under a folder are gathered
 * by inode, the descriptors of the processes are matched against those inodes, and FindEngine
 * pairs the resulting process groups by socket name. Nothing is kept between calls, so each result
 * is a snapshot of processes that may come and go meanwhile. Two further helpers list service
 * folders and sum up test rounds.
 */
#include "tests/integration/EngineProcesses.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "tests/integration/VantordHarness.h"

namespace vantordtest {

namespace {

std::string Base(const std::string& path) { return path.substr(path.rfind('/') + 1); }

}  // namespace

std::map<unsigned long, std::string> ListeningSockets(const std::string& folder) {
  std::map<unsigned long, std::string> found;
  std::ifstream in("/proc/net/unix");
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, refs, protocol, flags, type, state;
    unsigned long inode = 0;
    std::string path;
    // A socket without a path lacks the last field, so the read fails and the line is skipped.
    if (!(fields >> slot >> refs >> protocol >> flags >> type >> state >> inode >> path)) continue;
    if ((std::stoul(flags, nullptr, 16) & 0x10000) == 0) continue;  // not listening
    // The slash is part of the comparison, so "/tmp/ab/s" does not count as lying under "/tmp/a".
    if (path.compare(0, folder.size() + 1, folder + "/") == 0) found[inode] = path;
  }
  return found;
}

std::multimap<pid_t, std::string> SocketHolders(const std::map<unsigned long, std::string>& sockets) {
  std::multimap<pid_t, std::string> holders;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return holders;
  while (struct dirent* entry = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(atoi(entry->d_name));
    // atoi gives 0 for entries such as "self" or "net", which leaves the numbered process folders.
    if (pid <= 0) continue;
    const std::string fds = std::string("/proc/") + entry->d_name + "/fd";
    DIR* dir = opendir(fds.c_str());
    // The process may have ended since readdir, or its descriptors may not be readable by this
    // user.
    if (dir == nullptr) continue;
    while (struct dirent* fd = readdir(dir)) {
      char target[256];
      const ssize_t n = readlink((fds + "/" + fd->d_name).c_str(), target, sizeof(target) - 1);
      if (n <= 0) continue;
      // readlink does not terminate its result; the size passed above leaves room for this byte.
      target[n] = '\0';
      unsigned long inode = 0;
      if (sscanf(target, "socket:[%lu]", &inode) != 1) continue;
      auto it = sockets.find(inode);
      if (it == sockets.end()) continue;
      const pid_t group = ProcessGroup(pid);
      // Processes of one group that share an inherited socket add the same pair repeatedly;
      // FindEngine's set reduces them to distinct groups.
      if (group > 0) holders.insert({group, it->second});
    }
    closedir(dir);
  }
  closedir(proc);
  return holders;
}

EngineGroups FindEngine(const std::string& temp_folder, pid_t manager) {
  EngineGroups groups;
  const std::multimap<pid_t, std::string> holders = SocketHolders(ListeningSockets(temp_folder));
  std::set<pid_t> found;
  for (const auto& holder : holders)
    if (holder.first != manager) found.insert(holder.first);
  for (pid_t group : found) {
    char prefix[32];
    // Group 4660 gives "ke1234". If another group, not the manager's, holds a socket with that
    // prefix, 4660 is the daemon and the holder the local server. Without such a pair the result
    // keeps its zeros and empty path.
    snprintf(prefix, sizeof(prefix), "ke%x", static_cast<unsigned>(group));
    for (const auto& holder : holders) {
      if (holder.first == group || holder.first == manager) continue;
      if (Base(holder.second).compare(0, strlen(prefix), prefix) == 0) {
        groups.daemon = group;
        groups.local = holder.first;
        for (const auto& own : holders)
          if (own.first == group) groups.daemon_socket = own.second;
      }
    }
  }
  return groups;
}

// Returns bare names, not paths, and an empty list if the folder cannot be opened.
std::vector<std::string> ServiceFoldersIn(const std::string& temp_folder) {
  std::vector<std::string> found;
  if (DIR* dir = opendir(temp_folder.c_str())) {
    while (struct dirent* entry = readdir(dir))
      if (std::strncmp(entry->d_name, "vantor-comm-", 12) == 0) found.push_back(entry->d_name);
    closedir(dir);
  }
  return found;
}

Recovery RecoveryOf(const std::vector<Round>& rounds) {
  // Walks back over the right rounds at the end, so the list must be in sending order. Right,
  // wrong, right, right sent at 1, 2, 3, 4 gives first_right 3 and wrong 1; an empty list gives -1
  // and 0.
  size_t first_right = rounds.size();
  while (first_right > 0 && rounds[first_right - 1].right) --first_right;
  Recovery recovery = {first_right < rounds.size() ? rounds[first_right].sent : -1, 0};
  for (const Round& round : rounds) recovery.wrong += round.right ? 0 : 1;
  return recovery;
}

}  // namespace vantordtest
