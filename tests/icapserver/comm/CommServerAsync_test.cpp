// Comm servers of mode 2, served from the caller's own loop against real
// clients over UNIX sockets: failures that must not end the caller, and
// peers that stall or send their frames in pieces.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "icapserver/comm/Comm.h"
#include "icapserver/comm/CommPrivate.h"
#include "tests/icapserver/comm/CommServerTestSupport.h"
#include "tests/icapserver/comm/CommTestSupport.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace commtest;

TEST_F(CommServerTest, CallerLoopServerReportsAFailedListen) {
  // The path is taken: mode 2 reports it instead of ending this process.
  const int fd = open(path_.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  Comm_Instance* instance = nullptr;
  ASSERT_EQ(COMM_OK, Comm_Instance_Create(&instance));
  ASSERT_EQ(COMM_OK, Comm_Instance_Bind(instance, COMM_TRANSPORT_UNIX, 0, path_.c_str()));
  EXPECT_EQ(COMM_SYSTEM, Comm_Server_Start(instance, kIface, COMM_MODE_CALLER, nullptr));
  Comm_Server_Stop(instance);
  // The forked modes report the failure through the status pipe.
  EXPECT_EQ(COMM_SYSTEM, Start(COMM_MODE_FORK));
  EXPECT_EQ(nullptr, instance_);
}

TEST_F(CommServerTest, CallerLoopServerSurvivesAFailedAccept) {
  const std::string path = path_;
  // In a child: a mode-2 server whose listening socket fails to accept (no
  // descriptor left) keeps it, and serves the waiting client once
  // descriptors are free again. 42: it did.
  const pid_t child = Fork([path] {
    Comm_Instance* instance = NewServer(path, COMM_MODE_CALLER, nullptr);
    if (instance == nullptr) return 1;
    const int sock = RawConnect(path);
    const Comm_Header request = EchoRequest(kEcho);
    if (sock < 0 || write(sock, &request, sizeof(request)) != sizeof(request)) return 2;
    // The lowest free descriptor becomes the limit: accept finds none.
    const int lowest = fcntl(0, F_DUPFD, 0);
    if (lowest < 0) return 3;
    close(lowest);
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 4;
    const struct rlimit saved = limit;
    limit.rlim_cur = static_cast<rlim_t>(lowest);
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 5;
    Comm_Server_Serve_Async(instance);
    if (comm_instance_conn_count(instance) != 1) return 6;
    if (setrlimit(RLIMIT_NOFILE, &saved) != 0) return 7;
    // The listener accepts again after a short rest.
    for (int i = 0; i < 5000; ++i) {
      Comm_Server_Serve_Async(instance);
      struct pollfd w = {sock, POLLIN, 0};
      if (poll(&w, 1, 1) == 1) return ReadAckAndReply(sock, 5) >= 0 ? 42 : 8;
    }
    return 9;
  });
  EXPECT_EQ(42, WaitChild(child));
}

// A mode-2 server in a child process, its loop passing without pause until
// the test kills it; alarm() ends a loop that got stuck.
pid_t StartCallerLoopServer(CommServerTest* test, const std::string& path) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  const pid_t server = test->ForkChild([path, &ready] {
    close(ready[0]);
    alarm(30);
    Comm_Instance* instance = NewServer(path, COMM_MODE_CALLER, nullptr);
    if (instance == nullptr) return 1;
    (void)!write(ready[1], "r", 1);
    close(ready[1]);
    for (;;) {
      Comm_Server_Serve_Async(instance);
      // The listening socket and every connection wake the loop.
      struct pollfd w = {-1, 0, 0};
      poll(&w, 0, 1);
    }
  });
  close(ready[1]);
  char byte;
  struct pollfd w = {ready[0], POLLIN, 0};
  if (poll(&w, 1, 10000) != 1 || read(ready[0], &byte, 1) != 1) ADD_FAILURE() << "the loop server did not start";
  close(ready[0]);
  return server;
}

// The caller's loop never waits on a peer: a request cut after 7 header
// bytes, a reply nobody reads and a request arriving in pieces leave every
// other client served, and the slow ones get their whole replies once they
// catch up.
TEST_F(CommServerTest, CallerLoopServesAroundPartialFramesAndSlowReaders) {
  StartCallerLoopServer(this, path_);
  const Comm_Header echo = EchoRequest(kEcho);
  StalledPeers stalled(path_);
  ASSERT_TRUE(stalled.ok);
  const int cut = stalled.cut;
  const int deaf = stalled.deaf;
  const int pieces = RawConnect(path_);
  ASSERT_GE(pieces, 0);
  Client client(path_, 0);
  std::string text;
  EXPECT_EQ(COMM_OK, client.Call(kEcho, "first", 1, &text));
  EXPECT_EQ("first", text);
  // A request in three pieces, another client served between them.
  const char* bytes = reinterpret_cast<const char*>(&echo);
  ASSERT_EQ(3, write(pieces, bytes, 3));
  EXPECT_EQ(COMM_OK, client.Call(kEcho, "second", 2, &text));
  ASSERT_EQ(10, write(pieces, bytes + 3, 10));
  EXPECT_EQ(COMM_OK, client.Call(kEcho, "third", 3, &text));
  EXPECT_EQ("third", text);
  ASSERT_EQ(7, write(pieces, bytes + 13, 7));
  EXPECT_EQ(5, ReadAckAndReply(pieces, 5));
  // The rest of the cut request, then the deaf client reads at last.
  ASSERT_EQ(13, write(cut, reinterpret_cast<const char*>(&echo) + 7, 13));
  EXPECT_EQ(5, ReadAckAndReply(cut, 5));
  EXPECT_EQ(static_cast<long>(kBigSize), ReadAckAndReply(deaf, 10));
  EXPECT_EQ(COMM_OK, client.Call(kEcho, "last", 4, &text));
  close(pieces);
}

}  // namespace
