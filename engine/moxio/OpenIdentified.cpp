#include "engine/moxio/OpenIdentified.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

namespace moxio {

bool IsIdentified(int fd, const TFileId& expected) {
  struct stat info;
  return fd >= 0 && fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
         static_cast<uint64_t>(info.st_dev) == expected.device &&
         static_cast<uint64_t>(info.st_ino) == expected.inode;
}

int OpenIdentified(const char* path, int flags, const TFileId& expected) {
  if (path == nullptr || path[0] == '\0' || !IsOnDisk(expected)) return -1;
  // O_PATH opens nothing: no device's open runs and no FIFO is waited for.
  const int place = open(path, O_PATH | O_CLOEXEC);
  if (place < 0) return -1;
  int fd = -1;
  if (IsIdentified(place, expected)) {
    char self[32];
    std::snprintf(self, sizeof(self), "/proc/self/fd/%d", place);
    // The descriptor's own file, whatever the name leads to meanwhile.
    fd = open(self, (flags & ~(O_CREAT | O_TRUNC | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_PATH)) | O_NOCTTY);
    if (fd >= 0 && !IsIdentified(fd, expected)) {
      close(fd);
      fd = -1;
    }
  }
  const int saved = errno;
  close(place);
  errno = saved;
  return fd;
}

}  // namespace moxio
