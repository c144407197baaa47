// IcapServer::ReadHandler: the handler of a descriptor that a process only
// reads, such as the read end of a pipe: poll_in is left to the subclass;
// it is never busy, and shutdown, write readiness and time-outs do nothing.
// A subclass that wants the next readiness registers the descriptor again.
//
// Public header of the server component.
#ifndef ICAPSERVER_SERVER_READHANDLER_H
#define ICAPSERVER_SERVER_READHANDLER_H

#include "icapserver/net/IHandler.h"

namespace IcapServer {

class ReadHandler : public Net::IHandler {
 public:
  bool busy(boost::weak_ptr<Net::Fd>) const override { return false; }
  void shutdown(boost::weak_ptr<Net::Fd>) override {}
  void poll_out(boost::weak_ptr<Net::Fd>) override {}
  void poll_in_timeout(boost::weak_ptr<Net::Fd>) override {}
  void poll_out_timeout(boost::weak_ptr<Net::Fd>) override {}
};

}  // namespace IcapServer

#endif  // ICAPSERVER_SERVER_READHANDLER_H
