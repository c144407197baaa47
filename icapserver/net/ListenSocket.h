// Net::ListenSocket: a listening descriptor as the reactor watches it. It
// names a descriptor that something else owns (the listening Net::NetSocket)
// and never closes it. Time-outs are -1. Public header.
#ifndef ICAPSERVER_NET_LISTENSOCKET_H
#define ICAPSERVER_NET_LISTENSOCKET_H

#include "icapserver/net/Fd.h"

namespace Net {

class ListenSocket : public Fd {
 public:
  ListenSocket(boost::shared_ptr<IHandler> handler, int fd) : handler_(handler), fd_(fd) {}
  ~ListenSocket() override {}

  boost::shared_ptr<IHandler> get_handler() const override { return handler_; }
  void set_handler(boost::shared_ptr<IHandler> handler) override { handler_ = handler; }
  int get_read_timeout() const override { return -1; }
  int get_write_timeout() const override { return -1; }
  int get_fd() const override { return fd_; }

 private:
  boost::shared_ptr<IHandler> handler_;
  int fd_;
};

}  // namespace Net

#endif  // ICAPSERVER_NET_LISTENSOCKET_H
