/*
 * Turns poll event bits into the reactor's interest mask; POLLIN with POLLOUT gives 6.
 */
#include "icapserver/scan/PollBridge.h"

#include "icapserver/net/IPoller.h"

namespace IcapServer {

long PollInterest(short events) {
  long mask = 0;
  if (events & (POLLIN | POLLRDNORM)) mask |= Net::POLL_READ;
  if (events & (POLLOUT | POLLWRNORM)) mask |= Net::POLL_WRITE;
  return mask;
}

}  // namespace IcapServer
