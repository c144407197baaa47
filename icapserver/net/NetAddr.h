// Net::Net_addr<2>: an IPv4 socket address as the sockets take and give it
// (2 is AF_INET). It parses nothing: callers fill `address` from a
// sockaddr_in. `empty` means "no address": calls then pass none to the
// system, and texts show port 0. Public header.
#ifndef ICAPSERVER_NET_NETADDR_H
#define ICAPSERVER_NET_NETADDR_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <string>

namespace Net {

template <int Family>
struct Net_addr;

template <>
struct Net_addr<AF_INET> {
  Net_addr() : empty(true) {
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
  }
  explicit Net_addr(const sockaddr_in& a) : address(a), empty(false) {}

  // Dotted IPv4 address.
  std::string host() const {
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return text;
  }
  // Port in host byte order; 0 when empty.
  int port() const { return empty ? 0 : ntohs(address.sin_port); }

  sockaddr_in address;
  bool empty;
};

}  // namespace Net

#endif  // ICAPSERVER_NET_NETADDR_H
