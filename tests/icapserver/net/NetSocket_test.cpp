/*
 * Runs the TCP, UNIX and UDP sockets against real kernel sockets, on loopback and in a temporary
 * directory, and checks results, error texts and descriptor flags. Both ends of a connection live
 * in one thread: the listener must exist first, then Connect finishes against its backlog, and
 * only then does Accept take the connection. Listening tests ask for port 0 and read the chosen
 * port back, which avoids clashes with ports already in use.
 */
#include "icapserver/net/NetSocket.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "icapserver/net/LocalSocket.h"
#include "icapserver/net/MemBuff.h"
#include "icapserver/net/UdpSocket.h"
#include "tests/icapserver/net/NetTestUtil.h"
#include "tests/support/TestSupport.h"

namespace {

using nettest::ErrnoText;
using nettest::Loopback;
typedef boost::shared_ptr<Net::NetSocket> SocketPtr;

// Returns a listener on a port picked by the kernel and stores that port in *port. The checks are
// EXPECT because ASSERT returns without a value and so cannot be used in a function that returns
// one.
SocketPtr ListeningOnLoopback(int* port) {
  SocketPtr socket(new Net::NetSocket());
  EXPECT_EQ(Net::IO_DONE, socket->Listen(Loopback(0), 16)) << socket->LastErrStr();
  Net::Net_addr<AF_INET> address;
  EXPECT_EQ(Net::IO_DONE, socket->SockName(address));
  EXPECT_FALSE(address.empty);
  *port = address.port();
  return socket;
}

TEST(NetSocket, ListenOnAnAddressInUse) {
  int port = 0;
  // Holds the port for the whole test, so the second bind has something to collide with.
  SocketPtr first = ListeningOnLoopback(&port);
  SocketPtr second(new Net::NetSocket());
  EXPECT_EQ(Net::IO_ERROR, second->Listen(Loopback(port), 512));
  EXPECT_EQ("Cannot bind to address 127.0.0.1 : " + std::to_string(port) + " : " + ErrnoText(EADDRINUSE),
            second->LastErrStr());
  EXPECT_EQ(EADDRINUSE, second->LastErrno());
  // A failed Listen leaves no descriptor, yet the errno and text of the bind stay readable.
  EXPECT_EQ(-1, second->get_fd());
}

TEST(NetSocket, ListenAgainRightAfterClosing) {
  int port = 0;
  SocketPtr listener = ListeningOnLoopback(&port);
  {
    // Leave a connection behind in TIME_WAIT on the listening side.
    SocketPtr client(new Net::NetSocket());
    ASSERT_EQ(Net::IO_DONE, client->Connect(Loopback(port)));
    SocketPtr accepted(new Net::NetSocket());
    ASSERT_EQ(Net::IO_DONE, listener->Accept(accepted));
    // The accepted end closes before the client because the side that closes first is the one that
    // enters TIME_WAIT. On the listener's port that state makes a later bind fail unless address
    // reuse is set.
    accepted->Close();
  }
  listener->Close();
  SocketPtr again(new Net::NetSocket());
  EXPECT_EQ(Net::IO_DONE, again->Listen(Loopback(port), 16)) << again->LastErrStr();
  EXPECT_FALSE(fcntl(again->get_fd(), F_GETFD) & FD_CLOEXEC) << "children inherit listening sockets";
  EXPECT_TRUE(fcntl(again->get_fd(), F_GETFL) & O_NONBLOCK);
}

TEST(NetSocket, AcceptAndAddresses) {
  int port = 0;
  SocketPtr listener = ListeningOnLoopback(&port);
  SocketPtr target(new Net::NetSocket());
  EXPECT_EQ(Net::IO_ERROR, listener->Accept(target)) << "nothing waiting on a non-blocking listener";
  // The error is kept by the listener, on which Accept was called; target stays without a
  // descriptor and is used again below.
  EXPECT_EQ("accept():" + ErrnoText(EAGAIN), listener->LastErrStr());
  EXPECT_EQ(-1, target->get_fd());

  SocketPtr client(new Net::NetSocket());
  ASSERT_EQ(Net::IO_DONE, client->Connect(Loopback(port))) << client->LastErrStr();
  EXPECT_FALSE(fcntl(client->get_fd(), F_GETFL) & O_NONBLOCK) << "a blocking connect leaves it blocking";
  EXPECT_TRUE(fcntl(client->get_fd(), F_GETFD) & FD_CLOEXEC);
  ASSERT_EQ(Net::IO_DONE, listener->Accept(target));
  EXPECT_TRUE(fcntl(target->get_fd(), F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(fcntl(target->get_fd(), F_GETFD) & FD_CLOEXEC);

  Net::Net_addr<AF_INET> peer, local;
  ASSERT_EQ(Net::IO_DONE, target->PeerName(peer));
  ASSERT_EQ(Net::IO_DONE, client->SockName(local));
  // The client's own port was chosen by the kernel, so finding it as the peer of target shows that
  // the two are ends of one connection.
  EXPECT_EQ(local.port(), peer.port());
  EXPECT_EQ("127.0.0.1", peer.host());

  EXPECT_EQ(Net::IO_DONE, target->Poll(4, 1000)) << "a connected idle socket is writable";
  // The same call with 2 times out here and succeeds after the client's three bytes arrive, so 2
  // asks about reading and 4 about writing.
  EXPECT_EQ(Net::IO_TIMEOUT, target->Poll(2, 0));
  ASSERT_EQ(3, write(client->get_fd(), "abc", 3));
  EXPECT_EQ(Net::IO_DONE, target->Poll(2, 1000));

  // This socket was never opened. Accept reports that with its own text, while the two name
  // lookups pass on the kernel's EBADF.
  SocketPtr never(new Net::NetSocket());
  EXPECT_EQ(Net::IO_ERROR, never->Accept(target));
  EXPECT_STREQ("accept() cannot accept socket=-1", never->LastErrStr());
  EXPECT_EQ(Net::IO_ERROR, never->PeerName(peer));
  EXPECT_EQ("getpeername(): " + ErrnoText(EBADF), never->LastErrStr());
  EXPECT_EQ(Net::IO_ERROR, never->SockName(local));
  EXPECT_EQ("getsockname(): " + ErrnoText(EBADF), never->LastErrStr());
}

TEST(NetSocket, ConnectFailures) {
  int port = testsupport::FreeLoopbackPort();
  SocketPtr refused(new Net::NetSocket());
  EXPECT_EQ(Net::IO_ERROR, refused->Connect(Loopback(port)));
  EXPECT_EQ("connect(): " + ErrnoText(ECONNREFUSED), refused->LastErrStr());
  EXPECT_EQ(-1, refused->get_fd());

  SocketPtr nowhere(new Net::NetSocket());
  EXPECT_EQ(Net::IO_ERROR, nowhere->Connect(Net::Net_addr<AF_INET>()));
  // Only the start of the text is compared, so the test does not depend on which errno a
  // default-constructed address produces.
  EXPECT_EQ(0, std::string(nowhere->LastErrStr()).find("connect(): "));
  EXPECT_EQ(-1, nowhere->get_fd());
}

TEST(LocalSocket, ListenConnectAccept) {
  testsupport::TempDir dir;
  std::string path = dir.file("sock");
  boost::shared_ptr<Net::LocalSocket> listener(new Net::LocalSocket());
  ASSERT_EQ(Net::IO_DONE, listener->Listen(path.c_str(), 4)) << listener->LastErrStr();
  boost::shared_ptr<Net::LocalSocket> client(new Net::LocalSocket());
  ASSERT_EQ(Net::IO_DONE, client->Connect(path.c_str())) << client->LastErrStr();
  boost::shared_ptr<Net::LocalSocket> accepted(new Net::LocalSocket());
  ASSERT_EQ(Net::IO_DONE, listener->Accept(accepted));
  sockaddr_un name;
  ASSERT_EQ(Net::IO_DONE, listener->SockName(name));
  // Comparing sun_path as a C string works because this path is short enough to leave room for the
  // terminating zero.
  EXPECT_EQ(path, name.sun_path);
  int count = 0;
  ASSERT_EQ(Net::IO_DONE, client->Write("ping", 4, count));
  EXPECT_EQ(Net::IO_DONE, accepted->Poll(2, 1000));

  // Binding a UNIX socket creates a file system entry, and a second bind to the same path fails
  // with EADDRINUSE while that entry exists.
  boost::shared_ptr<Net::LocalSocket> second(new Net::LocalSocket());
  EXPECT_EQ(Net::IO_ERROR, second->Listen(path.c_str(), 4)) << "the existing path is not removed";
  EXPECT_EQ("Cannot bind to address " + path + " : " + ErrnoText(EADDRINUSE), second->LastErrStr());

  sockaddr_un full;
  // On Linux sun_path holds 108 bytes, so this path fills it completely. The check uses memcmp
  // because reading the field as a C string would run past its end.
  std::string long_path(108, 'p');
  EXPECT_EQ(0, second->local_addr(long_path.c_str(), full));
  EXPECT_EQ(0, memcmp(full.sun_path, long_path.data(), 108)) << "108 bytes, no terminating zero";
}

TEST(UdpSocket, DatagramsWithSenderAndDestination) {
  boost::shared_ptr<Net::UdpSocket> a(new Net::UdpSocket()), b(new Net::UdpSocket());
  ASSERT_EQ(Net::IO_DONE, a->Create());
  ASSERT_EQ(Net::IO_DONE, b->Create());
  ASSERT_EQ(Net::IO_DONE, a->Bind(Loopback(0))) << a->LastErrStr();
  ASSERT_EQ(Net::IO_DONE, b->Bind(Loopback(0))) << b->LastErrStr();
  sockaddr_in a_name, b_name;
  socklen_t length = sizeof a_name;
  getsockname(a->get_fd(), reinterpret_cast<sockaddr*>(&a_name), &length);
  // getsockname overwrites length with the size of the address it returned, so it is set again
  // before the second call.
  length = sizeof b_name;
  getsockname(b->get_fd(), reinterpret_cast<sockaddr*>(&b_name), &length);

  bool done = false;
  ASSERT_EQ(Net::IO_DONE,
            a->AsyncWrite(boost::shared_ptr<Net::MemBuff>(new Net::MemBuff(std::string("datagram"))),
                          Net::Net_addr<AF_INET>(b_name), done));
  EXPECT_TRUE(done);
  ASSERT_EQ(Net::IO_DONE, b->Poll(2, 1000));
  boost::shared_ptr<Net::MemBuff> buffer(new Net::MemBuff());
  // Starts zeroed, so the port compared below can only come from Read.
  Net::Net_addr<AF_INET> from(sockaddr_in{});
  // Up to 100 bytes are asked for and 8 arrive, since one read returns at most one datagram.
  ASSERT_EQ(Net::IO_DONE, b->Read(buffer, 100, from));
  EXPECT_EQ("datagram", std::string(buffer->Get(), buffer->Length()));
  EXPECT_EQ(ntohs(a_name.sin_port), from.port()) << "the sender's address is filled in";

  // Create and Bind are separate steps here, so a failed Bind keeps the descriptor from Create,
  // unlike a failed NetSocket Listen.
  boost::shared_ptr<Net::UdpSocket> c(new Net::UdpSocket());
  ASSERT_EQ(Net::IO_DONE, c->Create());
  EXPECT_EQ(Net::IO_ERROR, c->Bind(Net::Net_addr<AF_INET>(b_name)));
  EXPECT_EQ("Cannot bind to address 127.0.0.1 : " + std::to_string(ntohs(b_name.sin_port)) + " : " +
                ErrnoText(EADDRINUSE),
            c->LastErrStr());
  EXPECT_NE(-1, c->get_fd()) << "the descriptor stays open";
}

}  // namespace
