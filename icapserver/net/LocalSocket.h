// Net::LocalSocket: a UNIX-domain stream socket with the conventions of
// Net::NetSocket; the address is a path. Listen does not remove an existing
// file at the path, and nothing removes the path when the socket closes.
// Public header.
#ifndef ICAPSERVER_NET_LOCALSOCKET_H
#define ICAPSERVER_NET_LOCALSOCKET_H

#include <sys/un.h>

#include "icapserver/net/ConnectCommon.h"
#include "icapserver/net/Fd_IO.h"
#include "icapserver/net/SockCommon.h"

namespace Net {

class LocalSocket : public Fd_IO {
 public:
  typedef sockaddr_un address_type;

  LocalSocket() : sock_(this), connect_(this) {}
  LocalSocket(boost::shared_ptr<IHandler> handler, int read_timeout, int write_timeout, int fd, bool blocking)
      : Fd_IO(handler, read_timeout, write_timeout, fd, blocking), sock_(this), connect_(this) {}
  ~LocalSocket() override {}

  virtual int Accept(boost::shared_ptr<LocalSocket> target);
  // "Cannot bind to address <path> : <system text>" when bind or listen fails.
  virtual int Listen(const char* path, int backlog);
  virtual int SockName(sockaddr_un& address);
  virtual int Poll(short type, int timeout);
  virtual int Connect(const char* path);

  // All bytes zeroed, AF_UNIX, the path copied with a limit of 108 bytes (a
  // path of exactly 108 bytes has no terminating zero). Always 0.
  int local_addr(const char* path, sockaddr_un& address);

 private:
  SockCommon<sockaddr_un, LocalSocket> sock_;
  ConnectCommon<sockaddr_un, LocalSocket> connect_;
};

}  // namespace Net

#endif  // ICAPSERVER_NET_LOCALSOCKET_H
