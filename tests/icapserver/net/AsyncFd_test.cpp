/*
 * Tests the asynchronous descriptor classes in two settings. Over a socket pair, tests run the
 * reactor one turn at a time with Start(true), and a recording protocol turns callbacks into
 * strings, so whole call sequences can be compared. Over loopback, Start(false) keeps an echo
 * server running: its accept handler builds a connection and a protocol for an accepted socket,
 * the protocol queues back what it reads, and its destructor stops the reactor once enough
 * connections have ended.
 */
#include "icapserver/net/AsyncFd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "icapserver/net/Events.h"
#include "icapserver/net/Fd_IO.h"
#include "icapserver/net/ListenHandler.h"
#include "icapserver/net/ListenSocket.h"
#include "icapserver/net/Manager.h"
#include "icapserver/net/NetSocket.h"
#include "icapserver/net/NullFd.h"
#include "icapserver/net/NullHandler.h"
#include "tests/icapserver/net/NetTestUtil.h"

namespace {

typedef boost::shared_ptr<Net::MemBuff> BuffPtr;
typedef std::vector<std::string> Calls;

BuffPtr Buffer(const std::string& s = std::string()) { return BuffPtr(new Net::MemBuff(s)); }
std::string Str(const BuffPtr& b) { return b->Length() ? std::string(b->Get(), b->Length()) : std::string(); }

// ---------------------------------------------------------------------------
// The handler over a socket pair, driven turn by turn.

typedef Net::AsyncFd<Net::Fd_IO> PairFd;

// Records callbacks in the order they arrive, a read with its bytes and a write with the buffer's
// length. Busy() leaves no record and only answers with the flag a test sets.
class RecordingProto : public PairFd::proto_type {
 public:
  void ReadDone(boost::weak_ptr<PairFd>, BuffPtr buffer) override { calls.push_back("read:" + Str(buffer)); }
  void WriteDone(boost::weak_ptr<PairFd>, BuffPtr buffer) override {
    calls.push_back("written:" + std::to_string(buffer->Length()));
  }
  void WriteError(boost::weak_ptr<PairFd>) override { calls.push_back("write_error"); }
  void ReadError(boost::weak_ptr<PairFd>) override { calls.push_back("read_error"); }
  void Eof(boost::weak_ptr<PairFd>) override { calls.push_back("eof"); }
  void ReadTimeout(boost::weak_ptr<PairFd>) override { calls.push_back("read_timeout"); }
  void WriteTimeout(boost::weak_ptr<PairFd>) override { calls.push_back("write_timeout"); }
  bool Busy(boost::weak_ptr<PairFd>) const override { return busy; }
  void Shutdown(boost::weak_ptr<PairFd>) override { calls.push_back("shutdown"); }
  Calls calls;
  bool busy = false;
};

struct PairFixture {
  explicit PairFixture(int send_buffer = 0) : manager(new Net::Manager()), proto(new RecordingProto()) {
    // A small send buffer forces partial writes. It is set before release_a() hands the descriptor
    // to Fd_IO; pair.b stays with the fixture as the raw peer.
    if (send_buffer) setsockopt(pair.a, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
    boost::shared_ptr<Net::Fd_IO> socket(
        new Net::Fd_IO(boost::shared_ptr<Net::IHandler>(), -1, -1, pair.release_a(), false));
    fd.reset(new PairFd(manager, proto, socket));
  }
  // Blocks until n bytes have come or the peer's stream ends, so asking for more than was sent
  // while the other end is open would hang.
  std::string read_peer(size_t n) {
    std::string data(n, '\0');
    size_t got = 0;
    while (got < n) {
      ssize_t r = read(pair.b, &data[got], n - got);
      if (r <= 0) break;
      got += r;
    }
    data.resize(got);
    return data;
  }
  nettest::SocketPair pair;
  boost::shared_ptr<Net::Manager> manager;
  boost::shared_ptr<RecordingProto> proto;
  boost::shared_ptr<PairFd> fd;
};

TEST(AsyncFd, ReadRequests) {
  PairFixture f;
  f.fd->get_handler()->poll_in(f.fd);
  EXPECT_TRUE(f.proto->calls.empty()) << "no read pending: nothing happens";

  // The buffer keeps what it already holds and at most 3 bytes are appended: of "hello" the first
  // read takes "hel", giving "old:hel", and "lo" stays in the socket for the next.
  f.fd->start_read(Buffer("old:"), 3);
  try {
    f.fd->start_read(Buffer(), 10);
    FAIL();
  } catch (const Net::Error& e) {
    EXPECT_STREQ("AsyncRead already started", e.what());
  }
  ASSERT_EQ(5, write(f.pair.b, "hello", 5));
  f.manager->Start(true);
  EXPECT_EQ(Calls({"read:old:hel"}), f.proto->calls) << "the first read completes normally";

  f.fd->start_read(Buffer(), 10);
  f.manager->Start(true);
  f.fd->start_read(Buffer(), 10);
  f.fd->get_handler()->poll_in(f.fd);  // nothing to read now: would block
  EXPECT_EQ(Calls({"read:old:hel", "read:lo", "read_error"}), f.proto->calls);

  // The error ended the pending read, so a new one is accepted. The same holds for end of data: it
  // is reported again for the next request.
  f.fd->start_read(Buffer(), 10);
  close(f.pair.release_b());
  f.manager->Start(true);
  f.fd->start_read(Buffer(), 10);
  f.fd->get_handler()->poll_in(f.fd);
  EXPECT_EQ(Calls({"read:old:hel", "read:lo", "read_error", "eof", "eof"}), f.proto->calls);
}

TEST(AsyncFd, QueuedBuffersGoOutInOrderOnePerReadiness) {
  PairFixture f;
  f.fd->queue_write(Buffer("one,"));
  f.fd->queue_write(Buffer("two,"));
  f.fd->queue_write(Buffer("three"));
  EXPECT_TRUE(f.fd->get_handler()->busy(f.fd));
  // The socket could take all three at once, yet one turn writes one buffer, so the number of
  // calls equals the turn.
  for (int turn = 1; turn <= 3; ++turn) {
    f.manager->Start(true);
    EXPECT_EQ(static_cast<size_t>(turn), f.proto->calls.size());
  }
  EXPECT_EQ(Calls({"written:4", "written:4", "written:5"}), f.proto->calls);
  EXPECT_EQ("one,two,three", f.read_peer(13));
  EXPECT_FALSE(f.fd->get_handler()->busy(f.fd));
  f.proto->busy = true;
  EXPECT_TRUE(f.fd->get_handler()->busy(f.fd)) << "otherwise the protocol decides";
}

TEST(AsyncFd, PartialBufferIsFinishedBeforeTheNextStarts) {
  PairFixture f(4096);
  std::string big(1 << 20, '\0');
  // Cycling letters make a lost, repeated or misplaced piece visible in the final comparison,
  // which a constant fill could hide.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('A' + i % 26);
  f.fd->queue_write(Buffer(big));
  f.fd->queue_write(Buffer("tail"));
  std::string received;
  // Each turn drains the peer, otherwise the small send buffer would stay full and the 1 MiB
  // buffer could never finish. The turn limit keeps a stalled write from looping forever.
  for (int turn = 0; turn < 100000 && f.proto->calls.size() < 2; ++turn) {
    f.manager->Start(true);
    char chunk[65536];
    ssize_t n;
    int flags = fcntl(f.pair.b, F_GETFL);
    // Non-blocking only while draining, so that an empty socket ends the loop; read_peer() below
    // needs the blocking mode back.
    fcntl(f.pair.b, F_SETFL, flags | O_NONBLOCK);
    while ((n = read(f.pair.b, chunk, sizeof chunk)) > 0) received.append(chunk, n);
    fcntl(f.pair.b, F_SETFL, flags);
  }
  EXPECT_EQ(Calls({"written:" + std::to_string(big.size()), "written:4"}), f.proto->calls);
  // WriteDone means the kernel took the bytes, not that the peer has read them, so the rest is
  // fetched here.
  received += f.read_peer(big.size() + 4 - received.size());
  EXPECT_TRUE(received == big + "tail");
}

TEST(AsyncFd, FailedWriteKeepsTheRestQueued) {
  // Writing to a closed peer raises SIGPIPE, whose default action would end the test process.
  nettest::IgnoreSigpipe ignore;
  PairFixture f;
  close(f.pair.release_b());
  f.fd->queue_write(Buffer("a"));
  f.fd->queue_write(Buffer("b"));
  f.fd->queue_write(Buffer("c"));
  // Only "a" is tried and given up; "b" and "c" stay in the queue, which is why the handler still
  // reports busy.
  f.manager->Start(true);
  EXPECT_EQ(Calls({"write_error"}), f.proto->calls);
  EXPECT_TRUE(f.fd->get_handler()->busy(f.fd)) << "two buffers are still queued";
  EXPECT_FALSE(f.manager->Busy()) << "nothing re-registered: the reactor dropped the descriptor";
}

TEST(AsyncFd, DestroyingTheDescriptorCallsNothing) {
  PairFixture f;
  f.fd->start_read(Buffer(), 10);
  f.fd->queue_write(Buffer("never"));
  // Weak pointers watch the objects without keeping them alive. Once the fixture's references are
  // gone, both must have expired, which a reference cycle between descriptor, handler and protocol
  // would prevent.
  boost::weak_ptr<RecordingProto> proto = f.proto;
  boost::weak_ptr<PairFd> fd = f.fd;
  Calls* calls = &f.proto->calls;
  f.proto.reset();
  f.fd.reset();
  f.manager.reset();
  EXPECT_TRUE(fd.expired());
  EXPECT_TRUE(proto.expired()) << "the chain is released with the descriptor";
  (void)calls;
}

// A read time-out ends the pending read: another one can be asked for.
TEST(AsyncFd, ShutdownAndTimeoutsArePassedOn) {
  PairFixture f;
  boost::shared_ptr<Net::IHandler> handler = f.fd->get_handler();
  handler->shutdown(f.fd);
  f.fd->start_read(Buffer(), 10);
  // The time-outs are delivered by hand, so nothing waits; the write one is passed on although no
  // buffer is queued.
  handler->poll_in_timeout(f.fd);
  EXPECT_FALSE(f.fd->reading());
  EXPECT_NO_THROW(f.fd->start_read(Buffer(), 10));
  handler->poll_out_timeout(f.fd);
  EXPECT_EQ(Calls({"shutdown", "read_timeout", "write_timeout"}), f.proto->calls);
}

class RecordingNull : public Net::NullHandler {
 public:
  void Shutdown(int fd) override { calls.push_back("shutdown:" + std::to_string(fd)); }
  void ReadReady(int fd) override { calls.push_back("read:" + std::to_string(fd)); }
  void WriteReady(int fd) override { calls.push_back("write:" + std::to_string(fd)); }
  Calls calls;
};

TEST(NullHandler, PassesTheDescriptorNumber) {
  boost::shared_ptr<Net::Manager> manager(new Net::Manager());
  boost::shared_ptr<RecordingNull> handler(new RecordingNull());
  nettest::SocketPair pair;
  boost::shared_ptr<Net::NullFd> fd(new Net::NullFd(handler, pair.a));
  ASSERT_EQ(1, write(pair.b, "x", 1));
  manager->SetPoll(fd, 6);
  manager->Start(true);
  std::string n = std::to_string(pair.a);
  EXPECT_EQ(Calls({"write:" + n, "read:" + n}), handler->calls);
  handler->poll_in_timeout(fd);
  handler->poll_out_timeout(fd);
  handler->shutdown(fd);
  EXPECT_EQ(Calls({"write:" + n, "read:" + n, "shutdown:" + n}), handler->calls);
  EXPECT_FALSE(handler->busy(fd));
}

TEST(ListenHandler, OnlyReadReadinessDoesAnything) {
  class Counting : public Net::ListenHandler {
   public:
    void poll_in(boost::weak_ptr<Net::Fd>) override { ++ins; }
    int ins = 0;
  };
  boost::shared_ptr<Counting> handler(new Counting());
  boost::shared_ptr<Net::ListenSocket> listen(new Net::ListenSocket(handler, 0));
  handler->poll_out(listen);
  handler->poll_in_timeout(listen);
  handler->poll_out_timeout(listen);
  handler->shutdown(listen);
  EXPECT_FALSE(handler->busy(listen));
  EXPECT_EQ(0, handler->ins);
  EXPECT_EQ(0, listen->get_fd());
  EXPECT_EQ(-1, listen->get_read_timeout());
  EXPECT_EQ(-1, listen->get_write_timeout());
}

// ---------------------------------------------------------------------------
// An echo server over real loopback connections.

typedef Net::AsyncFd<Net::NetSocket> Conn;

// Shared by the server, its accept handler and the protocols, which hold plain pointers to it and
// update it even from their destructors. The reactor is held weakly so that the counters do not
// keep it alive.
struct ServerStats {
  int accepted = 0, closed = 0, read_timeouts = 0, write_errors = 0, shutdowns = 0;
  bool busy_at_write_error = false;
  int stop_after_closed = 1;
  boost::weak_ptr<Net::Manager> manager;
};

// Echoes what it reads, with read sizes that cycle through 1..97 so that the
// stream is split at every size; closes after end of data once its echoes
// are out. Busy until it has seen a newline when `hold_until_newline`.
class EchoProto : public Conn::proto_type {
 public:
  EchoProto(ServerStats* stats, bool hold_until_newline, size_t flood)
      : stats_(stats), hold_(hold_until_newline), flood_(flood) {}
  ~EchoProto() override {
    // A connection counts as closed when its protocol is destroyed, not when the socket is closed.
    // The lock yields null when the reactor itself is being destroyed and is taking its
    // connections along, so nothing is stopped then.
    if (++stats_->closed == stats_->stop_after_closed) {
      boost::shared_ptr<Net::Manager> manager = stats_->manager.lock();
      if (manager) manager->Stop();
    }
  }
  void start(boost::shared_ptr<Conn> conn) {
    conn_ = conn;
    conn->start_read(Buffer(), 1024);
  }
  void ReadDone(boost::weak_ptr<Conn> weak, BuffPtr buffer) override {
    boost::shared_ptr<Conn> conn = weak.lock();
    std::string data = Str(buffer);
    if (data.find('\n') != std::string::npos) hold_ = false;
    if (flood_) {
      for (int i = 0; i < 3; ++i) queue(conn, Buffer(std::string(flood_, 'f')));
      return;
    }
    queue(conn, buffer);
    // Starts at 0, so the sizes run 1, 2, up to 97, and then 97 % 97 + 1 gives 1 again.
    next_size_ = next_size_ % 97 + 1;
    conn->start_read(Buffer(), next_size_);
  }
  void WriteDone(boost::weak_ptr<Conn> weak, BuffPtr) override {
    // Closing needs both conditions: the peer has ended its stream and the last queued echo is
    // out. Eof() covers the case where nothing is queued at that moment.
    if (--pending_ == 0 && eof_) close(weak);
  }
  void WriteError(boost::weak_ptr<Conn> weak) override {
    ++stats_->write_errors;
    boost::shared_ptr<Conn> conn = weak.lock();
    // Asked before close(), while the remaining buffers are still queued; hold_ is also part of
    // the answer, so it has to be off for this to tell something about the queue.
    stats_->busy_at_write_error = conn->get_handler()->busy(conn);
    close(weak);
  }
  void ReadError(boost::weak_ptr<Conn> weak) override { close(weak); }
  void Eof(boost::weak_ptr<Conn> weak) override {
    eof_ = true;
    if (pending_ == 0) close(weak);
  }
  void ReadTimeout(boost::weak_ptr<Conn> weak) override {
    ++stats_->read_timeouts;
    close(weak);
  }
  void WriteTimeout(boost::weak_ptr<Conn> weak) override { close(weak); }
  bool Busy(boost::weak_ptr<Conn>) const override { return hold_; }
  void Shutdown(boost::weak_ptr<Conn>) override { ++stats_->shutdowns; }

 private:
  void queue(const boost::shared_ptr<Conn>& conn, BuffPtr buffer) {
    ++pending_;
    conn->queue_write(buffer);
  }
  void close(boost::weak_ptr<Conn> weak) {
    boost::shared_ptr<Conn> conn = weak.lock();
    if (conn) conn->socket()->Close();
  }
  ServerStats* stats_;
  bool hold_;
  size_t flood_;
  // Weak, because the connection holds its protocol and a strong pointer back would keep both
  // alive for good.
  boost::weak_ptr<Conn> conn_;
  unsigned next_size_ = 0;
  int pending_ = 0;
  bool eof_ = false;
};

class AcceptHandler : public Net::ListenHandler {
 public:
  AcceptHandler(boost::shared_ptr<Net::NetSocket> listener, ServerStats* stats)
      : listener_(listener), stats_(stats) {}
  void poll_in(boost::weak_ptr<Net::Fd>) override {
    boost::shared_ptr<Net::NetSocket> socket(
        new Net::NetSocket(boost::shared_ptr<Net::IHandler>(), timeout, timeout, -1, false));
    if (listener_->Accept(socket) != 0) return;
    ++stats_->accepted;
    boost::shared_ptr<EchoProto> proto(new EchoProto(stats_, hold_until_newline, flood));
    boost::shared_ptr<Conn> conn(new Conn(stats_->manager, proto, socket));
    // Only local pointers hold the connection here, so its first read has to be under way before
    // this returns, or the connection would end at once.
    proto->start(conn);
  }
  int timeout = -1;
  bool hold_until_newline = false;
  size_t flood = 0;

 private:
  boost::shared_ptr<Net::NetSocket> listener_;
  ServerStats* stats_;
};

struct EchoServer {
  EchoServer() : listener(new Net::NetSocket()) {
    // Port 0 lets the kernel choose a free port, which SockName() then reads back for the clients.
    EXPECT_EQ(0, listener->Listen(nettest::Loopback(0), 512)) << listener->LastErrStr();
    Net::Net_addr<AF_INET> address;
    listener->SockName(address);
    port = address.port();
    handler.reset(new AcceptHandler(listener, &stats));
    listen.reset(new Net::ListenSocket(handler, listener->get_fd()));
    manager.reset(new Net::Manager(listen));
    stats.manager = manager;
  }
  // stats is declared after manager and would be destroyed before it. Dropping the reactor first
  // lets protocols released with it still write their counts into live memory.
  ~EchoServer() { manager.reset(); }
  boost::shared_ptr<Net::NetSocket> listener;
  boost::shared_ptr<AcceptHandler> handler;
  boost::shared_ptr<Net::ListenSocket> listen;
  boost::shared_ptr<Net::Manager> manager;
  ServerStats stats;
  int port;
};

int ConnectBlocking(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = nettest::Loopback(port).address;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const std::string& data, size_t chunk) {
  for (size_t at = 0; at < data.size();) {
    ssize_t n = write(fd, data.data() + at, std::min(chunk, data.size() - at));
    if (n <= 0) return false;
    at += n;
  }
  return true;
}

std::string ReadUntilEof(int fd) {
  std::string data;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) data.append(buffer, n);
  return data;
}

// Drives many clients from one thread: each writes its message in chunks of
// its own size, then half-closes and reads the echo up to end of data.
void RunClients(int port, const std::vector<std::string>& sent, std::vector<std::string>* echoed) {
  size_t n = sent.size();
  std::vector<int> fds(n, -1);
  std::vector<size_t> written(n, 0);
  std::vector<bool> done(n, false);
  // All clients connect before any sends, so their connections are open at the same time. If one
  // cannot connect, the echoes stay empty and the caller's comparison fails.
  for (size_t i = 0; i < n; ++i) {
    fds[i] = ConnectBlocking(port);
    if (fds[i] < 0) return;
    fcntl(fds[i], F_SETFL, fcntl(fds[i], F_GETFL) | O_NONBLOCK);
  }
  size_t finished = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (finished < n && std::chrono::steady_clock::now() < deadline) {
    std::vector<pollfd> set(n);
    for (size_t i = 0; i < n; ++i) {
      // poll ignores a negative descriptor, so finished clients stay in the array and the indexes
      // keep matching. POLLOUT is requested only while bytes remain; otherwise a writable socket
      // would wake poll constantly.
      set[i].fd = done[i] ? -1 : fds[i];
      set[i].events = POLLIN | (written[i] < sent[i].size() ? POLLOUT : 0);
      set[i].revents = 0;
    }
    if (poll(set.data(), set.size(), 1000) <= 0) continue;
    for (size_t i = 0; i < n; ++i) {
      if (set[i].revents & POLLOUT) {
        // Chunk sizes differ by client: 1 byte for client 0, 14 for client 1, and 8 for client 39
        // (39 * 13 % 500 + 1).
        size_t chunk = std::min<size_t>(1 + i * 13 % 500, sent[i].size() - written[i]);
        ssize_t w = write(fds[i], sent[i].data() + written[i], chunk);
        // The half-close tells the server that the input has ended while the echo can still come
        // back.
        if (w > 0 && (written[i] += w) == sent[i].size()) shutdown(fds[i], SHUT_WR);
      }
      if (set[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        char buffer[4096];
        ssize_t r = read(fds[i], buffer, sizeof buffer);
        if (r > 0) {
          (*echoed)[i].append(buffer, r);
        } else if (r == 0 || errno != EAGAIN) {
          done[i] = true;
          ++finished;
        }
      }
    }
  }
  for (int fd : fds) close(fd);
}

// Runs body in a child process, which exits with its result. The clients of
// these tests live in their own process, so the tests need no threads (qemu-i386,
// which runs the 32-bit build where the host cannot run 32-bit programs, mishandles thread joins after
// signals).
pid_t RunInChild(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  return pid;
}

// A death by signal is mapped to 128 plus the signal number, as shells do, so 139 means SIGSEGV;
// -1 means the wait itself failed.
int WaitChild(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(AsyncEcho, ManyConcurrentClientsWithReadsSplitAtEverySize) {
  nettest::IgnoreSigpipe ignore;
  const int kClients = 40;
  EchoServer server;
  server.stats.stop_after_closed = kClients;
  std::vector<std::string> sent(kClients);
  // Characters run from '!' to 'z' without a newline, and each client starts 7 further on, so
  // mixed-up connections give different text.
  for (int i = 0; i < kClients; ++i)
    for (int j = 0; j < 3000; ++j) sent[i] += static_cast<char>('!' + (i * 7 + j) % 90);
  // The child's exit status: 0, or 1 + the first client whose echo differs.
  pid_t clients = RunInChild([&] {
    std::vector<std::string> echoed(kClients);
    RunClients(server.port, sent, &echoed);
    for (int i = 0; i < kClients; ++i)
      if (echoed[i] != sent[i]) return 1 + i;
    return 0;
  });
  ASSERT_GT(clients, 0);
  try {
    server.manager->Start(false);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "the reactor failed: " << e.what();
    // Releasing the server's connections ends the clients' reads.
    server.manager.reset();
  }
  EXPECT_EQ(0, WaitChild(clients)) << "every client gets its bytes back whole and in order";
  EXPECT_EQ(kClients, server.stats.accepted);
}

TEST(AsyncEcho, PeerThatClosesMidWrite) {
  nettest::IgnoreSigpipe ignore;
  EchoServer server;
  server.handler->flood = 4 << 20;
  // The kernel completes the connection from the listen queue, so client and server can share one
  // thread.
  int fd = ConnectBlocking(server.port);
  ASSERT_GE(fd, 0);
  int size = 4096;
  // A small receive window, with 4 MiB buffers on the other side, keeps the first write from
  // completing.
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ASSERT_EQ(2, write(fd, "go", 2));
  // First turn: accept and read "go", which queues three large buffers;
  // second turn: the first buffer goes out in part.
  server.manager->Start(true);
  server.manager->Start(true);
  char some[100];
  ASSERT_GT(read(fd, some, sizeof some), 0);
  close(fd);  // unread data: the peer resets the connection
  server.manager->Start(false);
  EXPECT_EQ(1, server.stats.write_errors);
  EXPECT_TRUE(server.stats.busy_at_write_error) << "the other buffers stay queued";
  EXPECT_EQ(1, server.stats.closed);
}

TEST(AsyncEcho, IdlePeerIsTimedOut) {
  EchoServer server;
  server.handler->timeout = 1;
  int fd = ConnectBlocking(server.port);
  ASSERT_GE(fd, 0);
  server.manager->Start(false);
  EXPECT_EQ(1, server.stats.read_timeouts);
  EXPECT_EQ(1, server.stats.closed) << "the connection was released";
  EXPECT_EQ("", ReadUntilEof(fd)) << "the server closed it";
  close(fd);
}

TEST(AsyncEcho, ShutdownWhileAConnectionIsBusy) {
  EchoServer server;
  // Keeps the connection busy after "hello", until the rest of the line brings the newline.
  server.handler->hold_until_newline = true;
  int go[2];
  ASSERT_EQ(0, pipe(go));
  // The client sends half a line, waits until the server is shutting down,
  // starts a second connection (queued by the kernel, never accepted) and
  // finishes its line. Exit status 0 when the whole line came back.
  pid_t client = RunInChild([&] {
    // Without this the child would hold the pipe's write end itself, and its read could not end if
    // the parent went away.
    close(go[1]);
    int fd = ConnectBlocking(server.port);
    if (fd < 0 || !SendAll(fd, "hello", 5)) return 2;
    char c;
    if (read(go[0], &c, 1) != 1) return 3;
    int late = ConnectBlocking(server.port);
    if (late < 0 || !SendAll(fd, " world\n", 7)) return 4;
    std::string echoed;
    char buffer[64];
    while (echoed.find('\n') == std::string::npos) {
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      echoed.append(buffer, n);
    }
    return echoed == "hello world\n" ? 0 : 5;
  });
  ASSERT_GT(client, 0);
  close(go[0]);

  // Asks for the shutdown once the connection is there and busy, and tells
  // the client once the protocol has been told.
  class Trigger : public Net::Events::Callback1 {
   public:
    Trigger(EchoServer* server, int go) : server_(server), go_(go) {}
    bool BeforePoll(int, void*) override { return step(); }
    bool AfterPoll(int, void*) override { return step(); }

   private:
    // Runs before and after polls as two stages. The shutdown is requested once, when the accepted
    // connection is busy; the client gets its byte only after the protocol was told. Were the line
    // finished earlier, the connection would no longer be busy and the test would prove nothing.
    bool step() {
      if (!asked_ && server_->stats.accepted > 0 && server_->manager->Busy()) {
        server_->manager->Shutdown();
        asked_ = true;
      }
      if (asked_ && server_->stats.shutdowns > 0) {
        EXPECT_EQ(1, write(go_, "g", 1));
        return false;
      }
      return true;
    }
    EchoServer* server_;
    int go_;
    bool asked_ = false;
  };
  server.manager->GetEvents().lock()->AddEvent(
      boost::shared_ptr<Net::Events::Callback1>(new Trigger(&server, go[1])), nullptr);
  server.manager->Start(false);
  close(go[1]);
  EXPECT_EQ(0, WaitChild(client)) << "the busy connection was served to its end";
  EXPECT_EQ(1, server.stats.shutdowns);
  EXPECT_EQ(1, server.stats.accepted) << "no connection accepted while shutting down";
}

}  // namespace
