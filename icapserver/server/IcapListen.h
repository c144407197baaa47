// The server's ICAP listen sockets.
//
// The manager opens one listening TCP socket per configured listen address
// (ListenInserter::push_back) before any child exists; every child inherits
// them through fork and polls them all. Each socket's handler is an
// IcapListenHandler, which accepts one connection per readiness and builds
// the objects that serve it; it is inert until the child's constructor
// gives it its child (listen_set_child), so it never accepts in the manager.
//
// Ownership: the manager's vector holds each IcapListen; the IcapListen
// holds its handler; the handler holds the listening Net::NetSocket, which
// closes the descriptor when the last holder lets it go.
//
// Public header of the server component.
#ifndef ICAPSERVER_SERVER_ICAPLISTEN_H
#define ICAPSERVER_SERVER_ICAPLISTEN_H

#include <netinet/in.h>

#include <boost/shared_ptr.hpp>
#include <vector>

#include "icapserver/net/ListenHandler.h"
#include "icapserver/net/ListenSocket.h"

namespace Net {
class NetSocket;
}

namespace IcapServer {

class Child;

class IcapListenHandler : public Net::ListenHandler {
 public:
  IcapListenHandler(const boost::shared_ptr<Net::NetSocket>& socket, Child* child)
      : socket_(socket), child_(child) {}
  ~IcapListenHandler() override;

  // Accepts one connection; see Accept.cpp.
  void poll_in(boost::weak_ptr<Net::Fd> fd) override;

  void set_child(Child* child) { child_ = child; }
  Child* child() const { return child_; }
  const boost::shared_ptr<Net::NetSocket>& socket() const { return socket_; }

 private:
  boost::shared_ptr<Net::NetSocket> socket_;
  Child* child_;
};

class IcapListen : public Net::ListenSocket {
 public:
  IcapListen(const boost::shared_ptr<Net::IHandler>& handler, int fd) : Net::ListenSocket(handler, fd) {}
  ~IcapListen() override;

  // -1 once closed.
  int get_fd() const override { return closed_ ? -1 : Net::ListenSocket::get_fd(); }
  // Closes this process's copy of the listening descriptor (a stopping
  // child's): the socket and the connections in its queue stay with the
  // processes that still hold it.
  void Close();

 private:
  bool closed_ = false;
};

typedef std::vector<boost::shared_ptr<Net::ListenSocket> > ListenSockets;

// Appends new listen sockets to the manager's vector.
class ListenInserter {
 public:
  explicit ListenInserter(ListenSockets& sockets) : sockets_(&sockets) {}
  // Opens a listening socket on the address (backlog 512) and appends it.
  // IcapServer::Error 30 with the socket's error text when it cannot.
  void push_back(const sockaddr_in& address);

 private:
  ListenSockets* sockets_;
};

// Gives a listen socket's handler its child.
struct listen_set_child {
  void operator()(const boost::shared_ptr<Net::ListenSocket>& socket, Child* child) const;
};

}  // namespace IcapServer

#endif  // ICAPSERVER_SERVER_ICAPLISTEN_H
