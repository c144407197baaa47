/*
 * Exercises descriptor I/O over socket pairs and temporary files: read and write statuses, writes
 * that finish in pieces, open flags, and the handler that drives them from a reactor. A descriptor
 * holds at most one unfinished write: AsyncWrite() starts it, each post_write() sends a further
 * piece, and WriteProgress() tells whether any is left. Until then another write throws. The early
 * tests call post_write() by hand, in step with a reading peer; the last one leaves that to
 * IOHandler and the manager's loop.
 */
#include "icapserver/net/Fd_IO.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>

#include "icapserver/net/Error.h"
#include "icapserver/net/File.h"
#include "icapserver/net/IOHandler.h"
#include "icapserver/net/Manager.h"
#include "icapserver/net/MemBuff.h"
#include "icapserver/net/NullFd.h"
#include "tests/icapserver/net/NetTestUtil.h"
#include "tests/support/TestSupport.h"

namespace {

using nettest::ErrnoText;
using nettest::SocketPair;
typedef boost::shared_ptr<Net::Fd_IO> FdPtr;
typedef boost::shared_ptr<Net::MemBuff> BuffPtr;

// A descriptor over one end of a socket pair whose send buffer is small, so
// that large writes are partial.
FdPtr SmallBufferEnd(SocketPair& pair) {
  int size = 4096;
  setsockopt(pair.a, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  return FdPtr(new Net::Fd_IO(boost::shared_ptr<Net::IHandler>(), -1, -1, pair.release_a(), false));
}

// Empties the socket without hanging: in non-blocking mode the loop ends at EAGAIN as well as at
// end of data. The former flags are put back because the descriptor belongs to the caller.
void Drain(int fd) {
  char buffer[65536];
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  while (read(fd, buffer, sizeof buffer) > 0) {
  }
  fcntl(fd, F_SETFL, flags);
}

TEST(Fd_IO, ReadStatuses) {
  SocketPair pair;
  FdPtr fd(new Net::Fd_IO(boost::shared_ptr<Net::IHandler>(), -1, -1, pair.release_a(), false));
  int count = 0;
  char c;
  EXPECT_EQ(Net::IO_AGAIN, fd->Read(&c, 1, count));
  EXPECT_EQ(-1, count);
  EXPECT_EQ("read(): " + ErrnoText(EAGAIN), fd->LastErrStr());
  EXPECT_EQ(EAGAIN, fd->LastErrno());

  ASSERT_EQ(5, write(pair.b, "hello", 5));
  // Reading into a buffer appends. "ab" plus three of the five bytes of "hello" gives "abhel";
  // "lo" stays in the socket for the read of 100 further down.
  BuffPtr buffer(new Net::MemBuff(std::string("ab")));
  EXPECT_EQ(Net::IO_DONE, fd->Read(buffer, 3));
  EXPECT_EQ("abhel", std::string(buffer->Get(), buffer->Length()));
  EXPECT_EQ(0, fd->LastErrno()) << "a read starts by clearing the error number";
  EXPECT_EQ("read(): " + ErrnoText(EAGAIN), fd->LastErrStr()) << "the text stays until the next failure";

  // "lo" is still waiting here, yet a request for 0 bytes reports IO_EOF, so that status means a
  // closed peer only if the caller asked for at least one byte.
  EXPECT_EQ(Net::IO_EOF, fd->Read(&c, 0, count)) << "asking for 0 bytes gets 0";
  EXPECT_STREQ("Data EOF", fd->LastErrStr());

  // Bytes queued before the close are still delivered: the next read returns "lo", and only the
  // one after it reports the end.
  close(pair.release_b());
  EXPECT_EQ(Net::IO_DONE, fd->Read(buffer, 100));
  EXPECT_EQ(Net::IO_EOF, fd->Read(buffer, 100));
  EXPECT_STREQ("Data EOF", fd->LastErrStr());
  EXPECT_EQ("abhello", std::string(buffer->Get(), buffer->Length())) << "end of data leaves the buffer";
}

// Does nothing but has to exist: an ignored signal would not interrupt the read, and the default
// action of SIGALRM would end the process.
void Interrupt(int) {}

TEST(Fd_IO, InterruptedReadIsAnError) {
  SocketPair pair;
  // Blocking mode, so that the read sleeps until the signal arrives instead of returning IO_AGAIN.
  FdPtr fd(new Net::Fd_IO(boost::shared_ptr<Net::IHandler>(), -1, -1, pair.release_a(), true));
  struct sigaction action = {}, old;
  action.sa_handler = &Interrupt;  // no SA_RESTART: the read comes back
  sigemptyset(&action.sa_mask);
  sigaction(SIGALRM, &action, &old);
  // Repeating, so that a signal which comes before the read blocks is
  // followed by one that interrupts it.
  itimerval timer = {};
  timer.it_value.tv_usec = 50000;
  timer.it_interval.tv_usec = 50000;
  setitimer(ITIMER_REAL, &timer, nullptr);
  char c;
  int count = 0;
  int status = fd->Read(&c, 1, count);
  // A zero timer disarms it. This comes before the old action is restored, or a late SIGALRM could
  // meet the default action and kill the test.
  itimerval off = {};
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &old, nullptr);
  // The interrupted call is neither retried nor turned into IO_AGAIN; a caller that wants to go on
  // must look at LastErrno() for EINTR.
  EXPECT_EQ(Net::IO_ERROR, status);
  EXPECT_EQ(EINTR, fd->LastErrno());
}

TEST(Fd_IO, AsyncWriteKeepsOneRemainderPending) {
  // Without this, writing to a closed peer would raise SIGPIPE and end the process instead of
  // returning EPIPE.
  nettest::IgnoreSigpipe ignore;
  SocketPair pair;
  FdPtr fd = SmallBufferEnd(pair);
  bool done = false;
  EXPECT_EQ(Net::IO_DONE, fd->AsyncWrite(BuffPtr(new Net::MemBuff()), done));
  EXPECT_TRUE(done) << "an empty buffer is written at once";
  EXPECT_FALSE(fd->WriteProgress());

  std::string data(1 << 20, 'd');
  // The pattern repeats every 23 bytes, which divides no power of two, so a lost or doubled block
  // of such a size would shift the letters and be noticed.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 23);
  BuffPtr big(new Net::MemBuff(data));
  // IO_DONE only says that the buffer was accepted; done tells whether all of it has gone out.
  EXPECT_EQ(Net::IO_DONE, fd->AsyncWrite(big, done));
  EXPECT_FALSE(done);
  EXPECT_TRUE(fd->WriteProgress());
  int count = 0;
  // One attempt for each way to write: both must refuse while a remainder is pending.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      if (attempt == 0)
        fd->AsyncWrite(big, done);
      else
        fd->Write(big, count);
      ADD_FAILURE() << "a second write must throw";
    } catch (const Net::Error& e) {
      EXPECT_STREQ("Write operation in progress", e.what());
      // No system call failed, so the exception carries error number 0.
      EXPECT_EQ(0, e.error_number());
    }
  }

  // The peer reads while the remainder goes out piece by piece.
  std::string received;
  char buffer[65536];
  // Each read makes room in the socket for the next piece. post_write() returns true for the step
  // that completes the write too, and WriteProgress() then ends the loop.
  while (fd->WriteProgress()) {
    ssize_t n = read(pair.b, buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    received.append(buffer, n);
    ASSERT_TRUE(fd->post_write()) << fd->LastErrStr();
  }
  // The sender has handed over its last piece, but part of it may still sit in the socket.
  while (received.size() < data.size()) {
    ssize_t n = read(pair.b, buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    received.append(buffer, n);
  }
  EXPECT_TRUE(received == data) << "bytes arrive whole and in order";
  EXPECT_FALSE(fd->post_write()) << "nothing pending";
}

TEST(Fd_IO, BytesAppendedToAPendingBufferGoOutToo) {
  // The statistics sinks add records to the buffer whose write is pending;
  // each step writes up to the buffer's length at that moment.
  SocketPair pair;
  FdPtr fd = SmallBufferEnd(pair);
  std::string first(1 << 18, 'a');
  BuffPtr pending(new Net::MemBuff(first));
  bool done = false;
  ASSERT_EQ(Net::IO_DONE, fd->AsyncWrite(pending, done));
  ASSERT_FALSE(done);
  std::string more(1 << 16, 'b');
  // 262144 bytes are pending and 65536 more join them. As the storage may move, the write can't go
  // on from a remembered address; it has to find its place in the buffer anew at each step.
  pending->Append(more);  // may move the storage
  std::string received;
  char buffer[65536];
  // The step limit ends the test if the write never completes.
  for (int step = 0; fd->WriteProgress() && step < 100000; ++step) {
    ssize_t n = read(pair.b, buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    received.append(buffer, n);
    ASSERT_TRUE(fd->post_write()) << fd->LastErrStr();
  }
  EXPECT_FALSE(fd->WriteProgress());
  while (received.size() < first.size() + more.size()) {
    ssize_t n = read(pair.b, buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    received.append(buffer, n);
  }
  EXPECT_TRUE(received == first + more);
}

TEST(Fd_IO, FailedRemainderDropsThePendingWrite) {
  nettest::IgnoreSigpipe ignore;
  SocketPair pair;
  FdPtr fd = SmallBufferEnd(pair);
  bool done = false;
  BuffPtr big(new Net::MemBuff(std::string(1 << 20, 'x')));
  ASSERT_EQ(Net::IO_DONE, fd->AsyncWrite(big, done));
  ASSERT_FALSE(done);
  close(pair.release_b());
  // False is also the answer when nothing is pending, so the error text and WriteProgress() are
  // checked to tell a failure from an idle descriptor.
  EXPECT_FALSE(fd->post_write());
  EXPECT_EQ("write():" + ErrnoText(EPIPE), fd->LastErrStr());
  EXPECT_FALSE(fd->WriteProgress());
  int count = 0;
  // Getting a status back, even IO_ERROR, shows that the pending write is gone; otherwise this
  // call would throw.
  EXPECT_EQ(Net::IO_ERROR, fd->Write("x", 1, count)) << "no longer pending: a write is allowed again";
  EXPECT_EQ("write(): " + ErrnoText(EPIPE), fd->LastErrStr());
}

TEST(Fd_IO, WriteThatWouldBlock) {
  SocketPair pair;
  FdPtr fd = SmallBufferEnd(pair);
  std::string block(65536, 'b');
  int count = 0;
  int status;
  // Partial writes count as IO_DONE, so the loop goes on until the socket takes not a single byte
  // more.
  while ((status = fd->Write(block.data(), block.size(), count)) == Net::IO_DONE) {
  }
  EXPECT_EQ(Net::IO_AGAIN, status);
  EXPECT_EQ("write(): " + ErrnoText(EAGAIN), fd->LastErrStr());
  // Starts as true so that the check below proves AsyncWrite() cleared it.
  bool done = true;
  EXPECT_EQ(Net::IO_AGAIN, fd->AsyncWrite(BuffPtr(new Net::MemBuff(block)), done));
  EXPECT_FALSE(done);
  // Nothing was taken over: after IO_AGAIN the caller still has the whole buffer to send.
  EXPECT_FALSE(fd->WriteProgress());
}

TEST(Fd_IO, ModesWithoutADescriptorAndClose) {
  Net::Fd_IO none;
  // With no descriptor the blocking mode is merely remembered, while CloseExec() goes to fcntl()
  // and fails with EBADF.
  EXPECT_EQ(Net::IO_DONE, none.Block(true));
  EXPECT_TRUE(none.blocking());
  EXPECT_EQ(Net::IO_ERROR, none.CloseExec(true));
  EXPECT_EQ("fcntl():" + ErrnoText(EBADF), none.LastErrStr());

  SocketPair pair;
  // Kept apart because the object forgets the number on Close(), and the test must still ask the
  // kernel about it.
  int number = pair.release_a();
  Net::Fd_IO fd(boost::shared_ptr<Net::IHandler>(), -1, -1, number, false);
  EXPECT_TRUE(fcntl(number, F_GETFL) & O_NONBLOCK);
  EXPECT_EQ(Net::IO_DONE, fd.Block(true));
  EXPECT_FALSE(fcntl(number, F_GETFL) & O_NONBLOCK);
  EXPECT_EQ(Net::IO_DONE, fd.CloseExec(true));
  EXPECT_TRUE(fcntl(number, F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(0, fd.Close());
  EXPECT_EQ(-1, fd.get_fd());
  EXPECT_EQ(-1, fcntl(number, F_GETFD)) << "closed";
  // Closing again is harmless and returns 0.
  EXPECT_EQ(0, fd.Close());
}

TEST(File, OpenFlags) {
  testsupport::TempDir dir;
  std::string path = dir.file("stat");
  struct Case {
    // The case with 14 stands first because the directory is new and the file does not exist yet;
    // the later cases open the file it leaves behind. Flags of 0 open for reading, just as 2 does.
    int flags;
    int access;
  } cases[] = {{14, O_RDWR}, {2, O_RDONLY}, {4, O_WRONLY}, {0, O_RDONLY}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    Net::File file;
    ASSERT_EQ(Net::IO_DONE, file.Open(path.c_str(), c.flags, 0640)) << file.LastErrStr();
    int status = fcntl(file.get_fd(), F_GETFL);
    EXPECT_EQ(c.access, status & O_ACCMODE);
    EXPECT_TRUE(status & O_NONBLOCK);
    EXPECT_TRUE(fcntl(file.get_fd(), F_GETFD) & FD_CLOEXEC);
  }
  struct stat info;
  ASSERT_EQ(0, stat(path.c_str(), &info));
  EXPECT_EQ(0640u, info.st_mode & 0777 & ~0022u);

  testsupport::WriteFile(path, "old content");
  Net::File truncating;
  // With 16 added to the write flag, opening empties the existing file, so "old content" is gone
  // before anything is written.
  ASSERT_EQ(Net::IO_DONE, truncating.Open(path.c_str(), 4 | 16, 0640));
  EXPECT_EQ("", testsupport::ReadFile(path));

  Net::File missing;
  // The parent directory is missing, so the open fails with ENOENT and the object is left without
  // a descriptor.
  EXPECT_EQ(Net::IO_ERROR, missing.Open(dir.file("none/such").c_str(), 2, 0));
  EXPECT_EQ("open(): " + ErrnoText(ENOENT), missing.LastErrStr());
  EXPECT_EQ(-1, missing.get_fd());
}

TEST(NullFd, NamesADescriptorWithoutOwningItAndComesFromThePool) {
  SocketPair pair;
  {
    // Destroyed at the end of this block, after which the descriptor must still be open.
    boost::shared_ptr<Net::NullFd> fd(new Net::NullFd(boost::shared_ptr<Net::IHandler>(), pair.a));
    EXPECT_EQ(pair.a, fd->get_fd());
    EXPECT_EQ(-1, fd->get_read_timeout());
    EXPECT_EQ(-1, fd->get_write_timeout());
  }
  EXPECT_NE(-1, fcntl(pair.a, F_GETFD)) << "still open";
  // The pool hands a freed block out again.
  Net::NullFd* first = new Net::NullFd(boost::shared_ptr<Net::IHandler>(), 1);
  // The address is saved before the delete, since the pointer itself must not be used afterwards.
  // The descriptors 1 and 2 are the process's own output streams, which is fine only because a
  // NullFd does not close what it names.
  void* address = first;
  delete first;
  Net::NullFd* second = new Net::NullFd(boost::shared_ptr<Net::IHandler>(), 2);
  EXPECT_EQ(address, static_cast<void*>(second));
  delete second;
}

// Records the I/O callbacks of the handler.
class RecordingIO : public Net::IOHandler {
 public:
  explicit RecordingIO(boost::weak_ptr<Net::IPoller> poller) : Net::IOHandler(poller) {}
  void WriteDone(boost::weak_ptr<Net::Fd_IO>, bool ok) override {
    calls.push_back(ok ? "done" : "failed");
    // Runs for failed writes as well, so a test can stop its loop on either result.
    if (on_done) on_done();
  }
  void ReadReady(boost::weak_ptr<Net::Fd_IO>) override { calls.push_back("read"); }
  void WriteReady(boost::weak_ptr<Net::Fd_IO>) override { calls.push_back("write"); }
  void ReadTimeout(boost::weak_ptr<Net::Fd_IO>) override { calls.push_back("read_timeout"); }
  void WriteTimeout(boost::weak_ptr<Net::Fd_IO>) override { calls.push_back("write_timeout"); }
  // Always busy, so the manager can report that it is idle only when no descriptor with this
  // handler is registered any more.
  bool Busy(boost::weak_ptr<Net::Fd_IO>) const override { return true; }
  void Shutdown(boost::weak_ptr<Net::Fd_IO>) override { calls.push_back("shutdown"); }
  std::vector<std::string> calls;
  std::function<void()> on_done;
};

TEST(IOHandler, PassesTheOtherCallsOnWithTheDescriptorsOwnPointer) {
  boost::shared_ptr<Net::Manager> manager(new Net::Manager());
  boost::shared_ptr<RecordingIO> handler(new RecordingIO(manager));
  SocketPair pair;
  FdPtr fd(new Net::Fd_IO(handler, 1, 1, pair.release_a(), false));
  boost::weak_ptr<Net::Fd> as_fd = fd;
  // The calls are made directly, without a reactor. poll_out() is left to the next test because
  // its effect depends on whether a write is pending.
  handler->poll_in(as_fd);
  handler->poll_in_timeout(as_fd);
  handler->poll_out_timeout(as_fd);
  handler->shutdown(as_fd);
  EXPECT_TRUE(handler->busy(as_fd));
  EXPECT_EQ(std::vector<std::string>({"read", "read_timeout", "write_timeout", "shutdown"}), handler->calls);
}

TEST(IOHandler, FinishesAsynchronousWritesOverManyTurns) {
  nettest::IgnoreSigpipe ignore;
  for (bool peer_reads : {true, false}) {
    SCOPED_TRACE(peer_reads ? "peer reads" : "peer closes mid-write");
    boost::shared_ptr<Net::Manager> manager(new Net::Manager());
    boost::shared_ptr<RecordingIO> handler(new RecordingIO(manager));
    SocketPair pair;
    FdPtr fd = SmallBufferEnd(pair);
    fd->set_handler(handler);

    manager->SetPoll(fd, 4);
    // Start(true) comes back without a Stop(), after the single report of a writable descriptor;
    // Start(false) below runs until on_done stops it.
    manager->Start(true);
    EXPECT_EQ(std::vector<std::string>({"write"}), handler->calls) << "writable, nothing pending";

    bool done = false;
    ASSERT_EQ(Net::IO_DONE, fd->AsyncWrite(BuffPtr(new Net::MemBuff(std::string(1 << 20, 'w'))), done));
    ASSERT_FALSE(done);
    // The peer is served by the same reactor: it drains what arrives.
    boost::shared_ptr<nettest::RecordingHandler> reader(new nettest::RecordingHandler());
    FdPtr peer;
    if (peer_reads) {
      peer.reset(new Net::Fd_IO(reader, -1, -1, pair.release_b(), false));
      // Interest in a descriptor is used up when it is reported, so the reader registers the peer
      // again after each drain; otherwise the writer would stall once the socket filled up.
      reader->on_in = [&](boost::weak_ptr<Net::Fd>) {
        Drain(peer->get_fd());
        manager->SetPoll(peer, 2);
      };
      manager->SetPoll(peer, 2);
    } else {
      close(pair.release_b());
    }
    handler->on_done = [&] { manager->Stop(); };
    // Registered once by the test, although 1 MiB needs many turns: the handler itself has to
    // renew the interest until the remainder is gone.
    manager->SetPoll(fd, 4);
    manager->Start(false);
    // There is no second "write": with a write pending, writability serves to continue it, and the
    // handler reports WriteDone() instead of WriteReady().
    EXPECT_EQ(std::vector<std::string>({"write", peer_reads ? "done" : "failed"}), handler->calls);
    // The reader renewed its interest after its last drain, so the peer has to be taken out before
    // the manager can be idle. When the peer was closed there is none, and the writer is removed
    // instead.
    manager->RemovePoll(peer ? peer : fd);
    EXPECT_FALSE(manager->Busy()) << "the writer's interest has lapsed";
  }
}

}  // namespace
