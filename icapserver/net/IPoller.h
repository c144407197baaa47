// Net::IPoller: how descriptors and handlers register interest with the
// reactor (Net::Manager implements it). Handlers keep it as a weak pointer.
//
// Interest masks, combined by OR with the interest already registered:
//   2 read, 4 write, 6 both, 8 connect wait (write readiness or the write
//   time-out clears the whole mask). A readiness or a time-out consumes the
//   interest of its side, except the read interest of a listen socket; a
//   handler that wants more registers again. Registering a side starts (or
//   starts again) the time-out of that side only.
//
// A registration with no interest left is dropped, and with it the
// reactor's reference to the descriptor, unless it is held (Hold): a
// descriptor whose handler still has work on it while it waits for neither
// side, for something that happens elsewhere, stays registered, unpolled.
// Public header.
#ifndef ICAPSERVER_NET_IPOLLER_H
#define ICAPSERVER_NET_IPOLLER_H

#include <boost/weak_ptr.hpp>

namespace Net {

class Fd;
class ListenSocket;

enum PollMask : long {
  POLL_READ = 2,
  POLL_WRITE = 4,
  POLL_READ_WRITE = 6,
  POLL_CONNECT = 8,
};

class IPoller {
 public:
  virtual ~IPoller() {}
  virtual void SetPoll(boost::weak_ptr<ListenSocket> listen) = 0;
  virtual void SetPoll(boost::weak_ptr<Fd> fd, long mask) = 0;
  virtual void RemovePoll(boost::weak_ptr<Fd> fd) = 0;
  // Holds the registration (registering the descriptor when it is not) or
  // lets it go again. A held registration stays while it has no interest:
  // it is not polled then and has no time-out, but it counts for Busy and
  // gets the shutdown call as any live one. Readiness and time-outs leave
  // the hold; RemovePoll and closing the descriptor end it.
  virtual void Hold(boost::weak_ptr<Fd> fd, bool on) = 0;
};

}  // namespace Net

#endif  // ICAPSERVER_NET_IPOLLER_H
