// Net::UdpSocket: a datagram socket with the conventions of Net::Fd_IO; each
// read is one recvfrom(2) and each write one sendto(2). The sender of the
// last datagram and the destination of writes are kept inside the socket.
// Public header.
#ifndef ICAPSERVER_NET_UDPSOCKET_H
#define ICAPSERVER_NET_UDPSOCKET_H

#include "icapserver/net/Fd_IO.h"
#include "icapserver/net/NetAddr.h"

namespace Net {

class UdpSocket : public Fd_IO {
 public:
  UdpSocket() {}
  UdpSocket(boost::shared_ptr<IHandler> handler, int read_timeout, int write_timeout, bool blocking)
      : Fd_IO(handler, read_timeout, write_timeout, -1, blocking) {}
  ~UdpSocket() override {}

  using Fd_IO::AsyncWrite;
  using Fd_IO::Read;

  int read_data(char* buffer, unsigned len) override;
  int write_data(const char* data, unsigned len) override;

  // A fresh close-on-exec datagram descriptor, non-blocking unless blocking.
  virtual int Create();
  // "Cannot bind to address <dotted> : <port> : <system text>" on failure;
  // the descriptor stays open.
  virtual int Bind(const Net_addr<AF_INET>& address);
  virtual int Poll(short type, int timeout);
  // One datagram of at most max bytes appended to buffer. When `from` is not
  // empty it receives the sender's address.
  virtual int Read(boost::shared_ptr<MemBuff> buffer, int max, Net_addr<AF_INET>& from);
  // Sends to `to` (to no address when it is empty).
  virtual int AsyncWrite(boost::shared_ptr<MemBuff> buffer, const Net_addr<AF_INET>& to, bool& done);

 private:
  Net_addr<AF_INET> sender_;
  Net_addr<AF_INET> destination_;
};

}  // namespace Net

#endif  // ICAPSERVER_NET_UDPSOCKET_H
