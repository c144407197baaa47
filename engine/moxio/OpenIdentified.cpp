#include "engine/moxio/OpenIdentified.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace moxio {

bool IsIdentified(int fd, const TFileId& expected) {
  struct stat info;
  return fd >= 0 && fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
         static_cast<uint64_t>(info.st_dev) == expected.device &&
         static_cast<uint64_t>(info.st_ino) == expected.inode;
}

namespace {

const int kIgnoredFlags = O_CREAT | O_TRUNC | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_PATH;

// Opens, through /proc/self/fd, the file that `place` (an O_PATH
// descriptor) stands for, when it is `expected`; -1 otherwise, with errno
// ENOENT where /proc is not there.
int OpenThrough(int place, int flags, const TFileId& expected) {
  if (!IsIdentified(place, expected)) {
    errno = EINVAL;
    return -1;
  }
  char self[32];
  std::snprintf(self, sizeof(self), "/proc/self/fd/%d", place);
  // The descriptor's own file, whatever the name leads to meanwhile.
  const int fd = open(self, (flags & ~kIgnoredFlags) | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0 && !IsIdentified(fd, expected)) {
    close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

}  // namespace

int OpenIdentified(const char* path, int flags, const TFileId& expected) {
  if (path == nullptr || path[0] == '\0' || !IsOnDisk(expected)) return -1;
  // O_PATH opens nothing: no device's open runs and no FIFO is waited for.
  const int place = open(path, O_PATH | O_CLOEXEC);
  if (place < 0) return -1;
  const int fd = OpenThrough(place, flags, expected);
  const int saved = errno;
  close(place);
  errno = saved;
  return fd;
}

int OpenIdentifiedAt(int folder, const char* entry, int flags, const TFileId& expected) {
  if (folder < 0 || entry == nullptr || entry[0] == '\0' || std::strchr(entry, '/') != nullptr ||
      !IsOnDisk(expected)) {
    errno = EINVAL;
    return -1;
  }
  const int place = openat(folder, entry, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (place < 0) return -1;
  int fd = OpenThrough(place, flags, expected);
  const bool no_proc = fd < 0 && errno == ENOENT;
  close(place);
  if (!no_proc) return fd;
  // No /proc: the entry itself, never what a link there leads to, and a
  // FIFO's open does not wait for a writer.
  fd = openat(folder, entry, (flags & ~kIgnoredFlags) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  const int status = fcntl(fd, F_GETFL);
  if (!IsIdentified(fd, expected) || status < 0 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
    close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

}  // namespace moxio
