// Net::Fd: how the reactor sees a descriptor it watches: its handler, its
// read and write time-outs in seconds (-1 none) and its system descriptor
// number (-1 when there is none). It owns nothing by itself; what a subclass
// owns is said there. Also the status codes of every I/O call of the Net
// layer. Public header.
#ifndef ICAPSERVER_NET_FD_H
#define ICAPSERVER_NET_FD_H

#include <boost/shared_ptr.hpp>

namespace Net {

class IHandler;

// Returned as int by the I/O and socket calls.
enum IoStatus {
  IO_DONE = 0,
  IO_AGAIN = 1,    // would block (EAGAIN); nothing happened
  IO_EOF = 2,      // a read returned 0 bytes; the text is "Data EOF"
  IO_TIMEOUT = 3,  // only the single-descriptor Poll of the sockets
  IO_ERROR = 4,    // the descriptor's text and error number tell why
};

class Fd {
 public:
  virtual ~Fd() {}
  virtual boost::shared_ptr<IHandler> get_handler() const = 0;
  virtual void set_handler(boost::shared_ptr<IHandler> handler) = 0;
  virtual int get_read_timeout() const = 0;
  virtual int get_write_timeout() const = 0;
  virtual int get_fd() const = 0;
};

}  // namespace Net

#endif  // ICAPSERVER_NET_FD_H
