/*
 * Exercises StdSocket over real loopback connections, from the texts of its error codes through
 * connecting, sending, receiving, timing out and cancelling to calls on a closed socket. The
 * fixture connects a StdSocket client to its own listener and keeps a raw descriptor for the far
 * end, so a test plays the remote side with plain send, recv and close. CountingCallbacks counts
 * and answers the cancel questions, and RecordingLog keeps the log lines the tests look up.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "tests/updater/helper/RecordingLog.h"
#include "tests/updater/net/NetTestSupport.h"
#include "updater/net/NetCore.h"
#include "updater/net/StdSocket.h"

namespace {

// Network byte order, while ports go to Connect in host order: the plain 21 used below is logged
// as ":21".
const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

// Codes without a text of their own, here -11 and the positive 5, get the text of -1.
TEST(SocketErrorTextTest, EveryCodeHasItsText) {
  struct Case {
    int code;
    const char* text;
  } cases[] = {
      {0, "socket error: no error"},
      {-1, "socket error: unknown error"},
      {-3, "socket error: timeout expired"},
      {-7, "socket error: socket cancelling"},
      {-9, "socket error: socket is already closed"},
      {-10, "socket error: remote host closed connection"},
      {-11, "socket error: unknown error"},
      {5, "socket error: unknown error"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, SocketErrorText(c.code)) << c.code;
  // This test creates neither a core nor a socket, yet the count must already be above zero.
  EXPECT_GT(SocketLayerUsers(), 0);
}

// A connected pair on loopback: `client` is a StdSocket, `peer` a plain
// blocking descriptor the test drives.
class SocketPairTest : public ::testing::Test {
 protected:
  SocketPairTest() : core(&callbacks, nullptr, &log) {}

  void SetUp() override {
    core.SetTimeout(1);
    listener.reset(new StdSocket(&core));
    ASSERT_TRUE(listener->Create());
    ASSERT_TRUE(listener->BindAddress("127.0.0.1"));
    ASSERT_TRUE(listener->Listen(1));
    char address[64];
    int length = sizeof(address);
    ASSERT_TRUE(listener->GetOwnAddress(address, length, port));
    EXPECT_EQ("127.0.0.1", std::string(address));
    EXPECT_EQ(9, length);
    EXPECT_EQ(nullptr, listener->Accept());  // nobody waits yet
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);

    client.reset(new StdSocket(&core));
    ASSERT_TRUE(client->Create());
    ASSERT_EQ(1, client->Connect(kLoopback, port, false));
    std::unique_ptr<StdSocket> accepted;
    // Accept returns at once when nobody waits, so it is polled, up to 1000 times 1 ms apart.
    for (int i = 0; i < 1000 && !accepted; ++i) {
      accepted.reset(listener->Accept());
      if (!accepted) usleep(1000);
    }
    ASSERT_TRUE(accepted);
    // `accepted` is destroyed when SetUp returns; the duplicate keeps the far end open for the
    // test.
    peer = dup(accepted->Descriptor());
  }
  void TearDown() override {
    if (peer >= 0) close(peer);
  }

  // The order of these members matters: core holds pointers to callbacks and log, and the sockets
  // hold one to core, so each is built after what it points to and destroyed before it.
  CountingCallbacks callbacks;
  RecordingLog log;
  NetCore core;
  std::unique_ptr<StdSocket> listener;
  std::unique_ptr<StdSocket> client;
  uint16_t port = 0;
  int peer = -1;
};

TEST_F(SocketPairTest, SendsReceivesAndSeesTheOrderlyClose) {
  ASSERT_EQ(5, client->Send("hello", 5, 0));
  char buffer[16] = {0};
  ASSERT_EQ(5, static_cast<int>(recv(peer, buffer, sizeof(buffer), 0)));
  EXPECT_EQ("hello", std::string(buffer, 5));
  ASSERT_EQ(3, static_cast<int>(send(peer, "abc", 3, 0)));
  EXPECT_EQ(3, client->Receive(buffer, sizeof(buffer), 0, false));
  close(peer);
  // Keeps TearDown from closing the number a second time.
  peer = -1;
  EXPECT_EQ(kSockRemoteClosed, client->Receive(buffer, sizeof(buffer), 0, false));

  // Room for three characters and the NUL: a short buffer shortens the text but does not fail the
  // call.
  char own[4];
  int length = sizeof(own);
  uint16_t ownPort = 0;
  ASSERT_TRUE(client->GetOwnAddress(own, length, ownPort));
  EXPECT_EQ("127", std::string(own));  // cut to the buffer
  EXPECT_EQ(3, length);
  EXPECT_NE(0, ownPort);
  char address[64];
  length = sizeof(address);
  uint16_t peerPort = 0;
  ASSERT_TRUE(client->GetPeerAddress(address, length, peerPort));
  EXPECT_EQ("127.0.0.1", std::string(address));
  EXPECT_EQ(port, peerPort);
}

// The peer stays connected and sends nothing, so only the time-out can end the read. The 2
// replaces the 1 from SetUp.
TEST_F(SocketPairTest, SilentPeerTimesOutAfterTheConfiguredSteps) {
  core.SetTimeout(2);
  char buffer[16];
  EXPECT_EQ(kSockTimeout, client->Receive(buffer, sizeof(buffer), 0, false));
  EXPECT_TRUE(log.Has("WaitForTime(): timed out, waited 2 seconds"));
  EXPECT_TRUE(log.Has("Connection timeout expired 'socket error: timeout expired'"));
  EXPECT_GE(callbacks.asked, 2);  // asked before each one-second step
}

TEST_F(SocketPairTest, CancelAnswerEndsTheWait) {
  char buffer[16];
  // SetUp may have used up some questions already. Starting from the current count, say 3, the
  // next question makes 4 > 3 and gets the cancel answer.
  callbacks.cancelAfter = callbacks.asked;
  EXPECT_EQ(kSockCancelled, client->Receive(buffer, sizeof(buffer), 0, false));
  EXPECT_EQ(kSockCancelling, client->Receive(buffer, sizeof(buffer), 0, true));
  EXPECT_EQ(kSockCancelled, client->Send("x", 1, 0));
  // Readiness does not hide a cancel given meanwhile.
  callbacks.cancelAfter = -1;
  // With the cancel answer withdrawn the same socket receives again, so a cancelled call has not
  // closed it.
  ASSERT_EQ(1, static_cast<int>(send(peer, "z", 1, 0)));
  EXPECT_EQ(1, client->Receive(buffer, sizeof(buffer), 0, false));
}

TEST(StdSocketTest, ConnectionRefusedGivesZeroWithTheError) {
  RecordingLog log;
  NetCore core(nullptr, nullptr, &log);
  core.SetTimeout(2);
  // A port that was just free and has no listener.
  StdSocket probe(&core);
  ASSERT_TRUE(probe.Create());
  ASSERT_TRUE(probe.BindAddress("127.0.0.1"));
  char address[64];
  int length = sizeof(address);
  uint16_t port = 0;
  ASSERT_TRUE(probe.GetOwnAddress(address, length, port));
  probe.Close();

  StdSocket socket(&core);
  ASSERT_TRUE(socket.Create());
  EXPECT_EQ(0, socket.Connect(kLoopback, port, false));
  // 111 is ECONNREFUSED on Linux.
  EXPECT_TRUE(log.Has("Could not connect to 127.0.0.1:" + std::to_string(port) + ", error: 111"))
      << log.All();
}

TEST(StdSocketTest, ClosedSocketFailsEveryOperationAtOnce) {
  RecordingLog log;
  NetCore core(nullptr, nullptr, &log);
  StdSocket socket(&core);
  char buffer[8];
  EXPECT_EQ(0, socket.Connect(kLoopback, 21, false));
  EXPECT_TRUE(log.Has("Could not connect to 127.0.0.1:21 : wrong input parameter"));
  EXPECT_EQ(kSockClosed, socket.Send("x", 1, 0));
  EXPECT_TRUE(log.Has("Unable to send, socket already closed"));
  EXPECT_EQ(kSockClosed, socket.Receive(buffer, sizeof(buffer), 0, false));
  EXPECT_TRUE(log.Has("Recv(): socket already closed"));
  int length = sizeof(buffer);
  // Preset to 1 so that the 0 checked below proves that the failing call clears the port.
  uint16_t port = 1;
  EXPECT_FALSE(socket.GetOwnAddress(buffer, length, port));
  EXPECT_EQ(0, port);
  EXPECT_FALSE(socket.Listen(1));
  EXPECT_FALSE(socket.BindAddress("127.0.0.1"));
  EXPECT_EQ(nullptr, socket.Accept());
  // From here on the socket is open, so the failures come from the arguments: an unreadable
  // address and a buffer of length 0.
  ASSERT_TRUE(socket.Create());
  EXPECT_FALSE(socket.BindAddress("not an address"));
  length = 0;
  EXPECT_FALSE(socket.GetOwnAddress(buffer, length, port));
}

}  // namespace
