// Net::IConnector / Net::Connector: opens a non-blocking outgoing connection
// through the reactor and reports the outcome to a notify object, which
// offers ConnectDone(socket) and ConnectError(socket) (the socket's
// LastErrStr() tells why).
//
// While the connect is pending the connector is the socket's handler (the
// socket owns it) and the reactor holds the socket with the connect-wait
// interest; when the connect ends or times out the socket gets its former
// handler back and the notify object the socket. The caller creates the
// connector in a boost::shared_ptr, calls Connect and may drop its reference.
// The reactor must outlive its connectors. Public header.
#ifndef ICAPSERVER_NET_CONNECTOR_H
#define ICAPSERVER_NET_CONNECTOR_H

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "icapserver/net/ConnectCommon.h"
#include "icapserver/net/Error.h"
#include "icapserver/net/IHandler.h"
#include "icapserver/net/IPoller.h"

namespace Net {

template <class Socket, class Notify>
class IConnector : public IHandler, public boost::enable_shared_from_this<IConnector<Socket, Notify> > {
 public:
  typedef ConnectCommon<typename Socket::address_type, Socket> connect_part;

  explicit IConnector(boost::weak_ptr<IPoller> poller) : poller_(poller) {}
  ~IConnector() override {}

  // A pending connect keeps a shutting-down reactor running until it ends.
  bool busy(boost::weak_ptr<Fd>) const override { return true; }
  void shutdown(boost::weak_ptr<Fd>) override {}
  void poll_in(boost::weak_ptr<Fd>) override { throw Error("Connector: poll_in()", 0); }

  void poll_out(boost::weak_ptr<Fd>) override {
    // Giving the saved handler back drops the socket's reference to us.
    boost::shared_ptr<IConnector> self = this->shared_from_this();
    boost::shared_ptr<Socket> socket = restore();
    if (!socket) return;
    if (connect_part(socket.get()).failed())
      notify_->ConnectError(socket);
    else
      notify_->ConnectDone(socket);
  }

  void poll_in_timeout(boost::weak_ptr<Fd>) override { timed_out(); }
  void poll_out_timeout(boost::weak_ptr<Fd>) override { timed_out(); }

  // Starts connecting socket to address. A connect that ends at once is
  // reported from inside this call; otherwise the reactor waits for it.
  void Connect(boost::shared_ptr<Socket> socket, const sockaddr* address, int length,
               boost::shared_ptr<Notify> notify) {
    notify_ = notify;
    socket_ = socket;
    connect_part part(socket.get());
    if (part.Async_connect(address, length) != 0) {
      notify_->ConnectError(socket);
      return;
    }
    if (!part.in_progress()) {
      notify_->ConnectDone(socket);
      return;
    }
    saved_handler_ = socket->get_handler();
    socket->set_handler(this->shared_from_this());
    boost::shared_ptr<IPoller> poller = poller_.lock();
    if (!poller) throw Error("Connector: the reactor is gone", 0);
    poller->RemovePoll(socket);
    poller->SetPoll(socket, POLL_CONNECT);
  }

 private:
  boost::shared_ptr<Socket> restore() {
    boost::shared_ptr<Socket> socket = socket_.lock();
    if (socket) socket->set_handler(saved_handler_);
    return socket;
  }

  void timed_out() {
    boost::shared_ptr<IConnector> self = this->shared_from_this();
    boost::shared_ptr<Socket> socket = restore();
    if (socket) notify_->ConnectError(socket);
  }

  boost::weak_ptr<IPoller> poller_;
  boost::shared_ptr<IHandler> saved_handler_;
  boost::weak_ptr<Socket> socket_;
  boost::shared_ptr<Notify> notify_;
};

template <class Socket, class Notify>
class Connector : public IConnector<Socket, Notify> {
 public:
  explicit Connector(boost::weak_ptr<IPoller> poller) : IConnector<Socket, Notify>(poller) {}
};

}  // namespace Net

#endif  // ICAPSERVER_NET_CONNECTOR_H
