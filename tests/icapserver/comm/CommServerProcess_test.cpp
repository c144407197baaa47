// Comm server processes against real clients over UNIX sockets: what a
// server process keeps of its starter (descriptors, instances, the system
// log) and how its stop treats the caller and the clients still waiting.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sched.h>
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

// A stop whose caller's descriptor table is full still checks the server's
// group, through the handle it holds on it (no new descriptor needed), and
// stops it. (Where only /proc could tell, such a check would fail: the
// identity's tests show that it then sends nothing.)
TEST_F(CommServerTest, AStopWithAFullDescriptorTableChecksTheServerThroughItsHandle) {
  ASSERT_EQ(COMM_OK, Start(COMM_MODE_SINGLE));
  Comm_Instance* instance = instance_;
  const std::string stop = testsupport::InChild([instance] {
    testsupport::FullDescriptorTable table;
    if (!table.full()) return std::string("the table did not fill");
    return std::to_string(Comm_Server_Stop(instance));
  });
  EXPECT_EQ(std::to_string(COMM_OK), stop);
  EXPECT_TRUE(WaitGroupGone(group_, 5));
  Comm_Instance_Destroy(instance_, 1);
  instance_ = nullptr;
}

// A pid namespace that shares the host's /proc, numbered from a base where
// /proc names no process, so that a number read in /proc names another
// process or none: a mode-1 server started there, whose leader has handed
// its socket to the acceptor and ended, is followed through its identity's
// handle (running while the acceptor runs) and ended by its stop.
TEST_F(CommServerTest, AServerInAPidNamespaceThatSharesTheHostsProcIsFollowedAndStopped) {
  if (geteuid() != 0) GTEST_SKIP() << "a pid namespace and its numbering need root";
  const std::string path = path_;
  const std::string seen = testsupport::InChild([path] {
    if (unshare(CLONE_NEWPID) != 0) return std::string("SKIP: no pid namespace: ") + std::strerror(errno);
    // The first process of the namespace: whatever it leaves ends with it.
    return testsupport::InChild([path] {
      int base = 0;
      for (int at = 30000; base == 0 && at < 4000000; at += 100000) {
        bool free = true;
        for (int pid = at + 1; free && pid <= at + 100; ++pid)
          free = !testsupport::FileExists("/proc/" + std::to_string(pid));
        if (free) base = at;
      }
      if (base == 0) return std::string("SKIP: no range of free process numbers");
      try {
        testsupport::WriteFile("/proc/sys/kernel/ns_last_pid", std::to_string(base));
      } catch (const std::exception& e) {
        return std::string("SKIP: the numbering cannot be set: ") + e.what();
      }
      Comm_Instance* instance = nullptr;
      if (Comm_Instance_Create(&instance) != COMM_OK ||
          Comm_Instance_Bind(instance, COMM_TRANSPORT_UNIX, 0, path.c_str()) != COMM_OK ||
          Comm_Server_Start(instance, kIface, COMM_MODE_FORK, Prepare) != COMM_OK)
        return std::string("the server did not start");
      const pid_t group = Comm_Instance_Server_Group(instance);
      if (group <= base || testsupport::FileExists("/proc/" + std::to_string(group)))
        return std::string("SKIP: the numbering did not begin at the base");
      {
        Client client(path, 0);
        if (client.Call(kEcho, "x", 1) != COMM_OK) return std::string("no answer");
      }
      // The leader, left to this process, ends once the acceptor holds the
      // socket.
      if (waitpid(group, nullptr, 0) != group) return std::string("the leader was not reaped");
      std::string notes;
      const Comm_Process_Identity identity = Comm_Instance_Server_Identity(instance);
      notes += "running " + std::to_string(Comm_Group_Is_Running(&identity));
      notes += "; stop " + std::to_string(Comm_Server_Stop(instance));
      for (int i = 0; i < 500 && kill(-group, 0) == 0; ++i) usleep(10 * 1000);
      notes += kill(-group, 0) != 0 && errno == ESRCH ? "; ended" : "; left";
      errno = 0;
      const int running = Comm_Group_Is_Running(&identity);
      const int error = errno;
      notes += "; running " + std::to_string(running) + " " + std::strerror(error);
      // (The identity's handle goes with this process.)
      return notes;
    });
  });
  if (seen.compare(0, 6, "SKIP: ") == 0) GTEST_SKIP() << seen.substr(6);
  EXPECT_EQ("running 1; stop 0; ended; running 0 " + std::string(std::strerror(ESRCH)), seen);
}

// A caller that supervises children of its own (a handler for SIGCHLD,
// blocked while it works) stops a server while one of its children has
// just ended: the SIGCHLD pending for it is still pending after the stop
// (setting its default disposition would have discarded it), its handler
// is the same, and the child is still there to be reaped. A caller that
// ignores SIGCHLD gets its disposition back.
void RecordChld(int) {}

TEST_F(CommServerTest, AStopLeavesACallersPendingSigchldAndItsHandler) {
  for (const bool ignoring : {false, true}) {
    SCOPED_TRACE(ignoring ? "SIGCHLD ignored" : "a handler for SIGCHLD");
    const std::string path = dir_.file(ignoring ? "ke-ignored" : "ke-handled");
    ASSERT_EQ(COMM_OK, Start(COMM_MODE_FORK, path));
    Client client(path, 0);
    ASSERT_EQ(COMM_OK, client.Call(kEcho, "x", 1));
    Comm_Instance* instance = instance_;
    const std::string outcome = testsupport::InChild([instance, ignoring] {
      struct sigaction action;
      std::memset(&action, 0, sizeof action);
      action.sa_handler = ignoring ? SIG_IGN : RecordChld;
      sigaction(SIGCHLD, &action, nullptr);
      sigset_t chld;
      sigemptyset(&chld);
      sigaddset(&chld, SIGCHLD);
      sigprocmask(SIG_BLOCK, &chld, nullptr);
      const pid_t child = ignoring ? -1 : fork();
      if (child == 0) _exit(0);
      if (!ignoring) {
        siginfo_t info{};
        while (!(waitid(P_PID, child, &info, WEXITED | WNOWAIT) == 0 && info.si_pid == child)) {
        }
        sigset_t pending;
        sigpending(&pending);
        if (sigismember(&pending, SIGCHLD) != 1) return std::string("no SIGCHLD pending before the stop");
      }
      if (Comm_Server_Stop(instance) != COMM_OK) return std::string("the stop failed");
      struct sigaction after;
      sigaction(SIGCHLD, nullptr, &after);
      if (after.sa_handler != action.sa_handler) return std::string("the disposition changed");
      if (ignoring) return std::string("kept");
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGCHLD) != 1) return std::string("the pending SIGCHLD was lost");
      int status = 0;
      if (waitpid(child, &status, WNOHANG) != child)
        return std::string("the child was not left to be reaped");
      return std::string("kept");
    });
    EXPECT_EQ("kept", outcome);
    // The child's stop reached the server.
    EXPECT_TRUE(WaitGroupGone(group_, 10));
    Comm_Instance_Destroy(instance_, 1);
    instance_ = nullptr;
  }
}

TEST_F(CommServerTest, ServerProcessKeepsOnlyItsOwnDescriptorsAndInstances) {
  // A descriptor and a client instance of the parent, inherited by the fork.
  int inherited[2];
  ASSERT_EQ(0, pipe(inherited));
  Client parent_client(path_ + "-other", 0);
  ASSERT_EQ(COMM_OK, Start(COMM_MODE_SINGLE));
  close(inherited[1]);
  struct pollfd p = {inherited[0], POLLIN, 0};
  ASSERT_EQ(1, poll(&p, 1, 5000));
  char c;
  EXPECT_EQ(0, read(inherited[0], &c, 1)) << "every copy of the write end is closed";
  close(inherited[0]);
  Client client(path_, 0);
  std::vector<uint32_t> ids;
  std::string text;
  ASSERT_EQ(COMM_OK, client.Call(kIds, "", 0, &text, &ids, 4));
  // What is left open are the server's sockets (its handle's end among
  // them), and the standard descriptors on /dev/null so that no connection
  // takes their numbers.
  const std::string fd_dir = "/proc/" + std::to_string(ids[0]) + "/fd";
  DIR* fds = opendir(fd_dir.c_str());
  ASSERT_NE(nullptr, fds);
  int sockets = 0;
  while (struct dirent* entry = readdir(fds)) {
    if (entry->d_name[0] == '.') continue;
    char target[256] = {};
    ASSERT_GT(readlink((fd_dir + "/" + entry->d_name).c_str(), target, sizeof(target) - 1), 0);
    if (std::atoi(entry->d_name) <= 2) {
      EXPECT_STREQ("/dev/null", target) << "descriptor " << entry->d_name;
      continue;
    }
    EXPECT_EQ(0, std::strncmp(target, "socket:", 7)) << "descriptor " << entry->d_name << " -> " << target;
    ++sockets;
  }
  closedir(fds);
  EXPECT_EQ(3, sockets) << "the listening socket, the client's connection and the handle's end";
}

// Connections of a server process take the lowest free numbers; none of them
// may be one that standard output, standard error or the system log still
// write to. Three connections, a noisy request on each, then the stop: the
// clients receive their replies and nothing else up to the end.
TEST_F(CommServerTest, StandardDescriptorsAndSyslogNeverReachClients) {
  openlog("commtest", LOG_NDELAY, LOG_USER);  // a log descriptor to inherit
  fflush(stdout);
  ASSERT_EQ(COMM_OK, Start(COMM_MODE_SINGLE));
  const Comm_Header noisy = EchoRequest(kNoisy);
  std::vector<int> clients;
  for (int i = 0; i < 3; ++i) {
    const int sock = RawConnect(path_);
    ASSERT_GE(sock, 0);
    clients.push_back(sock);
  }
  for (int round = 0; round < 2; ++round) {
    for (int sock : clients) {
      ASSERT_EQ(static_cast<ssize_t>(sizeof(noisy)), write(sock, &noisy, sizeof(noisy)));
      EXPECT_EQ(5, ReadAckAndReply(sock, 5)) << "an empty text and a number";
    }
  }
  const pid_t group = Stop();  // a process that flushed stdio at its end would write now
  for (size_t i = 0; i < clients.size(); ++i) {
    EXPECT_EQ("", Leftover(clients[i], 5)) << "client " << i;
    close(clients[i]);
  }
  EXPECT_TRUE(WaitGroupGone(group, 5));
  closelog();
}

TEST_F(CommServerTest, ServerStoppedWhileAClientWaits) {
  ASSERT_EQ(COMM_OK, Start(COMM_MODE_FORK));
  const std::string path = path_;
  const pid_t child = Fork([path] {
    Client client(path, 0);
    return client.Call(kSlow, "wait", 1);
  });
  // Let the request reach the worker, then stop the server.
  usleep(300000);
  const pid_t group = Stop();
  EXPECT_EQ(COMM_SYSTEM, WaitChild(child));
  EXPECT_TRUE(WaitGroupGone(group, 5));

  // An asynchronous waiter learns it from a null reply.
  ASSERT_EQ(COMM_OK, Start(COMM_MODE_FORK, path_ + "b"));
  Client client(path_ + "b", 0);
  ASSERT_GT(client.Send(kSlow, "wait", 2), 0);
  usleep(100000);
  Stop();
  client.Loop(1, 10);
  ASSERT_EQ(1u, replies.size());
  EXPECT_FALSE(replies[0].ok);
  EXPECT_EQ(0, Comm_Client_Serve_Async(&client.list));
  unlink((path_ + "b").c_str());
}

}  // namespace
