// Helpers shared by the Net layer's tests: socket pairs, loopback addresses,
// errno texts, a clock the tests move by hand and a recording handler.
#ifndef TESTS_ICAPSERVER_NET_NETTESTUTIL_H
#define TESTS_ICAPSERVER_NET_NETTESTUTIL_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/shared_ptr.hpp>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "icapserver/net/Error.h"
#include "icapserver/net/Fd.h"
#include "icapserver/net/IHandler.h"
#include "icapserver/net/Manager.h"
#include "icapserver/net/NetAddr.h"

namespace nettest {

// A connected pair of UNIX stream sockets, both closed by the destructor
// unless released.
struct SocketPair {
  SocketPair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) fds[0] = fds[1] = -1;
    a = fds[0];
    b = fds[1];
  }
  ~SocketPair() {
    if (a >= 0) close(a);
    if (b >= 0) close(b);
  }
  int release_a() {
    int fd = a;
    a = -1;
    return fd;
  }
  int release_b() {
    int fd = b;
    b = -1;
    return fd;
  }
  int a, b;
};

// The text the Net layer gives errno `e` in its messages.
inline std::string ErrnoText(int e) { return Net::errno_str(e); }

inline Net::Net_addr<AF_INET> Loopback(int port) {
  sockaddr_in address = sockaddr_in();
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  return Net::Net_addr<AF_INET>(address);
}

// Replaces the process clock of the Net layer while it lives.
class FakeClock {
 public:
  explicit FakeClock(time_t start) {
    now_ = start;
    Net::Manager::SetClock(&FakeClock::Read);
    Net::Manager::UpdateTime();
  }
  ~FakeClock() {
    Net::Manager::SetClock(nullptr);
    Net::Manager::UpdateTime();
  }
  // Moves the clock; Global_time follows at the next refresh.
  static void Set(time_t now) { now_ = now; }
  static time_t Read() { return now_; }

 private:
  static time_t now_;
};

// Ignores SIGPIPE while it lives, as the server does: a write to a closed
// peer must come back as an error.
class IgnoreSigpipe {
 public:
  IgnoreSigpipe() { old_ = signal(SIGPIPE, SIG_IGN); }
  ~IgnoreSigpipe() { signal(SIGPIPE, old_); }

 private:
  sighandler_t old_;
};

// A handler that records every call in order ("in", "out", "in_timeout",
// "out_timeout", "shutdown", and "out_waits" where it watches the waits of
// its writes) and runs an optional hook per kind.
class RecordingHandler : public Net::IHandler {
 public:
  typedef std::function<void(boost::weak_ptr<Net::Fd>)> Hook;

  bool busy(boost::weak_ptr<Net::Fd> fd) const override { return busy_fn ? busy_fn(fd) : false; }
  void shutdown(boost::weak_ptr<Net::Fd> fd) override { note("shutdown", on_shutdown, fd); }
  void poll_in(boost::weak_ptr<Net::Fd> fd) override { note("in", on_in, fd); }
  void poll_out(boost::weak_ptr<Net::Fd> fd) override { note("out", on_out, fd); }
  void poll_in_timeout(boost::weak_ptr<Net::Fd> fd) override { note("in_timeout", on_in_timeout, fd); }
  void poll_out_timeout(boost::weak_ptr<Net::Fd> fd) override { note("out_timeout", on_out_timeout, fd); }
  bool watches_write_waits() const override { return watch_waits; }
  void poll_out_waits(boost::weak_ptr<Net::Fd> fd) override { note("out_waits", Hook(), fd); }

  int count(const std::string& kind) const {
    int n = 0;
    for (size_t i = 0; i < calls.size(); ++i) n += calls[i] == kind;
    return n;
  }

  std::vector<std::string> calls;
  Hook on_in, on_out, on_in_timeout, on_out_timeout, on_shutdown;
  std::function<bool(boost::weak_ptr<Net::Fd>)> busy_fn;
  bool watch_waits = false;

 private:
  void note(const char* kind, const Hook& hook, boost::weak_ptr<Net::Fd> fd) {
    calls.push_back(kind);
    if (hook) hook(fd);
  }
};

}  // namespace nettest

#endif  // TESTS_ICAPSERVER_NET_NETTESTUTIL_H
