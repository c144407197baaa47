// Net::Fd_IO: a descriptor that owns one open file descriptor and closes it
// when it is closed or destroyed. It reads and writes without throwing for a
// failed system call: every call returns an IoStatus (Fd.h) and leaves the
// failure's text ("read(): " + system text, "Data EOF", ...) and error number
// in the object. At most one asynchronous write is pending: AsyncWrite keeps a
// reference to the buffer and an offset for the remainder, which post_write()
// continues on each write readiness.
//
// Always owned by a boost::shared_ptr: handlers pass on weak pointers to it.
// Sockets and Net::File derive from it. Public header.
#ifndef ICAPSERVER_NET_FD_IO_H
#define ICAPSERVER_NET_FD_IO_H

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <string>

#include "icapserver/net/Fd.h"

namespace Net {

class MemBuff;

class Fd_IO : public Fd, public boost::enable_shared_from_this<Fd_IO> {
 public:
  Fd_IO();
  // Stores all five; an fd other than -1 gets Block(blocking), whose failure
  // only leaves its text behind.
  Fd_IO(boost::shared_ptr<IHandler> handler, int read_timeout, int write_timeout, int fd, bool blocking);
  // Close(): the descriptor is closed and a pending write dropped.
  ~Fd_IO() override;

  Fd_IO(const Fd_IO&) = delete;
  Fd_IO& operator=(const Fd_IO&) = delete;

  boost::shared_ptr<IHandler> get_handler() const override { return handler_; }
  void set_handler(boost::shared_ptr<IHandler> handler) override { handler_ = handler; }
  int get_read_timeout() const override { return read_timeout_; }
  int get_write_timeout() const override { return write_timeout_; }
  int get_fd() const override { return fd_; }

  // One read of at most len bytes; count gets read(2)'s result. 0, 1
  // (EAGAIN), 2 (0 bytes, "Data EOF") or 4 (EINTR included).
  virtual int Read(char* buffer, unsigned len, int& count);
  // Appends at most max bytes to the buffer, read straight into its storage.
  virtual int Read(boost::shared_ptr<MemBuff> buffer, unsigned max);
  virtual int Write(boost::shared_ptr<MemBuff> buffer, int& count);
  // One write; 0 also for a partial write (compare count). Throws Net::Error
  // "Write operation in progress" while an asynchronous write is pending.
  virtual int Write(const char* data, unsigned len, int& count);
  // Writes what the descriptor takes now; done tells whether that was all.
  // A remainder stays pending (the buffer must not change meanwhile) until
  // post_write() finishes it. Throws like Write.
  virtual int AsyncWrite(boost::shared_ptr<MemBuff> buffer, bool& done);
  virtual int Block(bool blocking);
  virtual int CloseExec(bool on);
  // Always 0; closes the descriptor once and drops a pending write.
  virtual int Close();
  virtual const char* LastErrStr() const { return error_text_.c_str(); }
  virtual int LastErrno() const { return last_errno_; }
  virtual bool WriteProgress() { return write_in_progress_; }
  // Bytes that the writes of this object have handed to the descriptor.
  int64_t BytesSent() const { return sent_; }
  // The only places that move bytes; read(2) / write(2) and their result.
  virtual int read_data(char* buffer, unsigned len);
  virtual int write_data(const char* data, unsigned len);
  virtual void set_errno();
  virtual void reset_errno() { last_errno_ = 0; }

  // Continues a pending asynchronous write: false when none is pending or the
  // write failed (the pending write is dropped), true otherwise; the write is
  // finished when WriteProgress() turns false.
  bool post_write();
  void reset_post_write();

  // For the socket templates and subclasses: record a failure as prefix +
  // system text with errno's number, set a text and number directly, take a
  // freshly opened descriptor (nothing is closed), and the blocking mode.
  void record_error(const std::string& prefix);
  void set_error(const std::string& text, int error_number);
  void attach_fd(int fd) { fd_ = fd; }
  bool blocking() const { return blocking_; }

 protected:
  std::string error_text_;
  int last_errno_;
  bool blocking_;
  boost::shared_ptr<IHandler> handler_;
  int fd_;
  int read_timeout_;
  int write_timeout_;
  bool write_in_progress_;
  int64_t written_;
  int64_t sent_ = 0;
  boost::shared_ptr<MemBuff> pending_;
};

}  // namespace Net

#endif  // ICAPSERVER_NET_FD_IO_H
