/*
 * Each reactor call narrows its Fd to an Fd_IO through own() and goes on to the matching virtual
 * of the subclass. Only poll_out decides anything: WriteProgress() tells a plain WriteReady from a
 * pending write to continue.
 */
#include "icapserver/net/IOHandler.h"

#include <boost/pointer_cast.hpp>

#include "icapserver/net/Error.h"
#include "icapserver/net/Fd_IO.h"
#include "icapserver/net/IPoller.h"

namespace Net {

namespace {
// The descriptor's own weak pointer to itself; throws boost::bad_weak_ptr
// when it is not owned by a shared pointer.
boost::weak_ptr<Fd_IO> own(const boost::weak_ptr<Fd>& fd) {
  boost::shared_ptr<Fd> strong = fd.lock();
  // An expired fd locks to null and the cast keeps it null, so it ends in the same Error as
  // another descriptor type.
  Fd_IO* io = dynamic_cast<Fd_IO*>(strong.get());
  if (!io) throw Error("IOHandler: the descriptor is not an Fd_IO", 0);
  return io->shared_from_this();
}
}  // namespace

bool IOHandler::busy(boost::weak_ptr<Fd> fd) const { return Busy(own(fd)); }

void IOHandler::shutdown(boost::weak_ptr<Fd> fd) { Shutdown(own(fd)); }

void IOHandler::poll_in(boost::weak_ptr<Fd> fd) { ReadReady(own(fd)); }

void IOHandler::poll_in_timeout(boost::weak_ptr<Fd> fd) { ReadTimeout(own(fd)); }

void IOHandler::poll_out_timeout(boost::weak_ptr<Fd> fd) { WriteTimeout(own(fd)); }

void IOHandler::poll_out(boost::weak_ptr<Fd> fd) {
  boost::weak_ptr<Fd_IO> weak = own(fd);
  boost::shared_ptr<Fd_IO> io = weak.lock();
  if (!io->WriteProgress()) {
    WriteReady(weak);
    return;
  }
  if (!io->post_write()) {
    WriteDone(weak, false);
    return;
  }
  if (io->WriteProgress()) {
    boost::shared_ptr<IPoller> poller = poller_.lock();
    if (!poller) throw Error("IOHandler: the reactor is gone", 0);
    // The reactor cleared the write interest before calling poll_out, so without this registration
    // the remainder would wait for a readiness that is not polled.
    poller->SetPoll(boost::weak_ptr<Fd>(io), POLL_WRITE);
    return;
  }
  WriteDone(weak, true);
}

}  // namespace Net
