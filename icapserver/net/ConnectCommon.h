// Net::ConnectCommon<address, socket>: the blocking connect of the sockets
// and the non-blocking connect that Net::Connector drives, written once for
// every address family. It holds a plain pointer back to its socket and a
// connect-in-progress flag. Internal header of icapserver/net.
#ifndef ICAPSERVER_NET_CONNECTCOMMON_H
#define ICAPSERVER_NET_CONNECTCOMMON_H

#include <sys/socket.h>

#include <cerrno>

#include "icapserver/net/Error.h"
#include "icapserver/net/Fd_IO.h"
#include "icapserver/net/SockCommon.h"

namespace Net {

template <class Address, class Socket>
class ConnectCommon {
 public:
  explicit ConnectCommon(Socket* socket) : socket_(socket), in_progress_(false) {}

  // A fresh blocking descriptor (close-on-exec) connected to address;
  // 0 or 4. The socket stays blocking afterwards.
  int Connect(const sockaddr* address, socklen_t length) {
    if (open_socket() != IO_DONE) return IO_ERROR;
    if (socket_->Block(true) != IO_DONE) {
      socket_->Close();
      return IO_ERROR;
    }
    if (::connect(socket_->get_fd(), address, length) != 0) {
      socket_->record_error("connect(): ");
      socket_->Close();
      return IO_ERROR;
    }
    return IO_DONE;
  }

  // Starts a connect on a fresh descriptor: 4 when it failed at once, 0 when
  // it is connected (in_progress() false) or under way (in_progress() true).
  int Async_connect(const sockaddr* address, int length) {
    if (open_socket() != IO_DONE) return IO_ERROR;
    if (!socket_->blocking() && socket_->Block(false) != IO_DONE) {
      socket_->Close();
      return IO_ERROR;
    }
    if (::connect(socket_->get_fd(), address, static_cast<socklen_t>(length)) == 0) return IO_DONE;
    int e = errno;
    if ((e == EINPROGRESS || e == EAGAIN) && !socket_->blocking()) {
      if (failed()) {
        socket_->Close();
        return IO_ERROR;
      }
      in_progress_ = true;
      return IO_DONE;
    }
    errno = e;
    socket_->record_error("connect():");
    socket_->Close();
    return IO_ERROR;
  }

  // Reads the socket's pending error (SO_ERROR). None, or ENOTCONN: false.
  // Otherwise the socket's text becomes "connect():" + its system text and
  // the result is true; the descriptor stays open.
  bool failed() const {
    int pending = 0;
    socklen_t length = sizeof pending;
    if (getsockopt(socket_->get_fd(), SOL_SOCKET, SO_ERROR, &pending, &length) != 0) pending = errno;
    if (pending == 0 || pending == ENOTCONN) return false;
    errno = pending;
    socket_->record_error("connect():");
    return true;
  }

  bool in_progress() const { return in_progress_; }

 private:
  int open_socket() {
    if (OpenStreamSocket(*socket_, SockFamily<Address>::value) != IO_DONE) return IO_ERROR;
    if (socket_->CloseExec(true) != IO_DONE) {
      socket_->Close();
      return IO_ERROR;
    }
    return IO_DONE;
  }

  Socket* socket_;
  bool in_progress_;
};

}  // namespace Net

#endif  // ICAPSERVER_NET_CONNECTCOMMON_H
