// The engine service's processes of a vantord under test, found from
// outside: through the UNIX sockets they listen on inside the server's
// temporary folder (/proc/net/unix keeps a socket's path after its file
// has been removed) and the processes that hold them.
#ifndef TESTS_INTEGRATION_ENGINEPROCESSES_H
#define TESTS_INTEGRATION_ENGINEPROCESSES_H

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace vantordtest {

// The listening UNIX sockets whose path lies under `folder`, by inode.
std::map<unsigned long, std::string> ListeningSockets(const std::string& folder);

// For every process that holds one of the sockets: its process group and
// the socket's path.
std::multimap<pid_t, std::string> SocketHolders(const std::map<unsigned long, std::string>& sockets);

// The engine service of one server: the daemon's process group and socket,
// and the local scan server's group.
struct EngineGroups {
  pid_t daemon = 0;
  pid_t local = 0;
  std::string daemon_socket;
};

// The engine service of the server whose manager is `manager` now: the
// daemon holds its own socket, and the local scan server's socket name
// begins with "ke" and the daemon's pid in hex (the daemon made the name).
EngineGroups FindEngine(const std::string& temp_folder, pid_t manager);

// The engine service's folders ("vantor-comm-...") in the temporary folder.
std::vector<std::string> ServiceFoldersIn(const std::string& temp_folder);

// A round of bodies sent side by side after a fault: when it was sent
// (seconds after the fault) and whether every answer was the right one.
struct Round {
  double sent;
  bool right;
};
// What the rounds since a fault show: when the first of the rounds that are
// right up to the last was sent (-1 when the last is wrong), and how many
// rounds were wrong.
struct Recovery {
  double first_right;
  int wrong;
};
Recovery RecoveryOf(const std::vector<Round>& rounds);

}  // namespace vantordtest

#endif  // TESTS_INTEGRATION_ENGINEPROCESSES_H
