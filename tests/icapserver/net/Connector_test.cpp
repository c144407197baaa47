/*
 * Runs a connector template against real loopback and UNIX-domain sockets and checks how the
 * result of one connect reaches a notify object. A result may arrive inside Connect() itself, or
 * later from the manager's loop while the connector stands in as the socket's handler. The tests
 * hand over a socket, an address and a notify object, then let go of the connector, so a weak
 * pointer shows who still holds it. In each case the socket must have its original handler by the
 * time the notify object is called, and the connector must be gone afterwards.
 */
#include "icapserver/net/Connector.h"

#include <gtest/gtest.h>

#include <string>

#include "icapserver/net/Events.h"
#include "icapserver/net/LocalSocket.h"
#include "icapserver/net/Manager.h"
#include "icapserver/net/NetSocket.h"
#include "tests/icapserver/net/NetTestUtil.h"
#include "tests/support/TestSupport.h"

namespace {

typedef boost::shared_ptr<Net::NetSocket> SocketPtr;

// The test's own notify object: records the outcome and what the socket
// looked like when it was delivered.
class Notify {
 public:
  void ConnectDone(SocketPtr socket) { note("done", socket); }
  void ConnectError(SocketPtr socket) { note("error", socket); }

  std::string outcome;
  std::string text;
  // Starts at -2 because -1 is what a socket without a descriptor reports; a recorded -1 therefore
  // proves that an outcome was delivered.
  int fd = -2;
  bool inside_connect = false;
  boost::shared_ptr<Net::IHandler> handler;
  SocketPtr kept;
  // When set, the outcome stops this manager so that Start(false) returns. Left empty, lock()
  // yields null and the loop has to end by itself.
  boost::weak_ptr<Net::Manager> stop_on_outcome;
  // Points at the fixture's flag, which is true only while Connect() is on the stack.
  bool* connecting = nullptr;

 private:
  // Copies the socket's state at the moment of delivery, since the tests need to know what the
  // callee saw and not what the socket looks like after the loop.
  void note(const char* what, SocketPtr socket) {
    EXPECT_TRUE(outcome.empty()) << "one outcome only";
    outcome = what;
    text = socket->LastErrStr();
    fd = socket->get_fd();
    handler = socket->get_handler();
    inside_connect = connecting && *connecting;
    kept = socket;
    boost::shared_ptr<Net::Manager> manager = stop_on_outcome.lock();
    if (manager) manager->Stop();
  }
};

typedef Net::Connector<Net::NetSocket, Notify> TestConnector;

struct ConnectFixture {
  // TimedOut passes 1 here so that a pending connect is given up; the other tests keep -1.
  ConnectFixture(int write_timeout = -1)
      : manager(new Net::Manager()),
        original(new nettest::RecordingHandler()),
        socket(new Net::NetSocket(original, -1, write_timeout, -1, false)),
        notify(new Notify()) {
    notify->connecting = &connecting;
  }
  // Connects and drops the caller's reference to the connector.
  boost::weak_ptr<TestConnector> connect(int port) {
    // This is the caller's only strong reference and it ends with the function. What the returned
    // weak pointer still finds is kept alive by the pending connect alone.
    boost::shared_ptr<TestConnector> connector(new TestConnector(manager));
    sockaddr_in address = nettest::Loopback(port).address;
    connecting = true;
    connector->Connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address, notify);
    connecting = false;
    return connector;
  }
  boost::shared_ptr<Net::Manager> manager;
  boost::shared_ptr<nettest::RecordingHandler> original;
  SocketPtr socket;
  boost::shared_ptr<Notify> notify;
  bool connecting = false;
};

// A listener whose accept queue is full, so that a further connect stays
// pending: its SYN is dropped until the queue has room.
struct FullListener {
  // Port 0 lets the kernel choose, and SockName() reads the choice back. With a backlog of 0 Linux
  // still queues one connection, so the filler takes that place and the next connect has to wait.
  FullListener() : socket(new Net::NetSocket()) {
    EXPECT_EQ(0, socket->Listen(nettest::Loopback(0), 0)) << socket->LastErrStr();
    Net::Net_addr<AF_INET> address;
    socket->SockName(address);
    port = address.port();
    EXPECT_EQ(0, filler->Connect(nettest::Loopback(port))) << filler->LastErrStr();
  }
  SocketPtr socket;
  // Initialised here, so it exists before the constructor body connects it.
  SocketPtr filler = SocketPtr(new Net::NetSocket());
  int port;
};

TEST(Connector, SuccessfulConnect) {
  ConnectFixture f;
  SocketPtr listener(new Net::NetSocket());
  ASSERT_EQ(0, listener->Listen(nettest::Loopback(0), 16));
  Net::Net_addr<AF_INET> address;
  listener->SockName(address);
  f.notify->stop_on_outcome = f.manager;
  boost::weak_ptr<TestConnector> connector = f.connect(address.port());
  // A non-blocking loopback connect may finish at once or stay pending. Both are accepted, and the
  // loop runs only if no outcome has come yet.
  if (f.notify->outcome.empty()) {
    EXPECT_FALSE(connector.expired()) << "the socket holds the connector while the connect is pending";
    f.manager->Start(false);
  }
  EXPECT_EQ("done", f.notify->outcome);
  EXPECT_EQ(f.original, f.notify->handler) << "the socket has its own handler back";
  EXPECT_TRUE(connector.expired()) << "released once the outcome is delivered";
  Net::Net_addr<AF_INET> peer;
  ASSERT_EQ(0, f.socket->PeerName(peer));
  EXPECT_EQ(address.port(), peer.port());
  SocketPtr accepted(new Net::NetSocket());
  EXPECT_EQ(0, listener->Accept(accepted));
}

TEST(Connector, ConnectedAtOnceIsReportedFromInsideConnect) {
  // A UNIX-domain connect to a listener with room in its queue ends at once.
  struct LocalNotify {
    void ConnectDone(boost::shared_ptr<Net::LocalSocket> socket) { note("done", socket); }
    void ConnectError(boost::shared_ptr<Net::LocalSocket> socket) { note("error", socket); }
    void note(const char* what, boost::shared_ptr<Net::LocalSocket> socket) {
      // Appends instead of assigning: a second notification would give "donedone" and fail the
      // comparison.
      outcome += what;
      text = socket->LastErrStr();
      handler = socket->get_handler();
      fd = socket->get_fd();
    }
    std::string outcome, text;
    boost::shared_ptr<Net::IHandler> handler;
    int fd = -1;
  };
  typedef Net::Connector<Net::LocalSocket, LocalNotify> LocalConnector;
  testsupport::TempDir dir;
  std::string path = dir.file("sock");
  boost::shared_ptr<Net::LocalSocket> listener(new Net::LocalSocket());
  ASSERT_EQ(0, listener->Listen(path.c_str(), 4)) << listener->LastErrStr();

  boost::shared_ptr<Net::Manager> manager(new Net::Manager());
  boost::shared_ptr<nettest::RecordingHandler> original(new nettest::RecordingHandler());
  boost::shared_ptr<Net::LocalSocket> socket(new Net::LocalSocket(original, -1, -1, -1, false));
  boost::shared_ptr<LocalNotify> notify(new LocalNotify());
  sockaddr_un address;
  socket->local_addr(path.c_str(), address);
  boost::weak_ptr<LocalConnector> weak;
  {
    boost::shared_ptr<LocalConnector> connector(new LocalConnector(manager));
    weak = connector;
    connector->Connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address, notify);
    // The manager was never started, so the outcome can only have come from within Connect().
    EXPECT_EQ("done", notify->outcome) << notify->text;
  }
  EXPECT_EQ(original, notify->handler) << "never installed as the handler";
  EXPECT_GE(notify->fd, 0);
  EXPECT_FALSE(manager->Busy()) << "nothing registered";
  EXPECT_TRUE(weak.expired());
  boost::shared_ptr<Net::LocalSocket> accepted(new Net::LocalSocket());
  EXPECT_EQ(0, listener->Accept(accepted));
}

TEST(Connector, RefusedAtOnce) {
  ConnectFixture f;
  // Nothing listens on this port, so loopback answers with a refusal during the connect call
  // itself.
  boost::weak_ptr<TestConnector> connector = f.connect(testsupport::FreeLoopbackPort());
  ASSERT_EQ("error", f.notify->outcome);
  EXPECT_TRUE(f.notify->inside_connect);
  EXPECT_EQ("connect():" + Net::errno_str(ECONNREFUSED), f.notify->text);
  EXPECT_EQ(-1, f.notify->fd) << "the socket has no descriptor then";
  EXPECT_EQ(f.original, f.notify->handler) << "never installed as the handler";
  EXPECT_FALSE(f.manager->Busy()) << "nothing registered";
  EXPECT_TRUE(connector.expired());
}

TEST(Connector, RefusedLaterWhileShuttingDown) {
  FullListener full;
  ConnectFixture f;
  boost::weak_ptr<TestConnector> connector = f.connect(full.port);
  ASSERT_EQ("", f.notify->outcome) << "the connect is pending";
  EXPECT_TRUE(f.manager->Busy()) << "a pending connect is busy";

  // The shutdown must wait for the connect; closing the listener makes the
  // next SYN be refused.
  class CloseListener : public Net::Events::Callback1 {
   public:
    explicit CloseListener(SocketPtr socket) : socket_(socket) {}
    // Closes the listener from inside the loop, when the shutdown is already under way with the
    // connect still pending. Returning false ends this per-turn event.
    bool BeforePoll(int, void*) override {
      socket_->Close();
      return false;
    }
    bool AfterPoll(int, void*) override { return false; }

   private:
    SocketPtr socket_;
  };
  f.manager->GetEvents().lock()->AddEvent(
      boost::shared_ptr<Net::Events::Callback1>(new CloseListener(full.socket)), nullptr);
  f.manager->Shutdown();
  // Nobody calls Stop() in this test: Start() has to return by itself once the refused connect no
  // longer keeps the manager busy.
  f.manager->Start(false);
  EXPECT_EQ("error", f.notify->outcome);
  EXPECT_FALSE(f.notify->inside_connect);
  EXPECT_EQ("connect():" + Net::errno_str(ECONNREFUSED), f.notify->text);
  EXPECT_EQ(f.original, f.notify->handler) << "the saved handler is back when the notify object sees it";
  EXPECT_TRUE(connector.expired());
}

TEST(Connector, TimedOut) {
  FullListener full;
  // The wait for a connect is a wait for writability, so the socket's write time-out of 1 bounds
  // it, and its expiry is delivered as ConnectError.
  ConnectFixture f(1);
  boost::weak_ptr<TestConnector> connector = f.connect(full.port);
  ASSERT_EQ("", f.notify->outcome);
  f.notify->stop_on_outcome = f.manager;
  f.manager->Start(false);
  EXPECT_EQ("error", f.notify->outcome);
  EXPECT_EQ(f.original, f.notify->handler);
  EXPECT_TRUE(connector.expired());
}

TEST(Connector, NeverAsksForReadReadiness) {
  boost::shared_ptr<Net::Manager> manager(new Net::Manager());
  boost::shared_ptr<TestConnector> connector(new TestConnector(manager));
  // Caught by hand instead of with EXPECT_THROW so that the message can be compared as well.
  try {
    connector->poll_in(boost::weak_ptr<Net::Fd>());
    FAIL();
  } catch (const Net::Error& e) {
    EXPECT_STREQ("Connector: poll_in()", e.what());
  }
  // The answer does not depend on the descriptor: even an empty pointer gets true, which is why a
  // shutdown waits for a pending connect.
  EXPECT_TRUE(connector->busy(boost::weak_ptr<Net::Fd>()));
}

}  // namespace
