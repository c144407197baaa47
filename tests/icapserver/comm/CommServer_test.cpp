// Comm servers in their three modes against real clients over UNIX sockets.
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

class CommServerModeTest : public CommServerTest, public ::testing::WithParamInterface<int> {};

TEST_P(CommServerModeTest, EchoSynchronousAndAsynchronous) {
  const int mode = GetParam();
  ASSERT_EQ(COMM_OK, Start(mode));
  if (mode != COMM_MODE_CALLER) {
    EXPECT_GT(group_, 1);
    EXPECT_EQ("", EchoScenario(path_));
    return;
  }
  // Mode 2 is served from this process's loop; the client runs in a child.
  const pid_t child = Fork([this] {
    const std::string error = EchoScenario(path_);
    if (!error.empty()) fprintf(stderr, "%s\n", error.c_str());
    return error.empty() ? 0 : 1;
  });
  int status = 0;
  pid_t done = 0;
  const time_t end = time(nullptr) + 20;
  while ((done = waitpid(child, &status, WNOHANG)) == 0 && time(nullptr) <= end) {
    Comm_Server_Serve_Async(instance_);
    usleep(1000);
  }
  ASSERT_EQ(child, done) << "client did not finish";
  children_.clear();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// The request hook runs in the serving process for every request, before
// the acknowledgement: while the hook waits, the client finds nothing to
// read, so a signal it sends once it has the acknowledgement always comes
// after the hook.
TEST_P(CommServerModeTest, RequestHookRunsBeforeTheAcknowledgement) {
  const int mode = GetParam();
  hook_dir = dir_.path();
  const std::string entered = dir_.file("entered");
  const std::string release = dir_.file("release");
  ASSERT_EQ(COMM_OK, Start(mode, path_, PrepareWithHook));
  const std::string path = path_;
  // Two requests on one connection: the hook runs for each.
  const pid_t child = Fork([path, entered, release] {
    const int sock = RawConnect(path);
    if (sock < 0) return 1;
    for (int round = 0; round < 2; ++round) {
      const Comm_Header request = EchoRequest(kEcho);
      if (write(sock, &request, sizeof(request)) != sizeof(request)) return 2;
      int waited = 0;
      while (access(entered.c_str(), F_OK) != 0 && waited++ < 1000) usleep(10000);
      if (unlink(entered.c_str()) != 0) return 3;  // the hook did not run
      struct pollfd w = {sock, POLLIN, 0};
      if (poll(&w, 1, 200) != 0) return 4;  // acknowledged before the hook ended
      const int fd = open(release.c_str(), O_WRONLY | O_CREAT, 0600);
      if (fd < 0) return 5;
      close(fd);
      if (ReadAckAndReply(sock, 10) < 0) return 6;
    }
    close(sock);
    return 0;
  });
  int status = 0;
  pid_t done = 0;
  const time_t end = time(nullptr) + 40;
  while ((done = waitpid(child, &status, WNOHANG)) == 0 && time(nullptr) <= end) {
    if (mode == COMM_MODE_CALLER) Comm_Server_Serve_Async(instance_);
    usleep(1000);
  }
  ASSERT_EQ(child, done) << "client did not finish";
  children_.clear();
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status)) << "1 connect, 2 send, 3 no hook, 4 acknowledged first, 5 release, 6 reply";
  unlink(entered.c_str());
  unlink(release.c_str());
}

INSTANTIATE_TEST_SUITE_P(Modes, CommServerModeTest,
                         ::testing::Values(COMM_MODE_SINGLE, COMM_MODE_FORK, COMM_MODE_CALLER));

TEST_F(CommServerTest, ModeOneServesInItsOwnSessionWithAWorkerPerClient) {
  ASSERT_EQ(COMM_OK, Start(COMM_MODE_FORK));
  Client a(path_, 0);
  Client b(path_, 0);
  std::vector<uint32_t> ida, idb;
  std::string text;
  ASSERT_EQ(COMM_OK, a.Call(kIds, "", 0, &text, &ida, 4));
  ASSERT_EQ(COMM_OK, b.Call(kIds, "", 0, &text, &idb, 4));
  EXPECT_NE(ida[0], idb[0]) << "two workers";
  EXPECT_EQ(static_cast<uint32_t>(group_), ida[2]);
  EXPECT_EQ(static_cast<uint32_t>(group_), idb[2]);
  EXPECT_NE(static_cast<uint32_t>(getpgrp()), ida[2]);
  EXPECT_NE(static_cast<uint32_t>(getsid(0)), ida[3]) << "a session of its own";
  EXPECT_NE(ida[3], ida[2]) << "not the session leader's group";
  // The first server process has handed over to the acceptor and ended.
  bool leader_gone = false;
  for (int i = 0; i < 500 && !(leader_gone = ProcessGone(group_)); ++i) usleep(10000);
  EXPECT_TRUE(leader_gone);
  // The same connections are reused by later calls.
  std::vector<uint32_t> again;
  ASSERT_EQ(COMM_OK, a.Call(kIds, "", 0, &text, &again, 4));
  EXPECT_EQ(ida[0], again[0]);
  const pid_t group = Stop();
  EXPECT_TRUE(WaitGroupGone(group, 5)) << "no process left after the stop";
  EXPECT_NE(COMM_OK, a.Call(kEcho, "x", 1));
}

TEST_F(CommServerTest, ModeZeroServesClientsInTurnAndSurvivesAClosedClient) {
  ASSERT_EQ(COMM_OK, Start(COMM_MODE_SINGLE));
  Client a(path_, 0);
  {
    Client gone(path_, 0);
    ASSERT_EQ(COMM_OK, gone.Call(kEcho, "x", 1));
  }
  Client b(path_, 0);
  std::vector<uint32_t> ida, idb;
  std::string text;
  ASSERT_EQ(COMM_OK, a.Call(kIds, "", 0, &text, &ida, 4));
  ASSERT_EQ(COMM_OK, b.Call(kIds, "", 0, &text, &idb, 4));
  EXPECT_EQ(ida[0], idb[0]) << "one process serves all";
  EXPECT_EQ(static_cast<uint32_t>(group_), ida[0]) << "it leads its own group";
  const pid_t group = Stop();
  EXPECT_TRUE(WaitGroupGone(group, 5));
}

// A folder under /tmp that every user may enter, so that the server's own
// check is what refuses a peer; removed with its contents.
class OpenDir {
 public:
  OpenDir() {
    char pattern[] = "/tmp/vantor-open-XXXXXX";
    if (mkdtemp(pattern) && chmod(pattern, 0755) == 0) path_ = pattern;
  }
  ~OpenDir() {
    if (!path_.empty()) Comm_Private_Dir_Remove(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST_F(CommServerTest, PeerOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as nobody";
  const struct passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nullptr, nobody);
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  OpenDir open_dir;
  ASSERT_FALSE(open_dir.path().empty());
  const std::string path = open_dir.path() + "/open";
  ASSERT_EQ(COMM_OK, Start(COMM_MODE_SINGLE, path));
  ASSERT_EQ(0, chmod(path.c_str(), 0777));
  // Exit codes: 101 no connection at all, 0 closed without acknowledgement,
  // 1 acknowledged; then the library's own call.
  const Comm_Header request = {1, 0, 0, Comm_Str_Hash(kIface), kEcho};
  const pid_t raw = Fork([path, uid, gid, &request] {
    if (setgid(gid) != 0 || setuid(uid) != 0) return 100;
    const int sock = RawConnect(path);
    if (sock < 0) return 101;
    if (write(sock, &request, sizeof(request)) != sizeof(request)) return 0;
    char ack[20];
    return read(sock, ack, sizeof(ack)) > 0 ? 1 : 0;
  });
  const int raw_status = WaitChild(raw);
  ASSERT_NE(101, raw_status) << "nobody cannot reach the socket at all";
  EXPECT_EQ(0, raw_status) << "the server acknowledged a request of another user";
  const pid_t child = Fork([path, uid, gid] {
    if (setgid(gid) != 0 || setuid(uid) != 0) return 100;
    Client client(path, 0);
    return client.Call(kEcho, "let me in", 1);
  });
  EXPECT_EQ(COMM_SYSTEM, WaitChild(child));
  Client own(path, 0);
  std::string text;
  EXPECT_EQ(COMM_OK, own.Call(kEcho, "still serving", 1, &text));
  EXPECT_EQ("still serving", text);
  Stop();
  unlink(path.c_str());
}

// Raw bytes to a server; true when the server closed without acknowledging.
bool RawFrameRefused(const std::string& path, const void* bytes, size_t size) {
  const int sock = RawConnect(path);
  if (sock < 0) return false;
  if (write(sock, bytes, size) != static_cast<ssize_t>(size)) {
    close(sock);
    return false;
  }
  shutdown(sock, SHUT_WR);
  char buf[64];
  struct pollfd p = {sock, POLLIN, 0};
  const bool closed = poll(&p, 1, 5000) == 1 && read(sock, buf, sizeof(buf)) == 0;
  close(sock);
  return closed;
}

// Frames that cannot be served and requests whose dispatch fails end their
// connection: the client sees its end instead of waiting for a reply.
TEST_F(CommServerTest, RefusedFramesAndFailedRequestsEndTheConnection) {
  for (int mode : {COMM_MODE_SINGLE, COMM_MODE_FORK}) {
    SCOPED_TRACE(mode);
    const std::string path = path_ + std::to_string(mode);
    ASSERT_EQ(COMM_OK, Start(mode, path));
    const Comm_Header oversized = {1, 0xFFFFFFFFu, 0, Comm_Str_Hash(kIface), kEcho};
    const Comm_Header wrong = {1, 0, 0, Comm_Str_Hash("other"), kEcho};
    const Comm_Header truncated = {1, 100, 0, Comm_Str_Hash(kIface), kEcho};
    EXPECT_TRUE(RawFrameRefused(path, &oversized, sizeof(oversized)));
    EXPECT_TRUE(RawFrameRefused(path, &wrong, sizeof(wrong)));
    EXPECT_TRUE(RawFrameRefused(path, &truncated, 7));
    Client client(path, 0);
    Comm_Connection* conn = nullptr;
    ASSERT_EQ(COMM_OK, Comm_Client_Get_Fd(&client.list, &conn, 0));
    int32_t pid = 0;
    ASSERT_EQ(COMM_OK, Comm_Send_Client(conn, Comm_Str_Hash(kIface), kFail, nullptr, &pid));
    struct pollfd p = {conn->rfd, POLLIN, 0};
    ASSERT_EQ(1, poll(&p, 1, 5000)) << "the client of a failed request would wait for ever";
    Comm_Buffer rep = {};
    uint32_t iface = Comm_Str_Hash(kIface), method = kFail;
    EXPECT_EQ(COMM_SYSTEM, Comm_Recv_Client(conn, &iface, &method, &rep));
    Comm_Client_Remove_Fd(&client.list, conn);
    std::string text;
    EXPECT_EQ(COMM_OK, client.Call(kEcho, "fine", 3, &text));
    EXPECT_EQ("fine", text);
    const pid_t group = Stop();
    EXPECT_TRUE(WaitGroupGone(group, 5));
    unlink(path.c_str());
  }
}

// A mode-0 daemon under a limit of 16 descriptors and 20 clients: accepts
// fail while all descriptors are taken, and every client is served all the
// same as the earlier ones leave.
TEST_F(CommServerTest, SingleProcessServerOutlastsRunningOutOfDescriptors) {
  const std::string path = path_;
  int report[2];
  ASSERT_EQ(0, pipe(report));
  const pid_t starter = Fork([path, &report] {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1;
    limit.rlim_cur = 16;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;
    Comm_Instance* instance = NewServer(path, COMM_MODE_SINGLE, Prepare);
    if (instance == nullptr) return 3;
    const int32_t group = Comm_Instance_Server_Group(instance);
    return write(report[1], &group, sizeof(group)) == sizeof(group) ? 0 : 4;
  });
  ASSERT_EQ(0, WaitChild(starter));
  close(report[1]);
  ASSERT_EQ(static_cast<ssize_t>(sizeof(group_)), read(report[0], &group_, sizeof(group_)));
  close(report[0]);
  std::vector<int> clients;
  const Comm_Header request = EchoRequest(kEcho);
  for (int i = 0; i < 20; ++i) {
    const int sock = RawConnect(path);
    ASSERT_GE(sock, 0);
    ASSERT_EQ(static_cast<ssize_t>(sizeof(request)), write(sock, &request, sizeof(request)));
    clients.push_back(sock);
  }
  for (size_t i = 0; i < clients.size(); ++i) {
    EXPECT_GE(ReadAckAndReply(clients[i], 10), 0) << "client " << i;
    close(clients[i]);
  }
  kill(-group_, SIGRTMIN + 3);
  EXPECT_TRUE(WaitGroupGone(group_, 5));
}

// Peers that stall mid-frame: a request cut after 7 header bytes and a
// large reply that is never read. In the forked modes the stalled connection
// ends after the deadline and the other clients are served; the processes
// still stop.
TEST_F(CommServerTest, ForkedModesEndPeersThatStallMidFrame) {
  FrameDeadline deadline(300);
  for (int mode : {COMM_MODE_SINGLE, COMM_MODE_FORK}) {
    SCOPED_TRACE(mode);
    const std::string path = path_ + std::to_string(mode);
    ASSERT_EQ(COMM_OK, Start(mode, path));
    StalledPeers stalled(path);
    ASSERT_TRUE(stalled.ok);
    Client client(path, 0);
    std::string text;
    EXPECT_EQ(COMM_OK, client.Call(kEcho, "served", 1, &text));
    EXPECT_EQ("served", text);
    EXPECT_EQ("", Leftover(stalled.cut, 5)) << "the cut request ends its connection";
    // Unread, the reply is abandoned: the server's end closes while most of
    // it was never sent.
    struct pollfd hangup = {stalled.deaf, POLLRDHUP, 0};
    EXPECT_EQ(1, poll(&hangup, 1, 5000)) << "the server still holds the deaf connection";
    const std::string rest = Leftover(stalled.deaf, 5);
    EXPECT_LT(rest.size(), sizeof(Comm_Header) * 2 + kBigSize) << "the unread reply was abandoned";
    EXPECT_EQ(std::string::npos, rest.find("<open>"));
    const pid_t group = Stop();
    EXPECT_TRUE(WaitGroupGone(group, 5));
    unlink(path.c_str());
  }
}

}  // namespace
