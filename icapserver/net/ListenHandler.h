// Net::ListenHandler: the handler base of listen sockets. Only poll_in (a
// connection is waiting) does anything; a subclass accepts there. Public
// header.
#ifndef ICAPSERVER_NET_LISTENHANDLER_H
#define ICAPSERVER_NET_LISTENHANDLER_H

#include "icapserver/net/IHandler.h"

namespace Net {

class ListenHandler : public IHandler {
 public:
  ~ListenHandler() override {}

  bool busy(boost::weak_ptr<Fd>) const override { return false; }
  void shutdown(boost::weak_ptr<Fd>) override {}
  void poll_out(boost::weak_ptr<Fd>) override {}
  void poll_in_timeout(boost::weak_ptr<Fd>) override {}
  void poll_out_timeout(boost::weak_ptr<Fd>) override {}
};

}  // namespace Net

#endif  // ICAPSERVER_NET_LISTENHANDLER_H
