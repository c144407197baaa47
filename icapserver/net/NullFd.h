// Net::NullFd: lets the reactor watch a descriptor that another component
// owns; it never reads, writes or closes it. Time-outs are -1. Objects come
// from a process-wide fixed-block pool (first chunk 32 blocks, each further
// chunk twice the one before) instead of the general heap. Public header.
#ifndef ICAPSERVER_NET_NULLFD_H
#define ICAPSERVER_NET_NULLFD_H

#include <cstddef>

#include "icapserver/net/Fd.h"

namespace Net {

class NullFd : public Fd {
 public:
  NullFd(boost::shared_ptr<IHandler> handler, int fd) : handler_(handler), fd_(fd) {}
  ~NullFd() override {}

  boost::shared_ptr<IHandler> get_handler() const override { return handler_; }
  void set_handler(boost::shared_ptr<IHandler> handler) override { handler_ = handler; }
  int get_read_timeout() const override { return -1; }
  int get_write_timeout() const override { return -1; }
  int get_fd() const override { return fd_; }

  static void* operator new(std::size_t size);
  static void operator delete(void* block, std::size_t size);

 private:
  boost::shared_ptr<IHandler> handler_;
  int fd_;
};

}  // namespace Net

#endif  // ICAPSERVER_NET_NULLFD_H
