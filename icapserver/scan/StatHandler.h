// IcapServer::StatHandler: one sink of a child's per-object statistics
// records (the statistics file or the TCP collector), a Net::IOHandler on the
// child's reactor.
//
// The handler keeps the batches handed to it until its descriptor can take
// them and writes them asynchronously; what differs between the sinks (how
// the descriptor is opened, what happens before a write, how failures are
// reported) lies in its Notify strategy. Every open, connect, reopen and
// retry happens 10 seconds after it is asked for, through the strategy's
// timed event. Data that collected while the sink was closed is written as
// soon as a descriptor opens.
//
// States:
//   closed   no descriptor; batches collect as pending data, which is dropped
//            (and the drop logged) once it grows past kMaxPending bytes;
//   idle     the handler keeps the open descriptor, unwatched and without a
//            handler attached; a batch starts a write;
//   writing  the reactor holds the descriptor, watched for writing, with this
//            handler attached. Batches that arrive join the running write;
//            once that write's buffer is past kMaxPending, later batches
//            collect in a buffer of their own, written after it (and dropped,
//            logged, when that one passes the limit in turn).
// A failed write (its records are not written again), a write time-out and a
// completed write after a reopen request go back to closed and ask the
// strategy for a new descriptor.
//
// Lives in a shared pointer (the descriptor holds it while a write runs);
// single-threaded, in the child's reactor thread. Public header of the scan
// component.
#ifndef ICAPSERVER_SCAN_STATHANDLER_H
#define ICAPSERVER_SCAN_STATHANDLER_H

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <cstdint>
#include <string>

#include "icapserver/net/IOHandler.h"

namespace Net {
class Fd_IO;
class IPoller;
class MemBuff;
}  // namespace Net

namespace IcapServer {

class StatHandler : public Net::IOHandler, public boost::enable_shared_from_this<StatHandler> {
 public:
  // The sink's strategy.
  class Notify {
   public:
    virtual ~Notify() {}
    // Opens or connects a descriptor 10 seconds from now and hands it to
    // the handler's StartFd.
    virtual void fd_create(boost::weak_ptr<StatHandler> handler) = 0;
    // Reports a failed write on fd and opens anew 10 seconds from now.
    virtual void fd_error(boost::weak_ptr<StatHandler> handler, boost::weak_ptr<Net::Fd_IO> fd) = 0;
    // Prepares fd for the write that follows.
    virtual void fd_write_ready(boost::weak_ptr<StatHandler> handler, boost::weak_ptr<Net::Fd_IO> fd) = 0;
    // Names the sink in log lines ("file /path", "collector 127.0.0.1:9").
    virtual std::string target() const = 0;
  };

  // Pending data longer than this, while no descriptor takes it, is dropped.
  static const int64_t kMaxPending = 5242880;

  StatHandler(boost::weak_ptr<Net::IPoller> reactor, boost::shared_ptr<Notify> sink);
  ~StatHandler() override;
  StatHandler(const StatHandler&) = delete;
  StatHandler& operator=(const StatHandler&) = delete;

  // Asks the strategy for the first descriptor (10 seconds from now).
  void Start();
  // A newly opened descriptor: the handler keeps it idle, or starts writing
  // what is pending.
  void StartFd(boost::shared_ptr<Net::Fd_IO> fd);
  // Takes one batch of records; the buffer becomes the handler's and must
  // not be used by the caller afterwards.
  void AddStat(boost::shared_ptr<Net::MemBuff> batch);
  // Reopen after the current write (log rotation).
  void RequestReopen() { reopen_ = true; }
  bool ReopenRequested() const { return reopen_; }

  // Bytes kept for writing, the running write's included.
  int64_t PendingBytes() const;
  bool HasIdleFd() const { return static_cast<bool>(idle_fd_); }

  void WriteDone(boost::weak_ptr<Net::Fd_IO> fd, bool ok) override;
  void ReadReady(boost::weak_ptr<Net::Fd_IO> fd) override;
  void WriteReady(boost::weak_ptr<Net::Fd_IO> fd) override;
  void ReadTimeout(boost::weak_ptr<Net::Fd_IO> fd) override;
  void WriteTimeout(boost::weak_ptr<Net::Fd_IO> fd) override;
  // True from the moment a write is scheduled until no data is left for the
  // descriptor, so that a reactor shutting down finishes the write.
  bool Busy(boost::weak_ptr<Net::Fd_IO> fd) const override;
  void Shutdown(boost::weak_ptr<Net::Fd_IO> fd) override;

 private:
  // The running write failed or never started: back to closed.
  void Failed(boost::weak_ptr<Net::Fd_IO> fd);
  // Hands the idle descriptor to the reactor for a write of the pending data.
  void ScheduleWrite();
  void Watch(const boost::shared_ptr<Net::Fd_IO>& fd);

  boost::shared_ptr<Net::Fd_IO> idle_fd_;
  // Data not yet written; the same buffer as in_flight_ while batches join
  // the running write.
  boost::shared_ptr<Net::MemBuff> pending_;
  // The buffer of the running asynchronous write.
  boost::shared_ptr<Net::MemBuff> in_flight_;
  boost::shared_ptr<Notify> sink_;
  // The reactor holds the descriptor for a write of ours.
  bool writing_;
  bool reopen_;
};

}  // namespace IcapServer

#endif  // ICAPSERVER_SCAN_STATHANDLER_H
