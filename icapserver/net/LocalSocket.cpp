/*
 * Turns paths into sockaddr_un addresses for Listen and Connect, and leaves the socket work to
 * sock_ and connect_.
 */
#include "icapserver/net/LocalSocket.h"

#include <cstring>

namespace Net {

int LocalSocket::local_addr(const char* path, sockaddr_un& address) {
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  // strnlen reads no further than the array, so a 20-byte path copies 20 bytes and the zeroed rest
  // terminates it.
  size_t length = strnlen(path, sizeof address.sun_path);
  memcpy(address.sun_path, path, length);
  return 0;
}

int LocalSocket::Accept(boost::shared_ptr<LocalSocket> target) { return sock_.Accept(target); }

int LocalSocket::Listen(const char* path, int backlog) {
  reset_errno();
  sockaddr_un address;
  local_addr(path, address);
  // The length is that of the whole structure, whatever the path's own.
  return sock_.Listen(reinterpret_cast<const sockaddr*>(&address), sizeof address, backlog, path);
}

int LocalSocket::SockName(sockaddr_un& address) { return sock_.SockName(address); }

int LocalSocket::Poll(short type, int timeout) { return sock_.Poll(type, timeout); }

int LocalSocket::Connect(const char* path) {
  sockaddr_un address;
  local_addr(path, address);
  return connect_.Connect(reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

}  // namespace Net
