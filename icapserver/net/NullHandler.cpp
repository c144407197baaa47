/*
 * Turns the reactor's weak descriptor references into plain numbers for the subclass's callbacks.
 */
#include "icapserver/net/NullHandler.h"

#include "icapserver/net/Fd.h"

namespace Net {

namespace {
// A descriptor object that is already gone yields -1, and the callback still runs.
int number_of(const boost::weak_ptr<Fd>& fd) {
  boost::shared_ptr<Fd> strong = fd.lock();
  return strong ? strong->get_fd() : -1;
}
}  // namespace

void NullHandler::shutdown(boost::weak_ptr<Fd> fd) { Shutdown(number_of(fd)); }

void NullHandler::poll_in(boost::weak_ptr<Fd> fd) { ReadReady(number_of(fd)); }

void NullHandler::poll_out(boost::weak_ptr<Fd> fd) { WriteReady(number_of(fd)); }

}  // namespace Net
