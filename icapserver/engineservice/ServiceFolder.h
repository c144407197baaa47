// The engine service's folder and the socket paths in it: a private folder
// (mode 0700) of the service's user under the temporary folder, made
// again when a cleaner has removed it, and the fresh socket names the
// daemon and its local scan servers listen at. Nothing here connects to a
// socket, or works inside a folder, that is not in a private folder of the
// service's user (Comm_Private_Dir_Open).
//
// Internal header of the engine service.
#ifndef ICAPSERVER_ENGINESERVICE_SERVICEFOLDER_H
#define ICAPSERVER_ENGINESERVICE_SERVICEFOLDER_H

#include <sys/un.h>

#include <cstddef>
#include <string>

namespace engine_service {

// The longest path the service keeps (without its terminating NUL).
const int kPathSize = 4095;

// The longest socket name the service gives: "/ke", the pid and the random
// part, each at most 8 hex digits.
const size_t kLongestSocketName = 3 + 8 + 8;
// The longest path a UNIX socket address holds with its terminating NUL.
const size_t kLongestSocketPath = sizeof(sockaddr_un{}.sun_path) - 1;

// The temporary folder: TMP, else TEMP, when it names a folder this
// process can read and write, else /tmp.
const char* TempBase();

// The folder part of a socket path inside the service's folder.
std::string FolderOf(const std::string& path);

// Reserves a fresh name "ke<pid><random>" in the folder open as folder_fd:
// created exclusively, closed and removed again, so that the socket can
// take it.
bool MakeSocketPath(int folder_fd, const std::string& folder, std::string* path, std::string* reason);

// Why Comm_Private_Dir_Open failed on `folder`, with errno as it left it:
// the name holds something else than a private folder of the service's
// user (*foreign), or a passing failure (a full descriptor table, no
// memory) that says nothing of the folder.
std::string OpenFailure(const std::string& folder, bool* foreign);

// The service's folder, opened for work inside it (Comm_Private_Dir_Open):
// made again first when it has gone, as a cleaner of temporary files may
// remove it. -1 with the reason otherwise; *foreign when the name holds
// anything else than a private folder of the service's user (a link,
// another user's folder, a file), as against a failure to make or open it.
int OpenServiceDir(std::string* reason, bool* foreign);

// Whether the folder of a socket path is a private folder of the service's
// user: only there is a socket the service's own. -1 (errno) when that
// cannot be told for a passing reason.
int InOwnFolder(const std::string& path);

// A socket that does not wait, connected to the socket path (which fits a
// socket address): the descriptor, which the caller closes, and in *error
// 0 or the connect's errno; -1 when no socket could be made.
int ConnectWithoutWait(const std::string& path, int* error);

// Whether a server listens at the socket path: a connect that does not
// wait. A server whose backlog is full still lives; a refused connect or a
// missing socket means that nobody serves the path any more. A path whose
// folder is not the service's own is not the service's, whoever listens
// there: it is not connected to. What cannot be looked at for a passing
// reason (a full descriptor table) is taken as alive: nothing changes.
bool Listening(const std::string& path);

// A new private folder under the temporary folder, with a fresh socket
// path for the daemon inside it.
// Throws MoxEngineError code 3 when either cannot be made.
void NewServiceDir(std::string* dir, std::string* path);

}  // namespace engine_service

#endif  // ICAPSERVER_ENGINESERVICE_SERVICEFOLDER_H
