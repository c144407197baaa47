#include "icapserver/server/Protocol.h"

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/shared_ptr.hpp>
#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "icapserver/net/AsyncFd.h"
#include "icapserver/net/Events.h"
#include "icapserver/net/Fd_IO.h"
#include "icapserver/net/Manager.h"
#include "icapserver/server/Connection.h"
#include "icapserver/server/Globals.h"
#include "tests/icapserver/icap/IcapTestLog.h"

namespace IcapServer {
namespace {

struct FakeEngine {};

// Stands for the parser glue: counts what the protocol passes on.
class FakeGlue {
 public:
  FakeGlue(FakeEngine*, ProtocolBase* protocol) : protocol_(protocol) {}
  void setICAPParameters(icap_settings&) {}
  // Every block read is taken toward a request, unless it is `blank`;
  // with `rereads`, the next read is asked for at once, as the glue does.
  void ReadDone(boost::shared_ptr<Net::MemBuff> block) {
    if (!blank) bytes += block->Length();
    read += block->Length();
    if (rereads) protocol_->AsyncRead(boost::shared_ptr<Net::MemBuff>(new Net::MemBuff()), 1024);
  }
  int64_t request_bytes() const { return bytes; }
  void WriteDone() {}
  void ActionTimeoutDone() { ++timeouts; }
  bool isBusy() { return busy; }
  ReadPhase read_phase() { return phase; }
  bool close_if_idle() { return false; }
  void Shutdown(bool input_waiting) {
    shutdown = true;
    waiting = input_waiting;
  }
  // As the glue does while it owes answers to requests read whole.
  void InputEnded() {
    ++input_ends;
    if (owes) protocol_->Hold(true);
  }
  // As the glue, whose input is over then: no more read time-out.
  void InputTimedOut() {
    ++input_timeouts;
    phase = READ_NONE;
    InputEnded();
  }

  ProtocolBase* protocol_;
  ReadPhase phase = READ_NONE;
  bool blank = false;
  bool rereads = false;
  int64_t bytes = 0;
  int64_t read = 0;  // every byte, blank or not
  bool owes = false;
  int timeouts = 0;
  int input_ends = 0;
  int input_timeouts = 0;
  bool busy = false;
  bool shutdown = false;
  bool waiting = false;
};

typedef Protocol<IcapDescriptor, FakeGlue> TestProtocol;

time_t now = 100000;
time_t Now() { return now; }

class ProtocolTest : public ::testing::Test {
 protected:
  ProtocolTest() : reactor_(new Net::Manager()) {
    Log = log_.log();
    Config.reset(new IcapConfig_I(MoxConfig::CONFIG_INI, "unused.conf", true));
    Config->icapserver_protocol.maxsenddelaytime = 3;
    Net::Manager::SetClock(&Now);
    Net::Manager::UpdateTime();
    protocol_.reset(new TestProtocol(&engine_, reactor_));
  }
  ~ProtocolTest() override {
    protocol_.reset();
    reactor_.reset();
    Net::Manager::SetClock(nullptr);
    Net::Manager::UpdateTime();
    Config.reset();
    Log.reset();
  }

  // Moves the clock on and runs the timed events that are due.
  void Pass(int seconds) {
    now += seconds;
    Net::Manager::UpdateTime();
    reactor_->GetEvents().lock()->Run(false);
  }
  FakeGlue& glue() { return *protocol_->parser(); }
  // One slow reader's linger (the test of that name), closed by Close or
  // by CloseAfterAnswer.
  void SlowReaderLinger(bool after_answer);

  icaptest::TestLog log_{9};
  boost::shared_ptr<Net::Manager> reactor_;
  FakeEngine engine_;
  boost::shared_ptr<TestProtocol> protocol_;
};

// At most one send-delay event per connection; it fires once after
// `maxsenddelaytime` seconds and is not repeated.
TEST_F(ProtocolTest, OneShotTimer) {
  protocol_->SetActionTimeout();
  const int id = protocol_->event_id();
  protocol_->SetActionTimeout();
  EXPECT_EQ(id, protocol_->event_id());
  EXPECT_TRUE(log_.Contains("Warning SetAction() called when previour action is in the progress"));
  EXPECT_TRUE(log_.Contains("SetActionTimeout event_id=" + std::to_string(id) + " set 3 sec"));
  Pass(2);
  EXPECT_EQ(0, glue().timeouts);
  Pass(1);
  EXPECT_EQ(1, glue().timeouts);
  EXPECT_FALSE(protocol_->timer());
  EXPECT_TRUE(log_.Contains("Call parser ActionTimeoutDone progress=0"));
  Pass(10);
  EXPECT_EQ(1, glue().timeouts);

  // A new one can be armed afterwards; a cancelled one never fires.
  protocol_->SetActionTimeout();
  EXPECT_TRUE(protocol_->timer());
  protocol_->CancelActionTimeout();
  EXPECT_FALSE(protocol_->timer());
  protocol_->CancelActionTimeout();
  Pass(10);
  EXPECT_EQ(1, glue().timeouts);
}

// End of input, errors and time-outs disarm the timer.
TEST_F(ProtocolTest, ConnectionEndsDisarm) {
  typedef void (TestProtocol::*Ending)(boost::weak_ptr<IcapDescriptor>);
  const Ending endings[] = {&TestProtocol::Eof, &TestProtocol::ReadError, &TestProtocol::WriteError,
                            &TestProtocol::ReadTimeout, &TestProtocol::WriteTimeout};
  for (Ending ending : endings) {
    protocol_->SetActionTimeout();
    ((*protocol_).*ending)(boost::weak_ptr<IcapDescriptor>());
    EXPECT_FALSE(protocol_->timer());
  }
  Pass(10);
  EXPECT_EQ(0, glue().timeouts);
  // Without a descriptor, requests do nothing.
  protocol_->AsyncRead(boost::shared_ptr<Net::MemBuff>(new Net::MemBuff()), 10);
  protocol_->AsyncWrite(boost::shared_ptr<Net::MemBuff>(new Net::MemBuff(std::string("x"))));
  protocol_->Close();
}

// The send-delay timer carries a partial answer still owed, so a graceful
// stop leaves it running: one armed before the stop fires at its time, not
// at once, and a new one can be armed during the stop.
TEST_F(ProtocolTest, GracefulStopKeepsTheSendDelayRunning) {
  protocol_->SetActionTimeout();
  Pass(1);
  protocol_->Shutdown(boost::weak_ptr<IcapDescriptor>());
  EXPECT_TRUE(glue().shutdown);
  EXPECT_TRUE(protocol_->shutting_down());
  reactor_->GetEvents().lock()->Shutdown();
  Pass(0);
  EXPECT_EQ(0, glue().timeouts) << "fired by the stop";
  Pass(1);
  EXPECT_EQ(0, glue().timeouts);
  Pass(1);
  EXPECT_EQ(1, glue().timeouts);
  EXPECT_FALSE(protocol_->timer());

  protocol_->SetActionTimeout();
  EXPECT_TRUE(protocol_->timer());
  Pass(3);
  EXPECT_EQ(2, glue().timeouts);
  Pass(10);
  EXPECT_EQ(2, glue().timeouts);
}

TEST_F(ProtocolTest, ForeignEventRefused) {
  protocol_->SetActionTimeout();
  try {
    protocol_->Fn(protocol_->event_id() + 1, nullptr);
    FAIL() << "a foreign event was taken";
  } catch (const Error& e) {
    EXPECT_EQ(30, e.code);
    EXPECT_EQ("Protocol(): wrong event_id", e.text);
  }
  EXPECT_EQ(0, glue().timeouts);
}

// A connected TCP pair on loopback: the server's end and the client's.
struct TcpPair {
  // `client_buffer`: the client's receive buffer, when not 0.
  explicit TcpPair(int client_buffer = 0) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener, 1);
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    client = socket(AF_INET, SOCK_STREAM, 0);
    if (client_buffer > 0) setsockopt(client, SOL_SOCKET, SO_RCVBUF, &client_buffer, sizeof client_buffer);
    connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
    server = accept(listener, nullptr, nullptr);
    close(listener);
  }
  ~TcpPair() {
    if (client >= 0) close(client);
  }
  // What the client reads within `ms`; `end` tells how the stream ended:
  // 0 still open, 1 orderly end, -1 reset.
  std::string Read(int ms, int* end) {
    std::string got;
    *end = 0;
    char buffer[65536];
    pollfd record = {client, POLLIN, 0};
    while (poll(&record, 1, ms) > 0) {
      const ssize_t n = recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) {
        *end = n == 0 ? 1 : (errno == ECONNRESET ? -1 : 0);
        break;
      }
      got.append(buffer, static_cast<size_t>(n));
    }
    return got;
  }
  int server = -1;
  int client = -1;
};

// Bytes that wait unread in the socket.
size_t Unread(int fd) {
  int waiting = 0;
  return ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0 ? static_cast<size_t>(waiting) : 0;
}

typedef Net::AsyncFd<Net::Fd_IO> PlainDescriptor;
typedef Protocol<PlainDescriptor, FakeGlue> PlainProtocol;

// A connection over the server's end of a loopback pair whose glue is in
// `phase`: started (its guard armed), with a read of 1024 bytes pending.
struct ReadingConnection {
  ReadingConnection(FakeEngine* engine, const boost::shared_ptr<Net::Manager>& reactor, int server, ReadPhase phase)
      : protocol(new PlainProtocol(engine, reactor)),
        descriptor(new PlainDescriptor(
            reactor, protocol,
            boost::shared_ptr<Net::Fd_IO>(new Net::Fd_IO(boost::shared_ptr<Net::IHandler>(), -1, -1, server, false)))) {
    protocol->parser()->phase = phase;
    protocol->Started(descriptor);
    protocol->AsyncRead(boost::shared_ptr<Net::MemBuff>(new Net::MemBuff()), 1024);
  }
  boost::shared_ptr<PlainProtocol> protocol;
  boost::shared_ptr<PlainDescriptor> descriptor;
};

// The glue holds a connection that waits for neither a read nor a write
// while it owes answers: the reactor keeps the descriptor, live and busy,
// without interest. The end of input and a read time-out go to the glue,
// which may still owe answers to what it read: the hold stays until the
// glue lets it go. A failed read or write and a write time-out end the
// connection at once: its socket is closed, which ends the hold too.
TEST_F(ProtocolTest, HoldKeepsTheConnectionUntilItEnds) {
  typedef void (PlainProtocol::*Ending)(boost::weak_ptr<PlainDescriptor>);
  const struct {
    const char* name;
    Ending ending;  // null: the glue lets the hold go
    bool to_glue;   // the glue learns that the input ended
  } cases[] = {
      {"released", nullptr, false},
      {"end of input", &PlainProtocol::Eof, true},
      {"read time-out", &PlainProtocol::ReadTimeout, true},
      {"read error", &PlainProtocol::ReadError, false},
      {"write error", &PlainProtocol::WriteError, false},
      {"write time-out", &PlainProtocol::WriteTimeout, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TcpPair pair;
    boost::shared_ptr<PlainProtocol> protocol(new PlainProtocol(&engine_, reactor_));
    protocol->parser()->busy = true;
    boost::shared_ptr<Net::Fd_IO> socket(
        new Net::Fd_IO(boost::shared_ptr<Net::IHandler>(), -1, -1, pair.server, false));
    boost::shared_ptr<PlainDescriptor> descriptor(new PlainDescriptor(reactor_, protocol, socket));
    protocol->ReadDone(descriptor, boost::shared_ptr<Net::MemBuff>(new Net::MemBuff()));
    EXPECT_FALSE(reactor_->Busy()) << "not registered yet";
    protocol->Hold(true);
    EXPECT_TRUE(reactor_->Busy());
    if (c.ending)
      ((*protocol).*(c.ending))(descriptor);
    else
      protocol->Hold(false);
    EXPECT_EQ(c.to_glue ? 1 : 0, protocol->parser()->input_ends);
    EXPECT_EQ(c.ending == &PlainProtocol::ReadTimeout ? 1 : 0, protocol->parser()->input_timeouts);
    if (c.to_glue) {
      EXPECT_TRUE(reactor_->Busy()) << "the glue decides when the connection closes";
      EXPECT_GE(descriptor->get_fd(), 0);
      protocol->Hold(false);
    } else {
      EXPECT_EQ(c.ending != nullptr, descriptor->get_fd() < 0) << "closed at once by a failure";
    }
    EXPECT_FALSE(reactor_->Busy());
    protocol->parser()->busy = false;
  }
}

// The connection's own read time-out (`timeout` 3 s here) counts what the
// glue's phase says: from the moment the connection became idle, however
// many bytes that begin no request come (blank lines); from a request's
// first byte, however its header drips; from a body's last bytes toward
// it (blank lines before the rest of a previewed body are none); from a
// body's last chunk, however its trailer drips; never while answers are
// owed and no request arrives. The time-out stops the pending read and
// goes to the glue as the end of the input.
TEST_F(ProtocolTest, TheReadTimeOutCountsOnlyTheClientsInputTowardARequest) {
  Config->icapserver_network.timeout = 3;
  // One step a second: the phase the glue is in, whether a block of input
  // comes, whether the time-out has come by then, and whether the input is
  // blank lines (no bytes toward a request).
  struct Step {
    ReadPhase phase;
    bool input;
    bool timed_out;
    bool blank = false;
  };
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"idle, blank lines every second",
       {{READ_IDLE, true, false}, {READ_IDLE, true, false}, {READ_IDLE, true, true}}},
      {"a header dripping from its first byte",
       {{READ_IDLE, false, false},
        {READ_HEADER, true, false},
        {READ_HEADER, true, false},
        {READ_HEADER, true, false},
        {READ_HEADER, true, true}}},
      {"a body coming every two seconds, then nothing",
       {{READ_BODY, true, false},
        {READ_BODY, false, false},
        {READ_BODY, true, false},
        {READ_BODY, false, false},
        {READ_BODY, true, false},
        {READ_BODY, false, false},
        {READ_BODY, false, false},
        {READ_BODY, false, true}}},
      {"the rest of a previewed body awaited, a blank line every second",
       {{READ_BODY, true, false, true},
        {READ_BODY, true, false, true},
        {READ_BODY, true, false, true},
        {READ_BODY, true, true, true}}},
      {"a body, then its trailer a field a second",
       {{READ_BODY, true, false},
        {READ_TRAILER, true, false},
        {READ_TRAILER, true, false},
        {READ_TRAILER, true, false},
        {READ_TRAILER, true, true}}},
      {"answers owed for long, then idle",
       {{READ_NONE, false, false},
        {READ_NONE, false, false},
        {READ_NONE, false, false},
        {READ_NONE, false, false},
        {READ_NONE, false, false},
        {READ_IDLE, false, false},
        {READ_IDLE, false, false},
        {READ_IDLE, false, false},
        {READ_IDLE, false, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TcpPair pair;
    ReadingConnection connection(&engine_, reactor_, pair.server, READ_IDLE);
    const boost::shared_ptr<PlainProtocol>& protocol = connection.protocol;
    const boost::shared_ptr<PlainDescriptor>& descriptor = connection.descriptor;
    FakeGlue& fake = *protocol->parser();
    EXPECT_TRUE(protocol->guarded());
    int second = 0;
    for (const Step& step : c.steps) {
      SCOPED_TRACE("second " + std::to_string(++second));
      Pass(1);
      if (fake.input_timeouts > 0) {
        EXPECT_TRUE(step.timed_out) << "timed out early";
        break;
      }
      fake.phase = step.phase;
      fake.blank = step.blank;
      if (step.input) {
        protocol->ReadDone(descriptor, boost::shared_ptr<Net::MemBuff>(new Net::MemBuff(std::string("\r\n"))));
      } else {
        protocol->WriteDone(descriptor, boost::shared_ptr<Net::MemBuff>());
      }
      if (!descriptor->reading() && fake.input_timeouts == 0)
        protocol->AsyncRead(boost::shared_ptr<Net::MemBuff>(new Net::MemBuff()), 1024);
      EXPECT_EQ(0, fake.input_timeouts);
    }
    Pass(1);
    EXPECT_EQ(c.steps.back().timed_out ? 1 : 0, fake.input_timeouts);
    if (fake.input_timeouts > 0) {
      EXPECT_FALSE(descriptor->reading()) << "the pending read stops";
    }
  }
}

// The read deadline judges the client, not this process: bytes that reached
// the socket while the process did not run (stopped, or starved of the
// processor: here the clock moves on without a turn of the reactor) are
// read before the deadline is judged, a block of 1024 bytes a turn. Bytes
// toward a body are progress: the connection goes on, and ends `timeout`
// after the last of them once the client sends nothing more. Bytes toward
// no request (blank lines) are none: the connection ends once the bytes
// that waited at the deadline are read, however many more come behind
// them. A client that sent nothing while the process was away ends at once.
TEST_F(ProtocolTest, TheReadDeadlineIsJudgedOnlyOnceTheBytesWaitingAreRead) {
  Config->icapserver_network.timeout = 3;
  const struct {
    const char* name;
    ReadPhase phase;
    bool blank;
    size_t waiting;  // bytes sent while the process was away
    size_t behind;   // bytes sent behind them once the deadline is due
    bool kept;       // the bytes waiting kept the connection
  } cases[] = {
      {"a body sent throughout", READ_BODY, false, 3000, 0, true},
      {"a body sent throughout and on", READ_BODY, false, 3000, 4000, true},
      {"blank lines sent throughout and on", READ_IDLE, true, 3000, 4000, false},
      {"a body that stopped before", READ_BODY, false, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TcpPair pair;
    ReadingConnection connection(&engine_, reactor_, pair.server, c.phase);
    const boost::shared_ptr<PlainDescriptor>& descriptor = connection.descriptor;
    FakeGlue& fake = *connection.protocol->parser();
    fake.blank = c.blank;
    fake.rereads = true;
    // Bytes the client sends, once they have reached the server's socket.
    size_t sent = 0;
    auto send_bytes = [&](size_t count) {
      const std::string bytes = c.blank ? std::string(count, '\n') : std::string(count, 'b');
      ASSERT_EQ(static_cast<ssize_t>(count), send(pair.client, bytes.data(), count, 0));
      sent += count;
      for (int i = 0; i < 200 && static_cast<size_t>(fake.read) + Unread(pair.server) < sent; ++i) usleep(5000);
    };
    // Turns of the reactor while a read is pending and bytes wait.
    auto read_waiting = [&] {
      for (int i = 0; i < 100 && descriptor->reading() && Unread(pair.server) > 0; ++i) reactor_->Start(true);
    };
    send_bytes(100);
    read_waiting();
    Pass(1);
    if (c.waiting > 0) send_bytes(c.waiting);
    // The process comes back 5 s later: the deadline is due.
    Pass(5);
    if (c.waiting == 0) {
      EXPECT_EQ(1, fake.input_timeouts) << "nothing waited";
      continue;
    }
    EXPECT_EQ(0, fake.input_timeouts) << "cut with " << Unread(pair.server) << " bytes waiting unread";
    if (c.behind > 0) send_bytes(c.behind);
    read_waiting();
    if (!c.kept) {
      EXPECT_EQ(1, fake.input_timeouts);
      // Read up to the bytes that waited, not those behind them.
      EXPECT_GE(static_cast<size_t>(fake.read), 100 + c.waiting);
      EXPECT_LT(static_cast<size_t>(fake.read), sent);
      continue;
    }
    EXPECT_EQ(0, fake.input_timeouts);
    EXPECT_EQ(sent, static_cast<size_t>(fake.read)) << "every byte read";
    Pass(2);
    EXPECT_EQ(0, fake.input_timeouts);
    Pass(1);
    EXPECT_EQ(1, fake.input_timeouts) << "the client sent nothing more";
    EXPECT_FALSE(descriptor->reading());
  }
}

// The write time-out ends the connection only when the client took no
// answer bytes since the wait of the write began (the reactor tells where:
// the first poll that finds the socket not ready): bytes handed to the
// socket less those it still holds unacknowledged. What the client's
// system took behind the last write, its receive buffer filling before the
// wait, is no progress. A client whose reads free too little to make the
// socket writable, but some, keeps its connection; one that reads nothing
// does not.
TEST_F(ProtocolTest, TheWriteTimeOutEndsOnlyAClientThatTookNothing) {
  for (const bool reads : {false, true}) {
    SCOPED_TRACE(reads ? "the client reads some" : "the client reads nothing");
    TcpPair pair;
    boost::shared_ptr<PlainProtocol> protocol(new PlainProtocol(&engine_, reactor_));
    protocol->parser()->busy = true;
    // A write time-out that does not run out during the test: the test
    // calls WriteTimeout itself.
    boost::shared_ptr<Net::Fd_IO> socket(
        new Net::Fd_IO(boost::shared_ptr<Net::IHandler>(), -1, 600, pair.server, false));
    boost::shared_ptr<PlainDescriptor> descriptor(new PlainDescriptor(reactor_, protocol, socket));
    protocol->Started(descriptor);
    protocol->AsyncWrite(boost::shared_ptr<Net::MemBuff>(new Net::MemBuff(std::string(16 << 20, 'a'))));
    // The write begins and stops at the full sockets; the client's system
    // takes what its receive buffer holds.
    reactor_->Start(true);
    ASSERT_TRUE(socket->WriteProgress());
    usleep(50 * 1000);
    // The next turn finds the socket not ready: the wait begins.
    reactor_->Start(true);
    if (!reads) {
      protocol->WriteTimeout(descriptor);
      EXPECT_LT(descriptor->get_fd(), 0) << "kept though it took nothing since the wait began";
      continue;
    }
    // The client reads some: its window opens again.
    int end = 0;
    std::string got;
    for (int i = 0; i < 20 && got.size() < (1u << 20); ++i) got += pair.Read(20, &end);
    usleep(100 * 1000);
    // The server queues more meanwhile (a partial answer's next step): that
    // is no progress of the client's, and forgets none of it.
    protocol->AsyncWrite(boost::shared_ptr<Net::MemBuff>(new Net::MemBuff(std::string(4096, 'b'))));
    ASSERT_TRUE(socket->WriteProgress());
    protocol->WriteTimeout(descriptor);
    EXPECT_GE(descriptor->get_fd(), 0) << "cut though it took " << got.size() << " bytes";
    // Nothing more.
    protocol->WriteTimeout(descriptor);
    EXPECT_LT(descriptor->get_fd(), 0) << "kept though it took nothing";
  }
}

// A client that goes away while a long answer is being written to it, by a
// reset or by a close with answer bytes unread (which resets as well): the
// write fails, and the end of input that the read side sees after it in
// the same turn must not hold the connection for answers that can no
// longer be delivered (the glue holds it there while it owes one). The
// reactor drops the descriptor and, with it, the protocol and the glue. A
// client that only ends its input (a half-close) and reads on keeps the
// connection, held by the glue, and gets the whole answer.
TEST_F(ProtocolTest, AClientGoneDuringAPendingWriteEndsTheConnection) {
  enum Way { kReset, kClose, kHalfClose };
  const struct {
    const char* name;
    Way way;
  } cases[] = {
      {"reset", kReset},
      {"close with the answer unread", kClose},
      {"half-close", kHalfClose},
  };
  // A write to a reset connection raises SIGPIPE, which the server ignores.
  const sighandler_t sigpipe = signal(SIGPIPE, SIG_IGN);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TcpPair pair(4096);
    const int small = 8192;
    setsockopt(pair.server, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    boost::weak_ptr<PlainProtocol> weak_protocol;
    boost::weak_ptr<PlainDescriptor> weak;
    const std::string answer(64 * 1024, 'a');
    {
      boost::shared_ptr<PlainProtocol> protocol(new PlainProtocol(&engine_, reactor_));
      protocol->parser()->owes = true;
      protocol->parser()->busy = true;
      boost::shared_ptr<Net::Fd_IO> socket(
          new Net::Fd_IO(boost::shared_ptr<Net::IHandler>(), -1, -1, pair.server, false));
      boost::shared_ptr<PlainDescriptor> descriptor(new PlainDescriptor(reactor_, protocol, socket));
      protocol->ReadDone(descriptor, boost::shared_ptr<Net::MemBuff>(new Net::MemBuff()));
      protocol->AsyncRead(boost::shared_ptr<Net::MemBuff>(new Net::MemBuff()), 1024);
      protocol->AsyncWrite(boost::shared_ptr<Net::MemBuff>(new Net::MemBuff(answer)));
      weak_protocol = protocol;
      weak = descriptor;
    }
    // The write begins and stops at the full sockets.
    reactor_->Start(true);
    ASSERT_FALSE(weak.expired());
    ASSERT_TRUE(weak.lock()->socket()->WriteProgress()) << "the answer fits the sockets";
    char some[4096];
    ASSERT_GT(recv(pair.client, some, sizeof some, 0), 0);
    usleep(50 * 1000);
    if (c.way == kReset) {
      const linger reset = {1, 0};
      setsockopt(pair.client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    if (c.way == kHalfClose) {
      shutdown(pair.client, SHUT_WR);
    } else {
      close(pair.client);
      pair.client = -1;
    }
    // Turns of the reactor while the connection waits for a read or a
    // write and the server's end is ready for it (a turn would wait for
    // ever on a connection held without either).
    size_t got = sizeof some;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!weak.expired() && std::chrono::steady_clock::now() < until) {
      if (c.way == kHalfClose) {
        const ssize_t n = recv(pair.client, some, sizeof some, MSG_DONTWAIT);
        if (n > 0) got += static_cast<size_t>(n);
        if (got == answer.size()) break;
      }
      boost::shared_ptr<PlainDescriptor> descriptor = weak.lock();
      const bool writing = descriptor->socket()->WriteProgress();
      pollfd record = {descriptor->get_fd(),
                       static_cast<short>((writing ? POLLOUT : 0) | (descriptor->reading() ? POLLIN : 0)), 0};
      descriptor.reset();
      if (record.fd < 0) break;  // closed, and still registered
      if (record.events == 0)
        usleep(2000);
      else if (poll(&record, 1, 2) > 0)
        reactor_->Start(true);
    }
    if (c.way != kHalfClose) {
      EXPECT_TRUE(weak.expired()) << "the connection was kept";
      EXPECT_TRUE(weak_protocol.expired());
      EXPECT_FALSE(reactor_->Busy());
      continue;
    }
    EXPECT_EQ(answer.size(), got) << "the whole answer";
    ASSERT_FALSE(weak.expired());
    EXPECT_EQ(1, weak_protocol.lock()->parser()->input_ends);
    EXPECT_TRUE(reactor_->Busy()) << "held for the glue";
    weak_protocol.lock()->Close();
    EXPECT_LT(weak.lock()->get_fd(), 0);
  }
  signal(SIGPIPE, sigpipe);
}

// Closing a connection: at once when nothing can be lost; otherwise the
// write side is shut, so the client reads its answer and then the end
// (never a reset), what it still sends is read and dropped, and the socket
// closes when the client ends, after the linger's time without answer bytes
// leaving, or past the linger's bytes. Reads and writes asked for meanwhile
// do nothing.
TEST_F(ProtocolTest, CloseShutsTheWriteSideAndDropsInputWhileAnAnswerCouldBeLost) {
  const struct {
    const char* name;
    std::string unread;  // sent by the client, unread when the answer closes
    size_t dropped;      // sent by the client after that
    bool client_ends;    // the client closes after reading the answer
    bool lingers;
  } cases[] = {
      {"nothing unread", "", 0, false, false},
      {"a request unread, the client ends", "OPTIONS icap://x/ ICAP/1.0\r\n\r\n", 5000, true, true},
      {"a request unread, the client stays", "OPTIONS icap://x/ ICAP/1.0\r\n\r\n", 5000, false, true},
      {"too much input", "x", 300 * 1024, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TcpPair pair;
    boost::shared_ptr<PlainProtocol> protocol(new PlainProtocol(&engine_, reactor_));
    boost::shared_ptr<Net::Fd_IO> socket(
        new Net::Fd_IO(boost::shared_ptr<Net::IHandler>(), -1, -1, pair.server, false));
    boost::shared_ptr<PlainDescriptor> descriptor(new PlainDescriptor(reactor_, protocol, socket));
    protocol->ReadDone(descriptor, boost::shared_ptr<Net::MemBuff>(new Net::MemBuff()));
    if (!c.unread.empty()) {
      ASSERT_EQ(static_cast<ssize_t>(c.unread.size()), send(pair.client, c.unread.data(), c.unread.size(), 0));
    }
    const std::string answer(100000, 'a');
    ASSERT_EQ(static_cast<ssize_t>(answer.size()), write(pair.server, answer.data(), answer.size()));
    usleep(50 * 1000);
    protocol->Close();
    EXPECT_EQ(c.lingers, protocol->lingering());
    EXPECT_EQ(c.lingers, descriptor->get_fd() >= 0);
    protocol->AsyncRead(boost::shared_ptr<Net::MemBuff>(new Net::MemBuff()), 10);
    protocol->AsyncWrite(boost::shared_ptr<Net::MemBuff>(new Net::MemBuff(std::string("late"))));
    int end = 0;
    EXPECT_TRUE(pair.Read(500, &end) == answer) << "the answer, whole";
    EXPECT_EQ(1, end) << "then an orderly end";
    if (!c.lingers) continue;
    if (c.dropped > 0) {
      const std::string more(c.dropped, 'm');
      send(pair.client, more.data(), more.size(), MSG_NOSIGNAL);
    }
    if (c.client_ends) shutdown(pair.client, SHUT_WR);
    // Turns of the reactor read and drop while input waits; otherwise the
    // clock moves on and the linger's timer runs.
    int seconds = 0;
    for (int turn = 0; turn < 200 && descriptor->get_fd() >= 0; ++turn) {
      pollfd record = {descriptor->get_fd(), POLLIN, 0};
      if (poll(&record, 1, 100) > 0) {
        reactor_->Start(true);
      } else {
        Pass(1);
        ++seconds;
      }
    }
    EXPECT_EQ(c.dropped > 0 && !c.client_ends && c.dropped < 256 * 1024, seconds >= 2)
        << seconds << " seconds passed";
    EXPECT_LT(descriptor->get_fd(), 0) << "closed in the end";
    EXPECT_FALSE(protocol->lingering());
  }
}

// The close that follows a connection's last answer: the answer is whole
// in the client's socket and the connection's end is not with it, so a
// client that reads everything at once finds the answer and no end. The
// end follows the client's own at once, or comes once the client has not
// ended within the hold; what the client sends meanwhile is read and
// dropped, so the end is never a reset.
TEST_F(ProtocolTest, CloseAfterAnswerLeavesTheEndToTheClientForAWhile) {
  const struct {
    const char* name;
    std::string sent;  // by the client after the answer
    bool client_ends;
  } cases[] = {
      {"the client ends", "", true},
      {"the client sends more and ends", "OPTIONS icap://x/ ICAP/1.0\r\n\r\n", true},
      {"the client stays", "", false},
      {"the client sends more and stays", "OPTIONS icap://x/ ICAP/1.0\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TcpPair pair;
    boost::shared_ptr<PlainProtocol> protocol(new PlainProtocol(&engine_, reactor_));
    boost::shared_ptr<Net::Fd_IO> socket(
        new Net::Fd_IO(boost::shared_ptr<Net::IHandler>(), -1, -1, pair.server, false));
    boost::shared_ptr<PlainDescriptor> descriptor(new PlainDescriptor(reactor_, protocol, socket));
    protocol->ReadDone(descriptor, boost::shared_ptr<Net::MemBuff>(new Net::MemBuff()));
    const std::string answer(5000, 'a');
    ASSERT_EQ(static_cast<ssize_t>(answer.size()), write(pair.server, answer.data(), answer.size()));
    protocol->CloseAfterAnswer();
    EXPECT_TRUE(protocol->lingering() && protocol->end_held());
    EXPECT_GE(descriptor->get_fd(), 0);
    protocol->AsyncWrite(boost::shared_ptr<Net::MemBuff>(new Net::MemBuff(std::string("late"))));
    int end = 0;
    EXPECT_TRUE(pair.Read(300, &end) == answer) << "the answer, whole";
    EXPECT_EQ(0, end) << "and no end with it";
    if (!c.sent.empty()) send(pair.client, c.sent.data(), c.sent.size(), MSG_NOSIGNAL);
    if (c.client_ends) shutdown(pair.client, SHUT_WR);
    // Turns of the reactor read what comes; otherwise the clock moves on
    // and the linger's timer runs.
    int seconds = 0;
    for (int turn = 0; turn < 100 && descriptor->get_fd() >= 0; ++turn) {
      pollfd record = {descriptor->get_fd(), POLLIN, 0};
      if (poll(&record, 1, 100) > 0) {
        reactor_->Start(true);
      } else {
        Pass(1);
        ++seconds;
      }
    }
    EXPECT_LT(descriptor->get_fd(), 0) << "closed in the end";
    EXPECT_FALSE(protocol->lingering() || protocol->end_held());
    if (c.client_ends) {
      EXPECT_EQ(0, seconds) << "closed as the client ended";
    } else {
      EXPECT_GE(seconds, 2) << "the end waited for the client";
    }
    EXPECT_TRUE(pair.Read(300, &end).empty());
    EXPECT_EQ(1, end) << "an orderly end";
  }
}

// A client that reads a closing connection's answer slowly, with a request
// of its own left unread: each read lets more answer bytes leave, which
// restarts the linger's wait, but the linger ends within its total time all
// the same, counted from the close, also where the end first waited for
// the client's (CloseAfterAnswer). What came meanwhile is read before the
// socket closes, so the close resets nothing: the client reads the rest of
// the answer, which the kernel still sends, and then the orderly end.
TEST_F(ProtocolTest, LingerOfASlowReaderEndsWithinItsTotalTimeAndTheAnswerStillArrives) {
  for (bool after_answer : {false, true}) {
    SCOPED_TRACE(after_answer ? "CloseAfterAnswer" : "Close");
    SlowReaderLinger(after_answer);
  }
}

void ProtocolTest::SlowReaderLinger(bool after_answer) {
  // A small receive buffer: each read opens the window for more at once.
  TcpPair pair(32 * 1024);
  boost::shared_ptr<PlainProtocol> protocol(new PlainProtocol(&engine_, reactor_));
  boost::shared_ptr<Net::Fd_IO> socket(new Net::Fd_IO(boost::shared_ptr<Net::IHandler>(), -1, -1, pair.server, false));
  boost::shared_ptr<PlainDescriptor> descriptor(new PlainDescriptor(reactor_, protocol, socket));
  protocol->ReadDone(descriptor, boost::shared_ptr<Net::MemBuff>(new Net::MemBuff()));
  const std::string request = "OPTIONS icap://x/ ICAP/1.0\r\n\r\n";
  ASSERT_EQ(static_cast<ssize_t>(request.size()), send(pair.client, request.data(), request.size(), 0));
  // As much answer as the two sockets hold.
  const std::string block(65536, 'a');
  size_t written = 0;
  for (;;) {
    const ssize_t n = send(pair.server, block.data(), block.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  const size_t kPerSecond = 48 * 1024;
  ASSERT_GT(written, 20 * kPerSecond) << "the sockets hold too little for a slow reader";
  usleep(50 * 1000);
  if (after_answer)
    protocol->CloseAfterAnswer();
  else
    protocol->Close();
  ASSERT_TRUE(protocol->lingering());

  size_t got = 0;
  int seconds = 0;
  char buffer[kPerSecond];
  while (descriptor->get_fd() >= 0 && seconds < 60) {
    const ssize_t n = recv(pair.client, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) got += static_cast<size_t>(n);
    usleep(50 * 1000);  // the window opens and more of the answer leaves
    // The reactor reads and drops what the client sends, as in the server.
    pollfd record = {descriptor->get_fd(), POLLIN, 0};
    if (poll(&record, 1, 0) > 0) reactor_->Start(true);
    Pass(1);
    ++seconds;
  }
  RecordProperty(after_answer ? "seconds of lingering after the answer" : "seconds of lingering",
                 std::to_string(seconds));
  EXPECT_LE(seconds, 11) << "lingered while the client read";
  EXPECT_LT(got, written) << "the client was still reading when the linger ended";
  int end = 0;
  got += pair.Read(3000, &end).size();
  EXPECT_EQ(written, got) << "the whole answer";
  EXPECT_EQ(1, end) << "then an orderly end, not a reset";
}

}  // namespace
}  // namespace IcapServer
