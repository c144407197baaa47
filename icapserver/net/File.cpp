/*
 * Opens a path into the inherited descriptor slot, closing the previous descriptor first, and
 * reports failure by status and text as Fd_IO does.
 */
#include "icapserver/net/File.h"

#include <fcntl.h>

namespace Net {

int File::Open(const char* path, int flags, int mode) {
  Close();
  int access = O_RDONLY;
  bool read = flags & OPEN_READ;
  bool write = flags & OPEN_WRITE;
  if (read && write)
    access = O_RDWR;
  else if (write)
    access = O_WRONLY;
  if (flags & OPEN_CREATE) access |= O_CREAT;
  if (flags & OPEN_TRUNCATE) access |= O_TRUNC;
  fd_ = ::open(path, access, static_cast<mode_t>(mode));
  if (fd_ < 0) {
    fd_ = -1;
    record_error("open(): ");
    return IO_ERROR;
  }
  if (CloseExec(true) != IO_DONE) return IO_ERROR;
  // A fresh descriptor blocks, so only the non-blocking mode needs a call.
  if (!blocking_ && Block(false) != IO_DONE) return IO_ERROR;
  return IO_DONE;
}

}  // namespace Net
