// Requests per second of the poll reactor serving an echo protocol through
// asynchronous descriptors, next to a plain epoll echo server written the
// simplest way, for 1, 100 and 1000 concurrent loopback connections. A
// request is one 64-byte message sent and its echo read back; each iteration
// sends one request on every connection, then reads every answer.
//
// clang-format off
// Run (from the top of the repository):
//   cmake -S . -B build/net-bench -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build build/net-bench --target bench_net_reactor && build/net-bench/tests/benchmarks/net/bench_net_reactor
// clang-format on
//
// items_per_second is requests per second.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/shared_ptr.hpp>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "icapserver/net/AsyncFd.h"
#include "icapserver/net/ListenHandler.h"
#include "icapserver/net/ListenSocket.h"
#include "icapserver/net/Manager.h"
#include "icapserver/net/NetSocket.h"

namespace {

// Both ends rely on this size: RunRequests sends this many bytes per message and waits for the
// same number back before it goes on to the next connection.
const size_t kRequestSize = 64;

sockaddr_in LoopbackAddress(int port) {
  sockaddr_in address = sockaddr_in();
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  return address;
}

// ---------------------------------------------------------------------------
// The reactor's echo server.

typedef Net::AsyncFd<Net::NetSocket> Conn;

// Sends each received buffer back unchanged and starts the next read straight away, without
// waiting for the write to finish. Errors, timeouts and end of data all lead to the same close(),
// so a client that hangs up needs no separate path.
class EchoProto : public Conn::proto_type {
 public:
  void ReadDone(boost::weak_ptr<Conn> weak, boost::shared_ptr<Net::MemBuff> buffer) override {
    boost::shared_ptr<Conn> conn = weak.lock();
    conn->queue_write(buffer);
    // The received buffer now sits in the write queue, so the next read gets a new one; reading
    // into the old one could overwrite bytes still to be sent.
    conn->start_read(boost::shared_ptr<Net::MemBuff>(new Net::MemBuff()), 2048);
  }
  void WriteDone(boost::weak_ptr<Conn>, boost::shared_ptr<Net::MemBuff>) override {}
  void WriteError(boost::weak_ptr<Conn> weak) override { close(weak); }
  void ReadError(boost::weak_ptr<Conn> weak) override { close(weak); }
  void Eof(boost::weak_ptr<Conn> weak) override { close(weak); }
  void ReadTimeout(boost::weak_ptr<Conn> weak) override { close(weak); }
  void WriteTimeout(boost::weak_ptr<Conn> weak) override { close(weak); }
  bool Busy(boost::weak_ptr<Conn>) const override { return false; }
  void Shutdown(boost::weak_ptr<Conn>) override {}

 private:
  static void close(boost::weak_ptr<Conn> weak) {
    boost::shared_ptr<Conn> conn = weak.lock();
    // The lock gives null once the connection object is gone, and then there is no socket left to
    // close.
    if (conn) conn->socket()->Close();
  }
};

// Takes one connection from the listener per poll_in call and gives it a new Conn with its own
// EchoProto. The first read has to be started here, because later ones are started from ReadDone,
// which runs after a read has completed.
class AcceptHandler : public Net::ListenHandler {
 public:
  AcceptHandler(boost::shared_ptr<Net::NetSocket> listener) : listener_(listener) {}
  void poll_in(boost::weak_ptr<Net::Fd>) override {
    boost::shared_ptr<Net::NetSocket> socket(
        new Net::NetSocket(boost::shared_ptr<Net::IHandler>(), -1, -1, -1, false));
    if (listener_->Accept(socket) != 0) return;
    int on = 1;
    // Without this, Nagle's algorithm could hold back a small answer until earlier data is
    // acknowledged, and the benchmark would measure that wait. The plain server and the clients
    // set it too, so the comparison stays even.
    setsockopt(socket->get_fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    boost::shared_ptr<EchoProto> proto(new EchoProto());
    boost::shared_ptr<Conn> conn(new Conn(manager, proto, socket));
    conn->start_read(boost::shared_ptr<Net::MemBuff>(new Net::MemBuff()), 1024);
  }
  // Filled in by ReactorServer after construction: the Manager is built from the ListenSocket,
  // which is built from this handler, so the handler has to exist first.
  boost::weak_ptr<Net::Manager> manager;

 private:
  boost::shared_ptr<Net::NetSocket> listener_;
};

// Runs the reactor on a thread of its own. The owner calls Stop, then causes some socket activity
// to wake the loop, then calls Join; destroying the object with the thread still joinable would
// terminate the program.
class ReactorServer {
 public:
  ReactorServer() : listener_(new Net::NetSocket()) {
    // Port 0 lets the kernel pick a free port; SockName reads the chosen one back below for the
    // clients.
    sockaddr_in any = LoopbackAddress(0);
    if (listener_->Listen(Net::Net_addr<AF_INET>(any), 1024) != 0)
      throw std::runtime_error(listener_->LastErrStr());
    Net::Net_addr<AF_INET> bound;
    listener_->SockName(bound);
    port_ = bound.port();
    boost::shared_ptr<AcceptHandler> handler(new AcceptHandler(listener_));
    listen_.reset(new Net::ListenSocket(handler, listener_->get_fd()));
    manager_.reset(new Net::Manager(listen_));
    handler->manager = manager_;
    // The thread starts last, when the handler already has its manager, since poll_in uses it for
    // the first connection accepted.
    thread_ = std::thread([this] { manager_->Start(false); });
  }
  int port() const { return port_; }
  // Call before the clients close: their end of data wakes the loop.
  void Stop() { manager_->Stop(); }
  void Join() { thread_.join(); }

 private:
  boost::shared_ptr<Net::NetSocket> listener_;
  boost::shared_ptr<Net::ListenSocket> listen_;
  boost::shared_ptr<Net::Manager> manager_;
  std::thread thread_;
  int port_;
};

// ---------------------------------------------------------------------------
// The plain epoll echo server.

class EpollServer {
 public:
  EpollServer() : stop_(false) {
    // The listener is non-blocking so that the accept loop in Loop() ends with an error once the
    // queue is empty, instead of blocking the only server thread.
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    int on = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address = LoopbackAddress(0);
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listen_fd_, 1024) != 0)
      throw std::runtime_error("epoll server: cannot listen");
    socklen_t length = sizeof address;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }
  int port() const { return port_; }
  // No wake-up is needed: epoll_wait returns after at most 100 ms without events, and the loop
  // then sees the flag.
  void Stop() { stop_ = true; }
  void Join() {
    // The loop still uses the listening descriptor until the thread has ended, so it is closed
    // after the join.
    thread_.join();
    close(listen_fd_);
  }

 private:
  void Loop() {
    int epoll = epoll_create1(0);
    epoll_event event = epoll_event();
    event.events = EPOLLIN;
    event.data.fd = listen_fd_;
    epoll_ctl(epoll, EPOLL_CTL_ADD, listen_fd_, &event);
    // Room for 1024 events lets one wait report all 1000 clients of the largest run together with
    // the listener.
    std::vector<epoll_event> ready(1024);
    char buffer[2048];
    while (!stop_) {
      // A failed wait gives -1, which skips the loop below and goes back to the check of stop_.
      int n = epoll_wait(epoll, ready.data(), static_cast<int>(ready.size()), 100);
      for (int i = 0; i < n; ++i) {
        int fd = ready[i].data.fd;
        if (fd == listen_fd_) {
          int client;
          // Empties the whole accept queue in one wake-up. Clients are made non-blocking as well,
          // so a read with no data cannot stall the others.
          while ((client = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK)) >= 0) {
            int on = 1;
            setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            event.events = EPOLLIN;
            event.data.fd = client;
            // The kernel copies the event, so the same variable can be reused for the next client.
            epoll_ctl(epoll, EPOLL_CTL_ADD, client, &event);
          }
          continue;
        }
        // One read per event is enough: epoll is level-triggered here, so bytes left beyond the
        // 2048 read are reported again by the next wait.
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got <= 0) {
          if (got < 0 && errno == EAGAIN) continue;
          // Reached on end of data or a real error. Closing the descriptor also takes it out of
          // the epoll set, as it has no duplicates.
          close(fd);
          continue;
        }
        if (write(fd, buffer, got) != got) close(fd);
      }
    }
    close(epoll);
  }

  std::atomic<bool> stop_;
  int listen_fd_;
  int port_;
  std::thread thread_;
};

// ---------------------------------------------------------------------------
// The client side, the same for both servers.

std::vector<int> ConnectClients(int port, int count) {
  std::vector<int> fds;
  sockaddr_in address = LoopbackAddress(port);
  for (int i = 0; i < count; ++i) {
    // These sockets are blocking, so RunRequests can write and read in plain loops without
    // polling.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("client: cannot connect");
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    fds.push_back(fd);
  }
  return fds;
}

// Writing on every connection before reading any answer gives the server up to that many ready
// sockets at once, which is what the connection count is meant to vary.
void RunRequests(benchmark::State& state, int port) {
  std::vector<int> clients = ConnectClients(port, static_cast<int>(state.range(0)));
  char request[kRequestSize];
  memset(request, 'r', sizeof request);
  char answer[kRequestSize];
  for (auto _ : state) {
    for (int fd : clients)
      if (write(fd, request, sizeof request) != static_cast<ssize_t>(sizeof request))
        state.SkipWithError("write failed");
    for (int fd : clients) {
      size_t got = 0;
      // TCP keeps no message boundaries, so an answer may come in pieces, for example 40 bytes and
      // then 24; the loop collects them until all 64 are there.
      while (got < sizeof answer) {
        ssize_t n = read(fd, answer + got, sizeof answer - got);
        if (n <= 0) {
          state.SkipWithError("read failed");
          break;
        }
        got += n;
      }
    }
  }
  // One iteration is one request per connection, so 10 iterations over 100 connections count as
  // 1000 items.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(clients.size()));
  state.counters["connections"] = static_cast<double>(clients.size());
  for (int fd : clients) close(fd);
}

void BM_Reactor(benchmark::State& state) {
  // With the signal ignored, writing to a connection the peer has closed returns an error instead
  // of killing the process.
  signal(SIGPIPE, SIG_IGN);
  ReactorServer server;
  RunRequests(state, server.port());
  // RunRequests closed the clients after Stop would be too late to wake the
  // loop: one more connection that closes at once does it.
  server.Stop();
  close(ConnectClients(server.port(), 1)[0]);
  server.Join();
}

void BM_PlainEpoll(benchmark::State& state) {
  signal(SIGPIPE, SIG_IGN);
  EpollServer server;
  RunRequests(state, server.port());
  server.Stop();
  server.Join();
}

// The rate is taken from wall-clock time because the server works on another thread; the CPU time
// of the client thread alone would leave that work out.
BENCHMARK(BM_Reactor)->Arg(1)->Arg(100)->Arg(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainEpoll)->Arg(1)->Arg(100)->Arg(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
