#include "updater/helper/OrvFile.h"

#include <errno.h>
#include <fcntl.h>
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
  // Only a regular file: a FIFO or device is neither waited on nor read.
  int fd = OpenRegularFile(path, flags | O_LARGEFILE, mode);
  if (fd < 0) return OrvInvalidHandle();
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
