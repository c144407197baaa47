// Net::IHandler: the handler of one or more descriptors, called by the
// reactor (Net::Manager) when a descriptor it watches is ready, when an
// interest was not satisfied in time, and when the reactor shuts down. The
// reactor asks the descriptor for its handler at every call. Each call gets a
// weak reference to the descriptor; the reactor keeps the descriptor alive
// for the duration of the call. Public header.
#ifndef ICAPSERVER_NET_IHANDLER_H
#define ICAPSERVER_NET_IHANDLER_H

#include <boost/weak_ptr.hpp>

namespace Net {

class Fd;

class IHandler {
 public:
  virtual ~IHandler() {}
  // True while the handler still has work on the descriptor; a shutting-down
  // reactor keeps running while any handler says so.
  virtual bool busy(boost::weak_ptr<Fd> fd) const = 0;
  virtual void shutdown(boost::weak_ptr<Fd> fd) = 0;
  // Readable, or a listen socket has a connection waiting.
  virtual void poll_in(boost::weak_ptr<Fd> fd) = 0;
  // Writable, or a connect has finished.
  virtual void poll_out(boost::weak_ptr<Fd> fd) = 0;
  virtual void poll_in_timeout(boost::weak_ptr<Fd> fd) = 0;
  virtual void poll_out_timeout(boost::weak_ptr<Fd> fd) = 0;
  // Whether the handler wants to know where each wait of a write with a
  // time-out begins (poll_out_waits). False by default.
  virtual bool watches_write_waits() const { return false; }
  // The write interest armed last, whose time-out runs, was not ready at
  // the first poll after it was armed (or its time-out ran out before any
  // poll came to it): the wait begins here, and the write time-out counts
  // from here, once per arming. Only for handlers that watch write waits.
  virtual void poll_out_waits(boost::weak_ptr<Fd>) {}
};

}  // namespace Net

#endif  // ICAPSERVER_NET_IHANDLER_H
