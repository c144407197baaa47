// IcapListenHandler::poll_in: accepting one connection in a child and
// building the objects that serve it.
#include <unistd.h>

#include "icapserver/net/Manager.h"
#include "icapserver/net/NetAddr.h"
#include "icapserver/scan/IcapClientStat.h"
#include "icapserver/server/Child.h"
#include "icapserver/server/Connection.h"
#include "icapserver/server/Error.h"
#include "icapserver/server/IcapListen.h"
#include "icapserver/server/ServerLog.h"

namespace IcapServer {

void IcapListenHandler::poll_in(boost::weak_ptr<Net::Fd>) {
  if (!child_) throw Error(Error::RUNTIME, "No child process set");
  const int pid = static_cast<int>(getpid());
  // Counted before the accept: a lost race stays in the total.
  boost::shared_ptr<NetSocket_1> socket(new NetSocket_1(child_->board(), child_->stat()));
  if (socket_->Accept(socket) != Net::IO_DONE) return;

  Net::Net_addr<AF_INET> peer;
  socket->PeerName(peer);
  const std::string peer_text = peer.empty ? std::string("-") : peer.host();
  if (LogOn(MoxLog::DEBUG))
    Log->PutLog(true, MoxLog::DEBUG, "PROCESS pid = %d New connection ip=%s", pid, peer_text.c_str());

  // One child serves at most `maxconnections` connections at a time; a peer
  // beyond that is closed at once, so that idle or excess peers cannot take
  // every connection of the child.
  const int32_t limit = Config ? Config->icapserver_protocol.maxconnections : 0;
  if (limit > 0 && child_->stat()->ActiveConnCount() > limit) {
    if (LogOn(MoxLog::WARNING))
      Log->PutLog(true, MoxLog::WARNING, "Child mgr: (%d) Too many connections (limit %d), closing connection from %s",
                  pid, static_cast<int>(limit), peer_text.c_str());
    return;
  }

  boost::weak_ptr<Net::Manager> reactor(child_->reactor());
  boost::shared_ptr<IcapProtocol> protocol(new IcapProtocol(child_->engine(), reactor));
  boost::shared_ptr<IcapDescriptor> descriptor(
      new IcapDescriptor(boost::weak_ptr<Net::IPoller>(child_->reactor()), protocol, socket));
  descriptor->start_read(boost::shared_ptr<Net::MemBuff>(new Net::MemBuff()), kFirstReadSize);
  protocol->Started(descriptor);
}

}  // namespace IcapServer
