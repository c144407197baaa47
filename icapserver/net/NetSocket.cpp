#include "icapserver/net/NetSocket.h"

#include <string>

namespace Net {

int NetSocket::Accept(boost::shared_ptr<NetSocket> target) { return sock_.Accept(target); }

int NetSocket::Listen(const Net_addr<AF_INET>& address, int backlog) {
  // The empty flag is not looked at: an empty address is INADDR_ANY, port 0.
  std::string name = address.host() + " : " + std::to_string(ntohs(address.address.sin_port));
  return sock_.Listen(reinterpret_cast<const sockaddr*>(&address.address), sizeof address.address, backlog,
                      name);
}

int NetSocket::SockName(Net_addr<AF_INET>& address) {
  int status = sock_.SockName(address.address);
  if (status == IO_DONE) address.empty = false;
  return status;
}

int NetSocket::PeerName(Net_addr<AF_INET>& address) {
  int status = sock_.PeerName(address.address);
  if (status == IO_DONE) address.empty = false;
  return status;
}

int NetSocket::Poll(short type, int timeout) { return sock_.Poll(type, timeout); }

int NetSocket::Connect(const Net_addr<AF_INET>& address) {
  // An empty address is passed with length 0: the system then sees no
  // address (a null pointer trips some emulators of the 32-bit build).
  if (address.empty) return connect_.Connect(reinterpret_cast<const sockaddr*>(&address.address), 0);
  return connect_.Connect(reinterpret_cast<const sockaddr*>(&address.address), sizeof address.address);
}

}  // namespace Net
