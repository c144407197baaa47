/*
 * Checks, on real loopback sockets, how an inserter turns addresses into listening sockets. Each
 * test pushes a sockaddr_in through a ListenInserter into a ListenSockets list, then inspects the
 * resulting sockets and their handlers or the Error thrown. The fixture points the shared Log at a
 * test log, which the first test searches for the creation lines.
 */
#include "icapserver/server/IcapListen.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <boost/pointer_cast.hpp>
#include <string>

#include "icapserver/net/NetAddr.h"
#include "icapserver/net/NetSocket.h"
#include "icapserver/server/Error.h"
#include "icapserver/server/Globals.h"
#include "tests/icapserver/icap/IcapTestLog.h"

namespace IcapServer {
namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in address = sockaddr_in();
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  return address;
}

// Asks the bound socket itself, so a request for port 0 yields the port the kernel chose. The cast
// is not checked: the socket's handler must be an IcapListenHandler.
int PortOf(const boost::shared_ptr<Net::ListenSocket>& socket) {
  boost::shared_ptr<IcapListenHandler> handler = boost::dynamic_pointer_cast<IcapListenHandler>(socket->get_handler());
  Net::Net_addr<AF_INET> bound;
  handler->socket()->SockName(bound);
  return bound.port();
}

class IcapListenTest : public ::testing::Test {
 protected:
  IcapListenTest() { Log = log_.log(); }
  // Runs before log_ is destroyed, so the global lets go of the log while its owner still exists.
  ~IcapListenTest() override { Log.reset(); }
  icaptest::TestLog log_;
};

TEST_F(IcapListenTest, OneSocketPerAddressInOrder) {
  ListenSockets sockets;
  ListenInserter inserter(sockets);
  inserter.push_back(Loopback(0));
  const int first = PortOf(sockets[0]);
  inserter.push_back(Loopback(0));
  ASSERT_EQ(2u, sockets.size());
  for (const boost::shared_ptr<Net::ListenSocket>& socket : sockets) {
    boost::shared_ptr<IcapListenHandler> handler = boost::dynamic_pointer_cast<IcapListenHandler>(socket->get_handler());
    ASSERT_TRUE(handler);
    EXPECT_EQ(nullptr, handler->child());
    EXPECT_EQ(handler->socket()->get_fd(), socket->get_fd());
  }
  // Both sockets are still open here, so the kernel cannot have given them the same port.
  EXPECT_NE(first, PortOf(sockets[1]));
  // The line shows the port asked for, 0, not the one assigned.
  EXPECT_TRUE(log_.Contains("Creating TCP socket at 127.0.0.1:0"));

  // The port in a line is in host order.
  const int port = testsupport::FreeLoopbackPort();
  ListenSockets more;
  ListenInserter(more).push_back(Loopback(port));
  EXPECT_EQ(port, PortOf(more[0]));
  EXPECT_TRUE(log_.Contains("Creating TCP socket at 127.0.0.1:" + std::to_string(port)));
}

TEST_F(IcapListenTest, AddressInUseRefused) {
  ListenSockets sockets;
  ListenInserter(sockets).push_back(Loopback(0));
  const int port = PortOf(sockets[0]);
  // A separate list, so that its being empty at the end shows the failed bind added nothing, while
  // the first list keeps the port taken.
  ListenSockets others;
  try {
    ListenInserter(others).push_back(Loopback(port));
    FAIL() << "a second socket on port " << port;
  } catch (const Error& e) {
    EXPECT_EQ(30, e.code);
    // Position 0 means the text starts with this prefix; what follows the last colon is left open.
    EXPECT_EQ(0u, e.text.find("Cannot bind to address 127.0.0.1 : " + std::to_string(port) + " : ")) << e.text;
  }
  EXPECT_TRUE(others.empty());
}

TEST_F(IcapListenTest, NoAcceptWithoutChild) {
  ListenSockets sockets;
  ListenInserter(sockets).push_back(Loopback(0));
  try {
    sockets[0]->get_handler()->poll_in(sockets[0]);
    FAIL() << "accepted without a child";
  } catch (const Error& e) {
    EXPECT_EQ(30, e.code);
    EXPECT_EQ("No child process set", e.text);
  }
  // The pointer is only a marker to compare: no poll_in follows that would use it as a Child.
  listen_set_child()(sockets[0], reinterpret_cast<Child*>(0x1));
  EXPECT_EQ(reinterpret_cast<Child*>(0x1),
            boost::dynamic_pointer_cast<IcapListenHandler>(sockets[0]->get_handler())->child());
}

}  // namespace
}  // namespace IcapServer
