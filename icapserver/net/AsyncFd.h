// Asynchronous descriptor I/O: a protocol object reads and writes one
// connection through requests and learns every outcome through callbacks.
//
//   Net::AsyncFd<Socket>        the descriptor the reactor watches in place of
//                               the socket; owns the socket and the handler
//   Net::AsyncFdHandler<...>    one pending read, a FIFO write queue and the
//                               buffer in flight; does the reads and writes
//                               when the reactor reports readiness
//   Net::AsyncFdProto<Desc>     what the protocol object implements
//
// Ownership: the reactor holds the descriptor while it has interest
// registered or is asked to hold it (hold); the descriptor owns the socket
// (which closes the file descriptor) and the handler; the handler owns the
// protocol object and every buffer queued, in flight or waiting for a read;
// the protocol object keeps only a weak pointer back. When the reactor drops the descriptor the whole
// chain goes, without callbacks. The layer never closes the connection
// itself: the protocol object decides. The reactor must outlive the handlers.
//
// Requests and callbacks run on the reactor's thread. The handler finishes its
// own bookkeeping before it calls the protocol object, so callbacks may make
// new requests on the same descriptor. Public header.
#ifndef ICAPSERVER_NET_ASYNCFD_H
#define ICAPSERVER_NET_ASYNCFD_H

#include <boost/enable_shared_from_this.hpp>
#include <boost/pointer_cast.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <cstdint>
#include <list>

#include "icapserver/net/Error.h"
#include "icapserver/net/Fd.h"
#include "icapserver/net/IHandler.h"
#include "icapserver/net/IPoller.h"
#include "icapserver/net/MemBuff.h"
#include "icapserver/net/Trace.h"

namespace Net {

// The callbacks of a protocol object; each gets a weak pointer to the
// asynchronous descriptor concerned.
template <class Descriptor, int Unused = 0>
class AsyncProtoIO {
 public:
  virtual ~AsyncProtoIO() {}
  // The pending read appended data to buffer.
  virtual void ReadDone(boost::weak_ptr<Descriptor> fd, boost::shared_ptr<MemBuff> buffer) = 0;
  // buffer has been written completely.
  virtual void WriteDone(boost::weak_ptr<Descriptor> fd, boost::shared_ptr<MemBuff> buffer) = 0;
  virtual void WriteError(boost::weak_ptr<Descriptor> fd) = 0;
  // A read failed or would have blocked; the socket's LastErrStr() tells why.
  virtual void ReadError(boost::weak_ptr<Descriptor> fd) = 0;
  // The peer closed its side.
  virtual void Eof(boost::weak_ptr<Descriptor> fd) = 0;
  virtual void ReadTimeout(boost::weak_ptr<Descriptor> fd) = 0;
  virtual void WriteTimeout(boost::weak_ptr<Descriptor> fd) = 0;
  // The socket did not take the write in flight or queued at once: the
  // write time-out's wait begins here (once per arming of the write). A
  // protocol object that counts the peer's progress over the wait takes
  // its count here. Nothing by default.
  virtual void WriteWaits(boost::weak_ptr<Descriptor>) {}
  // True while the protocol object has work of its own.
  virtual bool Busy(boost::weak_ptr<Descriptor> fd) const = 0;
  virtual void Shutdown(boost::weak_ptr<Descriptor> fd) = 0;
};

template <class Descriptor>
class AsyncFdProto : public AsyncProtoIO<Descriptor, 0> {};

template <class Descriptor, class Proto, bool Unused = false>
class AsyncFdHandler : public IHandler {
 public:
  AsyncFdHandler(boost::shared_ptr<Proto> protocol, boost::weak_ptr<IPoller> poller)
      : poller_(poller), protocol_(protocol), read_size_(0) {}

  ~AsyncFdHandler() override {
    trace("~AsyncFdBase()");
    read_buffer_.reset();
    in_flight_.clear();
    queue_.clear();
    protocol_.reset();
    poller_.reset();
  }

  bool busy(boost::weak_ptr<Fd> fd) const override {
    if (!queue_.empty() || !in_flight_.empty()) return true;
    return protocol_->Busy(own(fd));
  }
  void shutdown(boost::weak_ptr<Fd> fd) override { protocol_->Shutdown(own(fd)); }
  // The reactor has dropped the read interest: the pending read is over,
  // and the protocol object may ask for another one.
  void poll_in_timeout(boost::weak_ptr<Fd> fd) override {
    read_buffer_.reset();
    protocol_->ReadTimeout(own(fd));
  }
  void poll_out_timeout(boost::weak_ptr<Fd> fd) override { protocol_->WriteTimeout(own(fd)); }
  bool watches_write_waits() const override { return true; }
  void poll_out_waits(boost::weak_ptr<Fd> fd) override { protocol_->WriteWaits(own(fd)); }

  // The read step: one read into the pending buffer, reported once.
  void poll_in(boost::weak_ptr<Fd> fd) override {
    if (!read_buffer_) return;
    boost::shared_ptr<Descriptor> descriptor = own(fd).lock();
    boost::shared_ptr<MemBuff> buffer;
    buffer.swap(read_buffer_);
    int status = descriptor->socket()->Read(buffer, read_size_);
    if (status == IO_DONE)
      protocol_->ReadDone(descriptor, buffer);
    else if (status == IO_EOF)
      protocol_->Eof(descriptor);
    else
      protocol_->ReadError(descriptor);
  }

  // The write step: continue the buffer in flight, or start the next one.
  void poll_out(boost::weak_ptr<Fd> fd) override {
    boost::shared_ptr<Descriptor> descriptor = own(fd).lock();
    if (descriptor->socket()->WriteProgress()) {
      if (!descriptor->socket()->post_write()) {
        write_done(descriptor, true);
      } else if (descriptor->socket()->WriteProgress()) {
        set_poll(descriptor, POLL_WRITE);
      } else {
        boost::shared_ptr<MemBuff> buffer = in_flight_.front();
        in_flight_.pop_front();
        if (!queue_.empty()) set_poll(descriptor, POLL_WRITE);
        protocol_->WriteDone(descriptor, buffer);
      }
      return;
    }
    if (queue_.empty()) return;
    boost::shared_ptr<MemBuff> buffer = queue_.front();
    queue_.pop_front();
    in_flight_.push_back(buffer);
    bool done = false;
    int status = descriptor->socket()->AsyncWrite(buffer, done);
    if (status == IO_DONE && done) {
      write_done(descriptor, false);
    } else if (status == IO_DONE) {
      set_poll(descriptor, POLL_WRITE);
    } else {
      in_flight_.pop_back();
      protocol_->WriteError(descriptor);
    }
  }

  void write_done(boost::weak_ptr<Descriptor> fd, bool error) {
    boost::shared_ptr<Descriptor> descriptor = fd.lock();
    boost::shared_ptr<MemBuff> buffer = in_flight_.front();
    in_flight_.pop_front();
    if (error) {
      protocol_->WriteError(descriptor);
      return;
    }
    if (!queue_.empty()) set_poll(descriptor, POLL_WRITE);
    protocol_->WriteDone(descriptor, buffer);
  }

  // Requests, made through the descriptor.
  bool read_pending() const { return static_cast<bool>(read_buffer_); }
  void set_read(boost::shared_ptr<MemBuff> buffer, unsigned size) {
    read_buffer_ = buffer;
    read_size_ = static_cast<uint32_t>(size);
  }
  void enqueue(boost::shared_ptr<MemBuff> buffer) { queue_.push_back(buffer); }
  void drop_read() { read_buffer_.reset(); }
  bool writing() const { return !queue_.empty() || !in_flight_.empty(); }

  void set_poll(boost::shared_ptr<Descriptor> descriptor, long mask) {
    boost::shared_ptr<IPoller> poller = poller_.lock();
    if (!poller) throw Error("AsyncFd: the reactor is gone", 0);
    poller->SetPoll(boost::weak_ptr<Fd>(descriptor), mask);
  }
  void set_hold(boost::shared_ptr<Descriptor> descriptor, bool on) {
    boost::shared_ptr<IPoller> poller = poller_.lock();
    if (!poller) throw Error("AsyncFd: the reactor is gone", 0);
    poller->Hold(boost::weak_ptr<Fd>(descriptor), on);
  }

 private:
  // The descriptor's own weak pointer to itself; the reactor keeps the
  // descriptor alive for the duration of its call.
  static boost::weak_ptr<Descriptor> own(const boost::weak_ptr<Fd>& fd) {
    boost::shared_ptr<Descriptor> descriptor = boost::dynamic_pointer_cast<Descriptor>(fd.lock());
    if (!descriptor) throw Error("AsyncFd: not an asynchronous descriptor", 0);
    return descriptor->shared_from_this();
  }

  boost::weak_ptr<IPoller> poller_;
  boost::shared_ptr<Proto> protocol_;
  std::list<boost::shared_ptr<MemBuff> > queue_;
  std::list<boost::shared_ptr<MemBuff> > in_flight_;
  uint32_t read_size_;
  boost::shared_ptr<MemBuff> read_buffer_;
};

template <class Socket, int A = 2, int B = 0, bool C = false>
class AsyncFd : public Fd, public boost::enable_shared_from_this<AsyncFd<Socket, A, B, C> > {
 public:
  typedef AsyncFdProto<AsyncFd> proto_type;
  typedef AsyncFdHandler<AsyncFd, proto_type, false> handler_type;

  // Put the new descriptor in a boost::shared_ptr before any request.
  AsyncFd(boost::weak_ptr<IPoller> poller, boost::shared_ptr<proto_type> protocol,
          boost::shared_ptr<Socket> socket)
      : handler_(new handler_type(protocol, poller)), socket_(socket) {}

  ~AsyncFd() override {
    trace("~AsyncFd()");
    socket_.reset();
    handler_.reset();
  }

  AsyncFd(const AsyncFd&) = delete;
  AsyncFd& operator=(const AsyncFd&) = delete;

  boost::shared_ptr<IHandler> get_handler() const override { return handler_; }
  void set_handler(boost::shared_ptr<IHandler> handler) override { handler_ = handler; }
  int get_read_timeout() const override { return socket_->get_read_timeout(); }
  int get_write_timeout() const override { return socket_->get_write_timeout(); }
  int get_fd() const override { return socket_->get_fd(); }

  const boost::shared_ptr<Socket>& socket() const { return socket_; }

  // Reads at most size bytes, appended to buffer, at the next read readiness.
  // Throws Net::Error "AsyncRead already started" while a read is pending.
  void start_read(boost::shared_ptr<MemBuff> buffer, unsigned size) {
    handler_type& handler = typed_handler();
    if (handler.read_pending()) throw Error("AsyncRead already started", 0);
    handler.set_read(buffer, size);
    handler.set_poll(this->shared_from_this(), POLL_READ);
  }

  // A read is pending.
  bool reading() const {
    const handler_type* handler = dynamic_cast<const handler_type*>(handler_.get());
    return handler && handler->read_pending();
  }

  // Gives up the pending read: nothing more is read until the next
  // start_read. Input that comes meanwhile stays unread.
  void stop_read() { typed_handler().drop_read(); }

  // Asks again for the write readiness of the write in flight, after a
  // write time-out that the protocol object did not take for the end (the
  // client took answer bytes meanwhile); the write time-out starts anew.
  // Nothing when no write is queued or in flight.
  void watch_write() {
    handler_type& handler = typed_handler();
    if (handler.writing()) handler.set_poll(this->shared_from_this(), POLL_WRITE);
  }

  // Keeps the descriptor with the reactor while no read or write is
  // pending (true), or lets it go again once it has no interest (false):
  // for a protocol object whose work on the connection goes on elsewhere
  // meanwhile. See IPoller::Hold.
  void hold(bool on) { typed_handler().set_hold(this->shared_from_this(), on); }

  // Queues buffer for writing; buffers go out in order, WriteDone for each.
  // The write interest (and its time-out) is armed only where nothing was
  // queued or in flight: a buffer queued behind others waits in the wait
  // that runs, which the writer's own writes do not start anew.
  void queue_write(boost::shared_ptr<MemBuff> buffer) {
    handler_type& handler = typed_handler();
    const bool armed = handler.writing();
    handler.enqueue(buffer);
    if (!armed) handler.set_poll(this->shared_from_this(), POLL_WRITE);
  }

 private:
  handler_type& typed_handler() {
    handler_type* handler = dynamic_cast<handler_type*>(handler_.get());
    if (!handler) throw Error("AsyncFd: the handler is not an asynchronous handler", 0);
    return *handler;
  }

  boost::shared_ptr<IHandler> handler_;
  boost::shared_ptr<Socket> socket_;
};

}  // namespace Net

#endif  // ICAPSERVER_NET_ASYNCFD_H
