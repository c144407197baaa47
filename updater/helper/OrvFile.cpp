#include "updater/helper/OrvFile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "updater/helper/FolderHandle.h"

namespace {

bool IsValid(OrvHandle handle) { return handle != nullptr && handle != OrvInvalidHandle(); }

// Larger single reads are cut here; a short read is allowed by the contract.
const uint32_t kMaxReadPiece = 0x7ffff000u;

}  // namespace

OrvHandle OrvCreateFile(const char* path, uint32_t access, uint32_t /*share_mode*/, void* /*security*/,
                        uint32_t disposition) {
  if (!path) {
    errno = EINVAL;
    return OrvInvalidHandle();
  }
  int flags;
  mode_t mode;
  if (access == ORV_GENERIC_READ) {
    flags = O_RDONLY;
    mode = 0400;
  } else if (access == ORV_GENERIC_WRITE) {
    flags = O_WRONLY;
    mode = 0200;
  } else {
    flags = O_RDWR;
    mode = 0600;
  }
  switch (disposition) {
    case ORV_CREATE_NEW:
    case ORV_OPEN_ALWAYS:
      flags |= O_CREAT;
      break;
    case ORV_CREATE_ALWAYS:
      flags |= O_CREAT | O_TRUNC;
      break;
    case ORV_TRUNCATE_EXISTING:
      flags |= O_TRUNC;
      break;
    default:
      break;
  }
  // The descriptor is not handed to the commands the updater starts.
  // A FIFO, socket or device is neither waited on nor read (a folder opens
  // and fails at its first read). Below an installed files' folder the file
  // is reached without following a link, and only a regular one opens.
  int fd = ReadAnchors::AnchorOf(path).empty()
               ? open(path, flags | O_LARGEFILE | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode)
               : OpenRegularFile(path, flags | O_LARGEFILE, mode);
  if (fd < 0) return OrvInvalidHandle();
  struct stat info;
  if (fstat(fd, &info) != 0 || !(S_ISREG(info.st_mode) || S_ISDIR(info.st_mode)) ||
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    const int saved = S_ISREG(info.st_mode) || S_ISDIR(info.st_mode) ? errno : ENXIO;
    close(fd);
    errno = saved;
    return OrvInvalidHandle();
  }
  OrvFileRecord* record = new (std::nothrow) OrvFileRecord;
  char* copy = record ? strdup(path) : nullptr;
  if (!copy) {
    int saved = errno;
    delete record;
    close(fd);
    errno = saved ? saved : ENOMEM;
    return OrvInvalidHandle();
  }
  record->path = copy;
  record->fd = fd;
  return record;
}

bool OrvReadFile(OrvHandle handle, void* buffer, uint32_t size, uint32_t* bytes_read) {
  if (bytes_read) *bytes_read = 0;
  if (!IsValid(handle) || handle->fd < 0 || (!buffer && size > 0)) return false;
  if (size > kMaxReadPiece) size = kMaxReadPiece;
  ssize_t got;
  do {
    got = read(handle->fd, buffer, size);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return false;
  if (bytes_read) *bytes_read = static_cast<uint32_t>(got);
  return true;
}

bool OrvCloseHandle(OrvHandle handle) {
  if (!IsValid(handle)) return false;
  if (handle->fd >= 0) close(handle->fd);
  std::free(handle->path);
  delete handle;
  return true;
}
