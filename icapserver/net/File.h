// Net::File: a file opened by path, read and written like any Net::Fd_IO.
// Public header.
#ifndef ICAPSERVER_NET_FILE_H
#define ICAPSERVER_NET_FILE_H

#include "icapserver/net/Fd_IO.h"

namespace Net {

class File : public Fd_IO {
 public:
  // Open flag bits.
  enum OpenFlags { OPEN_READ = 2, OPEN_WRITE = 4, OPEN_CREATE = 8, OPEN_TRUNCATE = 16 };

  File() {}
  File(boost::shared_ptr<IHandler> handler, int fd, bool blocking) : Fd_IO(handler, -1, -1, fd, blocking) {}

  // Closes what the object held, then open(2) with the access mode of the
  // read and write bits (neither: read-only), O_CREAT and O_TRUNC from their
  // bits, and mode; sets close-on-exec and, unless blocking, O_NONBLOCK.
  // Status 0 or 4 ("open(): " + system text).
  virtual int Open(const char* path, int flags, int mode);
};

}  // namespace Net

#endif  // ICAPSERVER_NET_FILE_H
