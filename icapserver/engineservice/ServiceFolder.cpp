// The service's folder and the socket paths in it (ServiceFolder.h).
#include "icapserver/engineservice/ServiceFolder.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "icapserver/comm/Comm.h"
#include "icapserver/engineservice/EngineService.h"
#include "icapserver/engineservice/MoxEngineError.h"
#include "icapserver/engineservice/ServiceRecord.h"

using namespace engine_service;

namespace engine_service {

const char* TempBase() {
  // A variable that is unset, empty or not both readable and writable is passed over, so an
  // unusable TMP still lets TEMP be tried.
  for (const char* name : {"TMP", "TEMP"}) {
    const char* value = std::getenv(name);
    if (value && *value && access(value, R_OK | W_OK) == 0) return value;
  }
  return "/tmp";
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  // "/a/ke1" gives "/a"; a path with no slash gives an empty string.
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

bool MakeSocketPath(int folder_fd, const std::string& folder, std::string* path, std::string* reason) {
  // The name's limit already counts the joining slash. On Linux, with 108 bytes in sun_path, the
  // limit is 107, so a folder of up to 88 bytes passes (88 + 19 = 107) and one of 89 is refused.
  if (folder.size() + kLongestSocketName > kLongestSocketPath) {
    *reason = "The socket paths in " + folder + " would pass the " + std::to_string(kLongestSocketPath) +
              " bytes of a UNIX socket address";
    return false;
  }
  char name[kLongestSocketName + 1];
  for (;;) {
    const int r = rand();
    // The pid has no padding and the random part has at least four digits: pid 4660 and r 171 give
    // "ke123400ab".
    snprintf(name, sizeof(name), "ke%x%04x", static_cast<unsigned>(getpid()), static_cast<unsigned>(r));
    const int fd = openat(folder_fd, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (fd >= 0) {
      close(fd);
      // bind makes the socket file itself and fails on a name that exists, so the placeholder has
      // to go.
      unlinkat(folder_fd, name, 0);
      *path = folder + "/" + name;
      return true;
    }
    // A name already taken leads to another draw; other errors, such as a full disk, would repeat
    // and end the loop.
    if (errno == EEXIST || errno == EAGAIN || errno == ETXTBSY) continue;
    *reason = "Cannot create a file in " + folder + " " + strerror(errno);
    return false;
  }
}

std::string OpenFailure(const std::string& folder, bool* foreign) {
  *foreign = Comm_Private_Dir_Is_Foreign(errno) != 0;
  if (*foreign) return folder + " is not a private folder of the service";
  return "Cannot open " + folder + " " + strerror(errno);
}

int OpenServiceDir(std::string* reason, bool* foreign) {
  *foreign = false;
  int fd = Comm_Private_Dir_Open(service_dir.c_str());
  if (fd < 0 && errno == ENOENT) {
    // EEXIST is accepted because another process may have made the folder since the first open;
    // the second open then judges what is there.
    if (mkdir(service_dir.c_str(), 0700) != 0 && errno != EEXIST) {
      *reason = "Cannot create " + service_dir + " " + strerror(errno);
      return -1;
    }
    fd = Comm_Private_Dir_Open(service_dir.c_str());
  }
  if (fd < 0) *reason = OpenFailure(service_dir, foreign);
  return fd;
}

int InOwnFolder(const std::string& path) {
  const int fd = Comm_Private_Dir_Open(FolderOf(path).c_str());
  if (fd < 0) return errno == ENOENT || Comm_Private_Dir_Is_Foreign(errno) ? 0 : -1;
  close(fd);
  return 1;
}

int ConnectWithoutWait(const std::string& path, int* error) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct sockaddr_un addr;
  std::memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  // The length is not checked here, so callers must do it first; the zeroed address supplies the
  // terminating NUL.
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  int rc;
  do {
    rc = connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr));
  } while (rc == -1 && errno == EINTR);
  *error = rc == 0 ? 0 : errno;
  return fd;
}

bool Listening(const std::string& path) {
  if (path.empty() || path.size() >= sizeof(sockaddr_un{}.sun_path)) return false;
  const int own = InOwnFolder(path);
  // Folds three answers into two: 0 (not the service's) gives false, -1 (cannot be told) gives
  // true.
  if (own <= 0) return own < 0;
  int error = 0;
  const int fd = ConnectWithoutWait(path, &error);
  if (fd < 0) return true;  // nothing known: take it as alive
  close(fd);
  return error == 0 || error == EAGAIN;
}

void NewServiceDir(std::string* dir, std::string* path) {
  char made[kPathSize + 1];
  if (Comm_Private_Dir_Create(made, sizeof(made)) != COMM_OK)
    throw MoxEngineError(MOX_ERR_SERVICE_START, "Cannot create a file in " + std::string(TempBase()) + " " +
                                                    strerror(errno));
  std::string reason;
  bool foreign = false;
  const int fd = Comm_Private_Dir_Open(made);
  if (fd < 0) reason = OpenFailure(made, &foreign);
  // When the open failed, MakeSocketPath is not run and the reason from OpenFailure stands.
  const bool ok = fd >= 0 && MakeSocketPath(fd, made, path, &reason);
  if (fd >= 0) close(fd);
  if (!ok) {
    // The new folder is removed before the throw, so a failed start leaves neither output set.
    Comm_Private_Dir_Remove(made);
    throw MoxEngineError(MOX_ERR_SERVICE_START, reason);
  }
  *dir = made;
}

}  // namespace engine_service

// Here -1 counts as no, unlike in Listening, which takes doubt as alive.
bool MoxEngine_InServiceFolder(const std::string& path) { return InOwnFolder(path) > 0; }

size_t MoxEngine_TempFolderLimit() {
  return kLongestSocketPath - COMM_PRIVATE_DIR_NAME_LENGTH - kLongestSocketName;
}
