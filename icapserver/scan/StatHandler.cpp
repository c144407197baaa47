/*
 * Collects statistics batches in memory and writes them to the descriptor that the sink's strategy
 * last supplied. AddStat fills pending_ and ScheduleWrite gives the idle descriptor to the poller;
 * WriteReady then starts a write and WriteDone watches again, until WriteReady finds nothing
 * pending. While pending_ and in_flight_ point to the same buffer, new batches join the running
 * write, and comparing the two tells what a finished write covered. Failures meet in Failed, which
 * has the strategy open anew.
 */
#include "icapserver/scan/StatHandler.h"

#include <unistd.h>

#include <cstdio>

#include "icapserver/net/Error.h"
#include "icapserver/net/Fd.h"
#include "icapserver/net/Fd_IO.h"
#include "icapserver/net/IPoller.h"
#include "icapserver/net/MemBuff.h"
#include "icapserver/server/ServerLog.h"

namespace IcapServer {

namespace {

int Pid() { return static_cast<int>(getpid()); }

void Trace(MoxLog::Mask level, const char* what) {
  if (LogOn(level)) Log->PutLog(true, level, "PROCESS pid = %d %s", Pid(), what);
}

}  // namespace

const int64_t StatHandler::kMaxPending;

StatHandler::StatHandler(boost::weak_ptr<Net::IPoller> reactor, boost::shared_ptr<Notify> sink)
    : Net::IOHandler(reactor), sink_(sink), writing_(false), reopen_(false) {}

StatHandler::~StatHandler() { Trace(MoxLog::DEBUG2, "~StatHandler()"); }

void StatHandler::Start() { sink_->fd_create(shared_from_this()); }

void StatHandler::StartFd(boost::shared_ptr<Net::Fd_IO> fd) {
  Trace(MoxLog::DEBUG1, "StatHandler::StartFd()");
  // An idle descriptor must not point back at the handler that holds it, or the two could keep
  // each other alive.
  fd->set_handler(boost::shared_ptr<Net::IHandler>());
  idle_fd_ = fd;
  // What collected while the sink was closed goes out now, not only with a
  // next batch that may never come.
  if (pending_) ScheduleWrite();
}

void StatHandler::ScheduleWrite() {
  Trace(MoxLog::DEBUG2, "SetPoll schedule");
  boost::shared_ptr<Net::Fd_IO> fd = idle_fd_;
  fd->set_handler(shared_from_this());
  Watch(fd);
  // Given up only after Watch, which throws when the reactor is gone: the descriptor then stays
  // here instead of being lost.
  idle_fd_.reset();
  writing_ = true;
}

int64_t StatHandler::PendingBytes() const {
  int64_t bytes = pending_ ? pending_->Length() : 0;
  // A buffer shared with the running write counts once: 100 shared bytes give 100, while 100 in
  // flight plus a separate 40 give 140.
  if (in_flight_ && in_flight_ != pending_) bytes += in_flight_->Length();
  return bytes;
}

void StatHandler::Watch(const boost::shared_ptr<Net::Fd_IO>& fd) {
  boost::shared_ptr<Net::IPoller> poller = poller_.lock();
  if (!poller) throw Net::Error("StatHandler: the reactor is gone", 0);
  poller->SetPoll(boost::weak_ptr<Net::Fd>(fd), Net::POLL_WRITE);
}

void StatHandler::AddStat(boost::shared_ptr<Net::MemBuff> batch) {
  if (LogOn(MoxLog::DEBUG2) && !Log->IsSyslog()) {
    char prefix[64];
    snprintf(prefix, sizeof prefix, "PROCESS pid = %d StatHandler::AddStat()", Pid());
    Log->PutBin(MoxLog::DEBUG2, prefix, batch->Get(), static_cast<int>(batch->Length()));
  }
  if (pending_)
    pending_->Append(batch);
  else
    pending_ = batch;

  if (idle_fd_) {
    ScheduleWrite();
    return;
  }
  // Checked after the append: exactly 5242880 bytes stay, and one byte more drops the whole
  // buffer, newest batch included, unless the running write is using it.
  if (pending_->Length() <= kMaxPending) return;
  if (pending_ == in_flight_) {
    // The running write still sends everything in its buffer; later batches
    // collect in a buffer of their own.
    pending_.reset();
    return;
  }
  if (LogOn(MoxLog::ERROR))
    Log->PutLog(true, MoxLog::ERROR, "Child mgr: (%d) Statistics records for %s dropped: %lld bytes waiting", Pid(),
                sink_->target().c_str(), static_cast<long long>(pending_->Length()));
  pending_.reset();
}

void StatHandler::WriteReady(boost::weak_ptr<Net::Fd_IO> weak) {
  Trace(MoxLog::DEBUG2, "StatHandler::WriteReady()");
  boost::shared_ptr<Net::Fd_IO> fd = weak.lock();
  if (!fd) return;
  if (!pending_) {
    writing_ = false;
    fd->set_handler(boost::shared_ptr<Net::IHandler>());
    idle_fd_ = fd;
    return;
  }
  writing_ = true;
  sink_->fd_write_ready(shared_from_this(), weak);
  in_flight_ = pending_;
  bool done = false;
  int status = Net::IO_ERROR;
  try {
    status = fd->AsyncWrite(in_flight_, done);
  } catch (const Net::Error& e) {
    fd->set_error(e.what(), 0);
  }
  if (status != Net::IO_DONE) {
    // Nothing of it was written: the data stays pending for the next
    // descriptor.
    in_flight_.reset();
    Failed(weak);
    return;
  }
  if (done) {
    WriteDone(weak, true);
    return;
  }
  Watch(fd);
}

void StatHandler::WriteDone(boost::weak_ptr<Net::Fd_IO> weak, bool ok) {
  Trace(MoxLog::DEBUG2, "StatHandler::WriteDone()");
  // Compared before in_flight_ is cleared: a separate buffer that collected during the write
  // survives, on success and failure alike.
  if (pending_ == in_flight_) pending_.reset();
  in_flight_.reset();
  if (!ok) {
    Failed(weak);
    return;
  }
  // The request alone does not replace an idle descriptor; the next batch still goes to the old
  // one, and the reopen follows that write.
  if (reopen_) {
    reopen_ = false;
    writing_ = false;
    // The reactor lets go of the old descriptor, which closes it.
    sink_->fd_create(shared_from_this());
    return;
  }
  // The next WriteReady writes what arrived meanwhile or makes the
  // descriptor idle.
  boost::shared_ptr<Net::Fd_IO> fd = weak.lock();
  if (fd) Watch(fd);
}

void StatHandler::Failed(boost::weak_ptr<Net::Fd_IO> weak) {
  // The new descriptor that fd_error asks for also satisfies a waiting reopen request.
  reopen_ = false;
  writing_ = false;
  sink_->fd_error(shared_from_this(), weak);
}

void StatHandler::WriteTimeout(boost::weak_ptr<Net::Fd_IO> weak) {
  if (pending_ == in_flight_) pending_.reset();
  in_flight_.reset();
  Failed(weak);
}

// A closed sink with waiting data is not busy, so a shutdown does not wait for a descriptor that
// may never open.
bool StatHandler::Busy(boost::weak_ptr<Net::Fd_IO>) const { return writing_ && (pending_ || in_flight_); }

void StatHandler::ReadReady(boost::weak_ptr<Net::Fd_IO>) {}

void StatHandler::ReadTimeout(boost::weak_ptr<Net::Fd_IO>) {}

void StatHandler::Shutdown(boost::weak_ptr<Net::Fd_IO>) {}

}  // namespace IcapServer
