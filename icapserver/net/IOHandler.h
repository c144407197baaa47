// Net::IOHandler: the handler of a Net::Fd_IO. It turns the reactor's calls
// into I/O callbacks of its subclass and finishes pending asynchronous writes:
// on each write readiness it continues the write, asks for write readiness
// again while a remainder is left, and reports the end through WriteDone.
// The descriptor it serves must be a Net::Fd_IO owned by a shared pointer.
// Public header.
#ifndef ICAPSERVER_NET_IOHANDLER_H
#define ICAPSERVER_NET_IOHANDLER_H

#include <boost/weak_ptr.hpp>

#include "icapserver/net/IHandler.h"

namespace Net {

class Fd_IO;
class IPoller;

class IOHandler : public IHandler {
 public:
  explicit IOHandler(boost::weak_ptr<IPoller> poller) : poller_(poller) {}
  ~IOHandler() override {}

  bool busy(boost::weak_ptr<Fd> fd) const override;
  void shutdown(boost::weak_ptr<Fd> fd) override;
  void poll_in(boost::weak_ptr<Fd> fd) override;
  void poll_out(boost::weak_ptr<Fd> fd) override;
  void poll_in_timeout(boost::weak_ptr<Fd> fd) override;
  void poll_out_timeout(boost::weak_ptr<Fd> fd) override;

  // ok is false when the remainder of an asynchronous write failed.
  virtual void WriteDone(boost::weak_ptr<Fd_IO> fd, bool ok) = 0;
  virtual void ReadReady(boost::weak_ptr<Fd_IO> fd) = 0;
  // Writable and no asynchronous write pending.
  virtual void WriteReady(boost::weak_ptr<Fd_IO> fd) = 0;
  virtual void ReadTimeout(boost::weak_ptr<Fd_IO> fd) = 0;
  virtual void WriteTimeout(boost::weak_ptr<Fd_IO> fd) = 0;
  virtual bool Busy(boost::weak_ptr<Fd_IO> fd) const = 0;
  virtual void Shutdown(boost::weak_ptr<Fd_IO> fd) = 0;

 protected:
  boost::weak_ptr<IPoller> poller_;
};

}  // namespace Net

#endif  // ICAPSERVER_NET_IOHANDLER_H
