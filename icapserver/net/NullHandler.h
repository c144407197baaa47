// Net::NullHandler: the handler of a descriptor that the reactor watches for
// another component (through a Net::NullFd): readiness becomes ReadReady or
// WriteReady with the plain descriptor number, shutdown becomes Shutdown;
// time-outs are ignored and it is never busy. Public header.
#ifndef ICAPSERVER_NET_NULLHANDLER_H
#define ICAPSERVER_NET_NULLHANDLER_H

#include "icapserver/net/IHandler.h"

namespace Net {

class NullHandler : public IHandler {
 public:
  ~NullHandler() override {}

  bool busy(boost::weak_ptr<Fd>) const override { return false; }
  void shutdown(boost::weak_ptr<Fd> fd) override;
  void poll_in(boost::weak_ptr<Fd> fd) override;
  void poll_out(boost::weak_ptr<Fd> fd) override;
  void poll_in_timeout(boost::weak_ptr<Fd>) override {}
  void poll_out_timeout(boost::weak_ptr<Fd>) override {}

  virtual void Shutdown(int fd) = 0;
  virtual void ReadReady(int fd) = 0;
  virtual void WriteReady(int fd) = 0;
};

}  // namespace Net

#endif  // ICAPSERVER_NET_NULLHANDLER_H
