/*
 * Wraps a network socket so that its lifetime and traffic show up in shared counters. Construction
 * and destruction move the active count and switch the idle flag at its edges, while reads and
 * writes go to the base class first and are counted only when that reports success.
 */
#include "icapserver/server/NetSocket_1.h"

#include <unistd.h>

#include "icapserver/net/MemBuff.h"
#include "icapserver/scan/IcapClientStat.h"
#include "icapserver/server/IcapConfig.h"
#include "icapserver/server/ServerLog.h"

namespace IcapServer {

namespace {

int ConnectionTimeout() { return Config ? Config->icapserver_network.timeout : 0; }

}  // namespace

NetSocket_1::NetSocket_1(Scb_Child_proxy<true> board, const boost::shared_ptr<IcapClientStat>& stat)
    : Net::NetSocket(boost::shared_ptr<Net::IHandler>(), -1, ConnectionTimeout(), -1, false),
      board_(board),
      stat_(stat) {
  board_.Add(CONNECTIONS_TOTAL, 1);
  // The flag changes only when the count goes from 0 to 1, and in the destructor from 1 to 0; a
  // second or third connection leaves it alone.
  if (board_.Add(CONNECTIONS_ACTIVE, 1) == 1) {
    if (LogOn(MoxLog::DEBUG))
      Log->PutLog(true, MoxLog::DEBUG, "PROCESS pid = %d unset IDLE flag", static_cast<int>(getpid()));
    board_.SetFlag(IDLE_FLAG, false);
  }
}

NetSocket_1::~NetSocket_1() {
  // A destructor must not throw: a board that fails here (the manager has
  // gone) leaves the counters as they are.
  try {
    if (board_.Add(CONNECTIONS_ACTIVE, -1) == 0) {
      if (LogOn(MoxLog::DEBUG))
        Log->PutLog(true, MoxLog::DEBUG, "PROCESS pid = %d set IDLE flag", static_cast<int>(getpid()));
      board_.SetFlag(IDLE_FLAG, true);
    }
  } catch (const std::exception&) {
  }
  if (LogOn(MoxLog::DEBUG1))
    Log->PutLog(true, MoxLog::DEBUG1, "PROCESS pid = %d ~NetSocket_1()", static_cast<int>(getpid()));
}

int NetSocket_1::Read(boost::shared_ptr<Net::MemBuff> buffer, unsigned max) {
  // The buffer may hold earlier bytes, so only its growth counts: 100 before and 350 after adds
  // 250.
  const int64_t before = buffer->Length();
  const int status = Net::NetSocket::Read(buffer, max);
  // The statistics object is optional: with an empty pointer the read works the same and nothing
  // is counted.
  if (status == Net::IO_DONE && stat_) stat_->RxAdd(buffer->Length() - before);
  return status;
}

int NetSocket_1::AsyncWrite(boost::shared_ptr<Net::MemBuff> buffer, bool& done) {
  const int status = Net::NetSocket::AsyncWrite(buffer, done);
  if (status == Net::IO_DONE && stat_) stat_->TxAdd(buffer->Length());
  return status;
}

}  // namespace IcapServer
