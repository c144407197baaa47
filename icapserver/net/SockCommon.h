// Net::SockCommon<address, socket>: listen, accept, local and peer address
// and the single-descriptor poll, written once for every address family.
// It holds a plain pointer back to the socket that contains it. Every call
// returns an IoStatus and records failures in the socket; none throws.
// Internal header of icapserver/net; use NetSocket.h or LocalSocket.h.
#ifndef ICAPSERVER_NET_SOCKCOMMON_H
#define ICAPSERVER_NET_SOCKCOMMON_H

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <boost/shared_ptr.hpp>
#include <cerrno>
#include <string>

#include "icapserver/net/Error.h"
#include "icapserver/net/Fd_IO.h"

namespace Net {

template <class Address>
struct SockFamily;
template <>
struct SockFamily<sockaddr_in> {
  static const int value = AF_INET;
};
template <>
struct SockFamily<sockaddr_un> {
  static const int value = AF_UNIX;
};

// Waits on one descriptor: type 2 read, 4 write, 6 both, anything else only
// errors and hang-ups; timeout in milliseconds, -1 without limit. 0 when
// anything is reported, 3 on time-out, 4 with the system text alone.
inline int PollDescriptor(Fd_IO& socket, short type, int timeout) {
  socket.reset_errno();
  pollfd record;
  record.fd = socket.get_fd();
  record.revents = 0;
  switch (type) {
    case 2:
      record.events = POLLRDNORM;
      break;
    case 4:
      record.events = POLLWRNORM;
      break;
    case 6:
      record.events = POLLRDNORM | POLLWRNORM;
      break;
    default:
      record.events = 0;
  }
  int result = ::poll(&record, 1, timeout);
  if (result > 0) return IO_DONE;
  if (result == 0) return IO_TIMEOUT;
  socket.record_error("");
  return IO_ERROR;
}

// Clears the socket's error number, closes what it held and gives it a fresh
// stream descriptor of the family; "Cannot create socket: " on failure.
inline int OpenStreamSocket(Fd_IO& socket, int family) {
  socket.reset_errno();
  socket.Close();
  int fd = ::socket(family, SOCK_STREAM, 0);
  if (fd < 0) {
    socket.record_error("Cannot create socket: ");
    return IO_ERROR;
  }
  socket.attach_fd(fd);
  return IO_DONE;
}

template <class Address, class Socket>
class SockCommon {
 public:
  explicit SockCommon(Socket* socket) : socket_(socket) {}

  // Opens a new listening descriptor bound to address; bind_name is how a
  // failed bind or listen names the address in "Cannot bind to address ...".
  int Listen(const sockaddr* address, socklen_t length, int backlog, const std::string& bind_name) {
    if (OpenStreamSocket(*socket_, SockFamily<Address>::value) != IO_DONE) return IO_ERROR;
    int fd = socket_->get_fd();
    if (!socket_->blocking() && socket_->Block(false) != IO_DONE) {
      socket_->Close();
      return IO_ERROR;
    }
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
      socket_->record_error("setsockopt(): ");
      socket_->Close();
      return IO_ERROR;
    }
    if (::bind(fd, address, length) != 0 || ::listen(fd, backlog) != 0) {
      socket_->record_error("Cannot bind to address " + bind_name + " : ");
      socket_->Close();
      return IO_ERROR;
    }
    return IO_DONE;
  }

  // Accepts one pending connection into target, which holds no descriptor.
  int Accept(boost::shared_ptr<Socket> target) {
    socket_->reset_errno();
    if (socket_->get_fd() < 0) {
      socket_->set_error("accept() cannot accept socket=-1", 0);
      return IO_ERROR;
    }
    Address peer;
    socklen_t length = sizeof peer;
    int fd = ::accept(socket_->get_fd(), reinterpret_cast<sockaddr*>(&peer), &length);
    if (fd < 0) {
      socket_->record_error("accept():");
      return IO_ERROR;
    }
    target->attach_fd(fd);
    if (target->CloseExec(true) != IO_DONE) return IO_ERROR;
    if (!socket_->blocking() && target->Block(false) != IO_DONE) return IO_ERROR;
    return IO_DONE;
  }

  int SockName(Address& address) { return query(address, ::getsockname, "getsockname(): "); }
  int PeerName(Address& address) { return query(address, ::getpeername, "getpeername(): "); }

  int Poll(short type, int timeout) { return PollDescriptor(*socket_, type, timeout); }

 private:
  int query(Address& address, int (*call)(int, sockaddr*, socklen_t*), const char* prefix) {
    socklen_t length = sizeof address;
    if (call(socket_->get_fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      socket_->record_error(prefix);
      return IO_ERROR;
    }
    return IO_DONE;
  }

  Socket* socket_;
};

}  // namespace Net

#endif  // ICAPSERVER_NET_SOCKCOMMON_H
