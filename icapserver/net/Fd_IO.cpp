/*
 * Moves bytes between memory and one owned descriptor, turning each system call's result into a
 * status plus a stored text and error number. Plain writes and AsyncWrite share the
 * write_in_progress_ flag: while a remainder is pending both throw, and only post_write() moves it
 * on, until the last byte is out, a write fails or the object is closed. The transfers go through
 * read_data and write_data, so a subclass can replace them and keep the bookkeeping.
 */
#include "icapserver/net/Fd_IO.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "icapserver/net/Error.h"
#include "icapserver/net/IHandler.h"
#include "icapserver/net/MemBuff.h"
#include "icapserver/net/MemBuffImpl.h"

namespace Net {

namespace {
// One system call moves at most this much, so that its count fits an int.
const int64_t kMaxChunk = 0x40000000;

// Caps one transfer: a length of 0x50000000 gives 0x40000000, and the caller sees the rest as a
// partial transfer.
unsigned chunk(int64_t n) { return static_cast<unsigned>(n > kMaxChunk ? kMaxChunk : n); }
}  // namespace

Fd_IO::Fd_IO()
    : last_errno_(0),
      blocking_(false),
      fd_(-1),
      read_timeout_(-1),
      write_timeout_(-1),
      write_in_progress_(false),
      written_(0) {}

Fd_IO::Fd_IO(boost::shared_ptr<IHandler> handler, int read_timeout, int write_timeout, int fd, bool blocking)
    : last_errno_(0),
      blocking_(blocking),
      handler_(handler),
      fd_(fd),
      read_timeout_(read_timeout),
      write_timeout_(write_timeout),
      write_in_progress_(false),
      written_(0) {
  if (fd != -1) Block(blocking);
}

Fd_IO::~Fd_IO() {
  Close();
  pending_.reset();
  handler_.reset();
}

void Fd_IO::set_errno() { last_errno_ = errno; }

void Fd_IO::record_error(const std::string& prefix) {
  // Kept because building the text may change errno; it is put back for set_errno() to read.
  int e = errno;
  error_text_ = prefix + errno_str(e);
  errno = e;
  set_errno();
}

void Fd_IO::set_error(const std::string& text, int error_number) {
  error_text_ = text;
  last_errno_ = error_number;
}

int Fd_IO::read_data(char* buffer, unsigned len) { return static_cast<int>(::read(fd_, buffer, len)); }

int Fd_IO::write_data(const char* data, unsigned len) { return static_cast<int>(::write(fd_, data, len)); }

int Fd_IO::Read(char* buffer, unsigned len, int& count) {
  reset_errno();
  count = read_data(buffer, chunk(len));
  if (count < 0) {
    bool again = errno == EAGAIN || errno == EWOULDBLOCK;
    record_error("read(): ");
    count = -1;
    return again ? IO_AGAIN : IO_ERROR;
  }
  if (count == 0) {
    error_text_ = "Data EOF";
    return IO_EOF;
  }
  return IO_DONE;
}

int Fd_IO::Read(boost::shared_ptr<MemBuff> buffer, unsigned max) {
  MemBuffImpl& impl = buffer->impl();
  impl.Resize(impl.Length() + max);
  int count = 0;
  int status = Read(impl.Tail(), max, count);
  if (status == IO_DONE) impl.Produce(count);
  return status;
}

int Fd_IO::Write(const char* data, unsigned len, int& count) {
  if (write_in_progress_) throw Error("Write operation in progress", 0);
  count = write_data(data, chunk(len));
  if (count < 0) {
    bool again = errno == EAGAIN || errno == EWOULDBLOCK;
    record_error("write(): ");
    return again ? IO_AGAIN : IO_ERROR;
  }
  sent_ += count;
  return IO_DONE;
}

int Fd_IO::Write(boost::shared_ptr<MemBuff> buffer, int& count) {
  return Write(buffer->Get(), chunk(buffer->Length()), count);
}

int Fd_IO::AsyncWrite(boost::shared_ptr<MemBuff> buffer, bool& done) {
  done = false;
  if (write_in_progress_) throw Error("Write operation in progress", 0);
  int64_t length = buffer->Length();
  int n = write_data(buffer->Get(), chunk(length));
  // A failed first write leaves nothing pending: after IO_AGAIN the caller still owns the whole
  // write and must start it again.
  if (n < 0) {
    bool again = errno == EAGAIN || errno == EWOULDBLOCK;
    record_error("write(): ");
    return again ? IO_AGAIN : IO_ERROR;
  }
  sent_ += n;
  if (n == length) {
    done = true;
    return IO_DONE;
  }
  // With length 10 and n 4, written_ becomes 4 and post_write() goes on at offset 4 with at most 6
  // bytes.
  pending_ = buffer;
  written_ = n;
  write_in_progress_ = true;
  return IO_DONE;
}

bool Fd_IO::post_write() {
  if (!write_in_progress_) return false;
  int64_t length = pending_->Length();
  int n = write_data(pending_->Get() + written_, chunk(length - written_));
  if (n < 0) {
    // Dropping the buffer may free memory and disturb errno, which record_error() still has to
    // read.
    int e = errno;
    reset_post_write();
    errno = e;
    record_error("write():");
    return false;
  }
  sent_ += n;
  if (written_ + n >= length) {
    reset_post_write();
    return true;
  }
  written_ += n;
  return true;
}

void Fd_IO::reset_post_write() {
  write_in_progress_ = false;
  written_ = 0;
  pending_.reset();
}

int Fd_IO::Block(bool blocking) {
  reset_errno();
  // Without a descriptor the mode is only remembered; File::Open applies it to the next one.
  if (fd_ == -1) {
    blocking_ = blocking;
    return IO_DONE;
  }
  int flags = fcntl(fd_, F_GETFL);
  if (flags == -1) {
    record_error("fcntl(): ");
    return IO_ERROR;
  }
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  if (fcntl(fd_, F_SETFL, flags) == -1) {
    record_error("fcntl(): ");
    return IO_ERROR;
  }
  blocking_ = blocking;
  return IO_DONE;
}

int Fd_IO::CloseExec(bool on) {
  reset_errno();
  int flags = fcntl(fd_, F_GETFD);
  if (flags == -1) {
    record_error("fcntl():");
    return IO_ERROR;
  }
  flags = on ? (flags | FD_CLOEXEC) : (flags & ~FD_CLOEXEC);
  if (fcntl(fd_, F_SETFD, flags) == -1) {
    record_error("fcntl():");
    return IO_ERROR;
  }
  return IO_DONE;
}

int Fd_IO::Close() {
  // The offset and remainder belong to the descriptor being closed and must not carry over to the
  // next one.
  reset_post_write();
  if (fd_ >= 0) {
    ::close(fd_);
    // A second Close() then closes nothing, not even a descriptor that has since been given the
    // same number.
    fd_ = -1;
  }
  return 0;
}

}  // namespace Net
