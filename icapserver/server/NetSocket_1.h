// IcapServer::NetSocket_1: the TCP socket of one accepted ICAP connection.
//
// A Net::NetSocket that counts itself in the child's score-board slot for
// as long as it exists: its constructor raises CONNECTIONS_TOTAL and
// CONNECTIONS_ACTIVE (clearing IDLE_FLAG when the child's first connection
// opens), its destructor lowers CONNECTIONS_ACTIVE (setting IDLE_FLAG when
// the last one goes). The object is made before the accept, so a failed
// accept leaves the attempt counted in the total. Bytes read and written
// are reported to the child's statistics.
//
// Owned by the connection's asynchronous descriptor. Single-threaded.
// Public header of the server component.
#ifndef ICAPSERVER_SERVER_NETSOCKET_1_H
#define ICAPSERVER_SERVER_NETSOCKET_1_H

#include <boost/shared_ptr.hpp>

#include "icapserver/net/NetSocket.h"
#include "icapserver/server/ScoreBoards.h"

namespace IcapServer {

class IcapClientStat;

class NetSocket_1 : public Net::NetSocket {
 public:
  // The write time-out is `timeout` of [icapserver.network] (0: none); the
  // reactor runs no read time-out: the protocol object keeps its own, which
  // counts only the client's input toward a request (see Protocol).
  // Ipc::Error from the board passes.
  NetSocket_1(Scb_Child_proxy<true> board, const boost::shared_ptr<IcapClientStat>& stat);
  ~NetSocket_1() override;

  // Net::Fd_IO::Read; on 0 the growth of the buffer is counted as received.
  int Read(boost::shared_ptr<Net::MemBuff> buffer, unsigned max) override;
  using Net::NetSocket::Read;
  // Net::Fd_IO::AsyncWrite; on 0 the whole buffer is counted as sent, also
  // when a rest stays queued.
  int AsyncWrite(boost::shared_ptr<Net::MemBuff> buffer, bool& done) override;

 private:
  Scb_Child_proxy<true> board_;
  boost::shared_ptr<IcapClientStat> stat_;
};

}  // namespace IcapServer

#endif  // ICAPSERVER_SERVER_NETSOCKET_1_H
