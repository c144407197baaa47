// Net::NetSocket: the TCP socket: listening sockets, accepted connections and
// outgoing connections. A Net::Fd_IO (it owns and closes its descriptor) with
// listen, accept, connect, the local and peer address and a wait on its own
// descriptor. Calls return IoStatus values and never throw. Public header.
#ifndef ICAPSERVER_NET_NETSOCKET_H
#define ICAPSERVER_NET_NETSOCKET_H

#include "icapserver/net/ConnectCommon.h"
#include "icapserver/net/Fd_IO.h"
#include "icapserver/net/NetAddr.h"
#include "icapserver/net/SockCommon.h"

namespace Net {

class NetSocket : public Fd_IO {
 public:
  typedef sockaddr_in address_type;

  NetSocket() : sock_(this), connect_(this) {}
  NetSocket(boost::shared_ptr<IHandler> handler, int read_timeout, int write_timeout, int fd, bool blocking)
      : Fd_IO(handler, read_timeout, write_timeout, fd, blocking), sock_(this), connect_(this) {}
  ~NetSocket() override {}

  // Accepts one pending connection into target (which holds no descriptor):
  // close-on-exec, and non-blocking when this socket is. 0 or 4.
  virtual int Accept(boost::shared_ptr<NetSocket> target);
  // A fresh listening descriptor (SO_REUSEADDR, non-blocking unless the
  // socket is blocking, not close-on-exec). A failed bind or listen leaves
  // "Cannot bind to address <dotted> : <port> : <system text>". 0 or 4.
  virtual int Listen(const Net_addr<AF_INET>& address, int backlog);
  virtual int SockName(Net_addr<AF_INET>& address);
  virtual int PeerName(Net_addr<AF_INET>& address);
  // Waits on this descriptor alone: type 2 read, 4 write, 6 both; timeout in
  // milliseconds. 0 ready, 3 timed out, 4 error.
  virtual int Poll(short type, int timeout);
  // Blocking connect on a fresh descriptor; the socket stays blocking.
  virtual int Connect(const Net_addr<AF_INET>& address);

 private:
  SockCommon<sockaddr_in, NetSocket> sock_;
  ConnectCommon<sockaddr_in, NetSocket> connect_;
};

}  // namespace Net

#endif  // ICAPSERVER_NET_NETSOCKET_H
