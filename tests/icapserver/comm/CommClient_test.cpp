// Comm clients against real servers over UNIX sockets: cancelling, the
// collection of replies, the limits and the check of a wait, the connection
// pool and retries.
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

TEST_F(CommServerTest, CancelReachesTheWorkerOnlyThroughItsServer) {
  ASSERT_EQ(COMM_OK, Start(COMM_MODE_FORK));
  Client client(path_, 0);
  const int number = client.Send(kSlow, "wait", 7);
  ASSERT_GT(number, 0);
  EXPECT_EQ(COMM_NOT_FOUND, Comm_Kill_Request(number + 100));
  EXPECT_EQ(COMM_OK, Comm_Kill_Request(number));
  client.Loop(1, 10);
  ASSERT_EQ(1u, replies.size());
  EXPECT_TRUE(replies[0].ok);
  EXPECT_EQ("cancelled", replies[0].text);

  // A pid outside the server's group, as a lying server could report it.
  const pid_t bystander = Fork([]() -> int {
    for (;;) pause();
  });
  Comm_Connection* conn = nullptr;
  ASSERT_EQ(COMM_OK, Comm_Client_Get_Fd(&client.list, &conn, 1));
  for (int32_t fake : {static_cast<int32_t>(bystander), 0, -1, static_cast<int32_t>(getpid())}) {
    Comm_Buffer* req = static_cast<Comm_Buffer*>(comm_malloc(sizeof(Comm_Buffer)));
    *req = Comm_Buffer{nullptr, 0, 0, 0};
    const int n = Comm_Client_Store_Params(req, kEcho, Comm_Str_Hash(kIface), conn, &fake);
    ASSERT_GT(n, 0);
    EXPECT_EQ(COMM_NOT_FOUND, Comm_Kill_Request(n)) << "pid " << fake;
    comm_drop_pending(conn);
  }
  // A request stored without a connection has no server to check against.
  int32_t worker = static_cast<int32_t>(bystander);
  const int orphan = Comm_Client_Store_Params(nullptr, kEcho, Comm_Str_Hash(kIface), nullptr, &worker);
  ASSERT_GT(orphan, 0);
  EXPECT_EQ(COMM_NOT_FOUND, Comm_Kill_Request(orphan));
  comm_drop_pending(nullptr);
  int status = 0;
  EXPECT_EQ(0, waitpid(bystander, &status, WNOHANG)) << "the bystander lives";
}

// A request sent without waiting for its acknowledgement can be cancelled
// whether the acknowledgement has arrived (it is taken then, the caller
// having served nothing since) or not yet (the signal goes out as the
// caller's loop reads it).
TEST_F(CommServerTest, CancelOfARequestSentWithoutWaiting) {
  ASSERT_EQ(COMM_OK, Start(COMM_MODE_FORK));
  for (const bool acknowledged : {true, false}) {
    SCOPED_TRACE(acknowledged ? "acknowledgement arrived" : "cancelled at once");
    replies.clear();
    Client client(path_, 0);
    const int number = client.SendUnacked(kSlow, "wait", 3);
    ASSERT_GT(number, 0);
    if (acknowledged) {
      std::vector<struct pollfd> fds;
      Comm_Instances_Export_Fd(&client.list, &fds, [](void* user, struct pollfd entry) {
        static_cast<std::vector<struct pollfd>*>(user)->push_back(entry);
      });
      ASSERT_EQ(1u, fds.size());
      ASSERT_EQ(1, poll(fds.data(), fds.size(), 10000));
    }
    EXPECT_EQ(COMM_OK, Comm_Kill_Request(number));
    client.Loop(1, 10);
    ASSERT_EQ(1u, replies.size());
    EXPECT_TRUE(replies[0].ok);
    EXPECT_EQ("cancelled", replies[0].text);
  }
}

// A listening UNIX socket at `path` that the test answers by hand; -1 when
// it cannot be made.
int ListenOn(const std::string& path) {
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  if (listener < 0) return -1;
  struct sockaddr_un addr;
  std::memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (bind(listener, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0 || listen(listener, 4) != 0) {
    close(listener);
    return -1;
  }
  return listener;
}

// The client's reply collection never waits either: a server that sends the
// acknowledgement and 9 bytes of the reply header leaves
// Comm_Client_Serve_Async returning at once with the request pending; the
// rest of the reply completes it later.
TEST_F(CommServerTest, ReplyCollectionReturnsOnAPartialReply) {
  const int listener = ListenOn(path_);
  ASSERT_GE(listener, 0);
  int returned[2];
  int go_on[2];
  ASSERT_EQ(0, pipe(returned));
  ASSERT_EQ(0, pipe(go_on));
  const std::string path = path_;
  // The client, in a child: 0 when both steps went as they should.
  const pid_t client_pid = Fork([path, &returned, &go_on, listener] {
    close(listener);
    close(returned[0]);
    close(go_on[1]);
    Client client(path, 0);
    reply_list = &client.list;
    if (client.Send(kEcho, "partial", 9) <= 0) return 1;
    if (Comm_Client_Serve_Async(&client.list) != 1 || !replies.empty()) return 2;
    (void)!write(returned[1], "r", 1);
    char byte;
    if (read(go_on[0], &byte, 1) != 1) return 3;
    client.Loop(1, 10);
    if (replies.size() != 1 || !replies[0].ok || replies[0].text != "partial" || replies[0].value != 9) return 4;
    return Comm_Client_Serve_Async(&client.list) == 0 ? 0 : 5;
  });
  close(returned[1]);
  close(go_on[0]);
  struct pollfd w = {listener, POLLIN, 0};
  ASSERT_EQ(1, poll(&w, 1, 10000));
  const int peer = accept(listener, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  Comm_Header request;
  ASSERT_TRUE(ReadExactly(peer, &request, sizeof(request), 5));
  std::vector<char> payload(request.length);
  ASSERT_TRUE(ReadExactly(peer, payload.data(), payload.size(), 5));
  // The reply echoes the request's payload: the text and the number.
  const Comm_Header ack = {1, 0, static_cast<uint32_t>(getpid()), request.interface_id, request.method_id};
  const Comm_Header reply = {1, request.length, 0, request.interface_id, request.method_id};
  std::string frame(reinterpret_cast<const char*>(&ack), sizeof(ack));
  frame.append(reinterpret_cast<const char*>(&reply), sizeof(reply));
  frame.append(payload.data(), payload.size());
  const size_t first = sizeof(ack) + 9;
  ASSERT_EQ(static_cast<ssize_t>(first), write(peer, frame.data(), first));
  struct pollfd r = {returned[0], POLLIN, 0};
  char byte = 0;
  EXPECT_TRUE(poll(&r, 1, 10000) == 1 && read(returned[0], &byte, 1) == 1)
      << "Comm_Client_Serve_Async waited on the partial reply";
  ASSERT_EQ(static_cast<ssize_t>(frame.size() - first), write(peer, frame.data() + first, frame.size() - first));
  ASSERT_EQ(1, write(go_on[1], "g", 1));
  // Bounded: a client that hangs is killed after the wait.
  const time_t end = time(nullptr) + 15;
  int status = 0;
  pid_t done = 0;
  while ((done = waitpid(client_pid, &status, WNOHANG)) == 0 && time(nullptr) <= end) poll(nullptr, 0, 10);
  if (done == client_pid) {
    children_.clear();
    EXPECT_TRUE(WIFEXITED(status)) << "client killed by signal " << WTERMSIG(status);
    EXPECT_EQ(0, WEXITSTATUS(status));
  } else {
    ADD_FAILURE() << "the client never finished";
  }
  close(peer);
  close(listener);
  close(returned[0]);
  close(go_on[1]);
}

// A server that takes requests and answers nothing (stopped): a request sent
// without waiting for its acknowledgement returns at once, the collection
// of replies never waits, and the acknowledgement and the reply that come
// later complete it. A synchronous call to such a server ends at the
// process's wait limit.
TEST_F(CommServerTest, ASilentServerNeverHoldsTheCaller) {
  const int listener = ListenOn(path_);
  ASSERT_GE(listener, 0);
  int returned[2];
  int go_on[2];
  ASSERT_EQ(0, pipe(returned));
  ASSERT_EQ(0, pipe(go_on));
  const std::string path = path_;
  // The client, in a child: 0 when every step went as it should.
  const pid_t client_pid = Fork([path, &returned, &go_on, listener] {
    close(listener);
    close(returned[0]);
    close(go_on[1]);
    Client client(path, 0);
    reply_list = &client.list;
    if (client.SendUnacked(kEcho, "unacked", 7) <= 0) return 1;
    if (Comm_Client_Serve_Async(&client.list) != 1 || !replies.empty()) return 2;
    (void)!write(returned[1], "r", 1);
    char byte;
    if (read(go_on[0], &byte, 1) != 1) return 3;
    client.Loop(1, 10);
    if (replies.size() != 1 || !replies[0].ok || replies[0].text != "unacked" || replies[0].value != 7) return 4;
    if (Comm_Client_Serve_Async(&client.list) != 0) return 5;
    // A synchronous call on a new connection, which the server never
    // answers, fails at the limit.
    Comm_Client_Set_Wait_Limit(300);
    Client sync(path, 0);
    if (sync.Call(kEcho, "sync", 1) != COMM_SYSTEM) return 6;
    return 0;
  });
  close(returned[1]);
  close(go_on[0]);
  struct pollfd w = {listener, POLLIN, 0};
  ASSERT_EQ(1, poll(&w, 1, 10000));
  const int peer = accept(listener, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  Comm_Header request;
  ASSERT_TRUE(ReadExactly(peer, &request, sizeof(request), 5));
  std::vector<char> payload(request.length);
  ASSERT_TRUE(ReadExactly(peer, payload.data(), payload.size(), 5));
  // Nothing is sent back until the client has shown that it went on.
  struct pollfd r = {returned[0], POLLIN, 0};
  char byte = 0;
  EXPECT_TRUE(poll(&r, 1, 10000) == 1 && read(returned[0], &byte, 1) == 1)
      << "the request waited for its acknowledgement";
  const Comm_Header ack = {1, 0, static_cast<uint32_t>(getpid()), request.interface_id, request.method_id};
  const Comm_Header reply = {1, request.length, 0, request.interface_id, request.method_id};
  std::string frame(reinterpret_cast<const char*>(&ack), sizeof(ack));
  frame.append(reinterpret_cast<const char*>(&reply), sizeof(reply));
  frame.append(payload.data(), payload.size());
  ASSERT_EQ(static_cast<ssize_t>(frame.size()), write(peer, frame.data(), frame.size()));
  ASSERT_EQ(1, write(go_on[1], "g", 1));
  // The synchronous call's connection: accepted and left unanswered.
  ASSERT_EQ(1, poll(&w, 1, 10000));
  const int silent = accept(listener, nullptr, nullptr);
  ASSERT_GE(silent, 0);
  const time_t end = time(nullptr) + 15;
  int status = 0;
  pid_t done = 0;
  while ((done = waitpid(client_pid, &status, WNOHANG)) == 0 && time(nullptr) <= end) poll(nullptr, 0, 10);
  if (done == client_pid) {
    children_.clear();
    EXPECT_TRUE(WIFEXITED(status)) << "client killed by signal " << WTERMSIG(status);
    EXPECT_EQ(0, WEXITSTATUS(status));
  } else {
    ADD_FAILURE() << "the client never finished";
  }
  close(silent);
  close(peer);
  close(listener);
  close(returned[0]);
  close(go_on[1]);
}

// Calls of one client, timed: each gives the call's result and keeps the
// reply's text and the call's milliseconds.
struct TimedCalls {
  explicit TimedCalls(const std::string& path) : client(path, 0) {}
  int operator()(uint32_t method) {
    const int64_t begin = comm_now_ms();
    const int rc = client.Call(method, "x", 1, &text);
    ms = comm_now_ms() - begin;
    return rc;
  }
  Client client;
  std::string text;
  int64_t ms = 0;
};

// The acknowledgement and the reply have limits of their own, and the caller
// learns whether a call failed at a limit or otherwise.
TEST_F(CommServerTest, AcknowledgementAndReplyLimitsAndWhatFailed) {
  ASSERT_EQ(COMM_OK, Start(COMM_MODE_FORK));
  struct Unlimited {
    ~Unlimited() { Comm_Client_Set_Wait_Limit(0); }
  } unlimited;
  TimedCalls timed(path_);
  std::string& text = timed.text;
  const int64_t& ms = timed.ms;
  // The connection and its worker are there before limits apply.
  ASSERT_EQ(COMM_OK, timed(kEcho));

  // A server that takes the request at once and replies later than the
  // acknowledgement's limit is waited for within the reply's.
  Comm_Client_Set_Wait_Limit(2000);
  Comm_Client_Set_Reply_Limit(60000);
  int canceller = -1;
  EXPECT_EQ(COMM_OK, CallCancelledAfter(4000, [&] { return timed(kSlow); }, &canceller));
  EXPECT_EQ("cancelled", text);
  EXPECT_GT(ms, 2000);
  EXPECT_EQ(0, Comm_Client_Wait_Expired());
  EXPECT_EQ(0, canceller);

  // A reply that does not come within its limit fails the call (the slow
  // request would take 10 s).
  Comm_Client_Set_Reply_Limit(500);
  EXPECT_EQ(COMM_SYSTEM, timed(kSlow));
  EXPECT_LT(ms, 8000);
  EXPECT_EQ(1, Comm_Client_Wait_Expired());

  // A server that fails the request is no time-out, and a call that goes
  // through clears the mark.
  Comm_Client_Set_Reply_Limit(60000);
  EXPECT_NE(COMM_OK, timed(kFail));
  EXPECT_EQ(0, Comm_Client_Wait_Expired());
  EXPECT_EQ(COMM_OK, timed(kEcho));
  EXPECT_EQ(0, Comm_Client_Wait_Expired());

  // A stopped server never acknowledges; setting the wait limit again gives
  // the reply the same limit.
  Comm_Client_Set_Wait_Limit(300);
  // Not while the middle process of the server's start still ends: the
  // kernel would let the group it leaves orphaned run again.
  ASSERT_TRUE(testsupport::AwaitSessionLeaderEnd(group_));
  ASSERT_EQ(0, kill(-group_, SIGSTOP));
  const int rc = timed(kEcho);
  kill(-group_, SIGCONT);
  EXPECT_EQ(COMM_SYSTEM, rc);
  EXPECT_LT(ms, 8000);
  EXPECT_EQ(1, Comm_Client_Wait_Expired());
}

// The wait check of the next test: counts its calls, and answers 1 from
// the call numbered give_up_from on (0: never).
int wait_checks = 0;
int give_up_from = 0;
int CountingCheck() {
  ++wait_checks;
  return give_up_from != 0 && wait_checks >= give_up_from ? 1 : 0;
}

// A call waits for its answer without limits, yet the process's wait check
// gives it up: while the acknowledgement is awaited (a stopped server) and
// while the reply is (a slow request). A call given up is no time-out, its
// connection is dropped, and the next call goes through on a new one; a
// check that never gives up changes nothing.
TEST_F(CommServerTest, TheWaitCheckGivesUpACallWhateverTheLimits) {
  ASSERT_EQ(COMM_OK, Start(COMM_MODE_FORK));
  struct Unchecked {
    ~Unchecked() { Comm_Client_Set_Wait_Check(nullptr); }
  } unchecked;
  TimedCalls timed(path_);
  std::string& text = timed.text;
  const int64_t& ms = timed.ms;
  ASSERT_EQ(COMM_OK, timed(kEcho));
  EXPECT_EQ(nullptr, Comm_Client_Set_Wait_Check(&CountingCheck));

  struct Case {
    const char* name;
    bool stop_server;
    uint32_t method;
  };
  const Case cases[] = {
      {"the acknowledgement", true, kEcho},
      {"the reply", false, kSlow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wait_checks = 0;
    give_up_from = 3;
    if (c.stop_server) {
      ASSERT_TRUE(testsupport::AwaitSessionLeaderEnd(group_));
      ASSERT_EQ(0, kill(-group_, SIGSTOP));
    }
    const int rc = timed(c.method);
    if (c.stop_server) kill(-group_, SIGCONT);
    EXPECT_EQ(COMM_SYSTEM, rc);
    EXPECT_EQ(3, wait_checks);
    EXPECT_GE(ms, 2 * comm_wait_check_ms);
    EXPECT_LT(ms, 8000);
    EXPECT_EQ(0, Comm_Client_Wait_Expired());
    give_up_from = 0;
    EXPECT_EQ(COMM_OK, timed(kEcho));
    EXPECT_EQ("x", text);
  }
  // Never giving up: the slow request's reply (its cancel) is waited for.
  wait_checks = 0;
  int canceller = -1;
  EXPECT_EQ(COMM_OK, CallCancelledAfter(1000, [&] { return timed(kSlow); }, &canceller));
  EXPECT_EQ("cancelled", text);
  EXPECT_GT(wait_checks, 0);
  EXPECT_EQ(0, canceller);
  EXPECT_EQ(&CountingCheck, Comm_Client_Set_Wait_Check(nullptr));
}

// The wait check of the next test: finds the serving process advancing
// until advancing_until_ms, and nothing after.
int64_t advancing_until_ms = 0;
int AdvancingCheck() { return comm_now_ms() < advancing_until_ms ? COMM_WAIT_ADVANCED : COMM_WAIT_ON; }

// A limit bounds how long the serving process may show no progress, not
// how long it may work: a reply that takes several times its limit is
// waited for while the wait check finds the server advancing, and once the
// check finds nothing more, the call fails at the limit, a time-out as
// without a check.
TEST_F(CommServerTest, ACheckThatSeesTheServerAdvanceStartsTheLimitAgain) {
  ASSERT_EQ(COMM_OK, Start(COMM_MODE_FORK));
  struct Unchecked {
    ~Unchecked() {
      Comm_Client_Set_Wait_Check(nullptr);
      Comm_Client_Set_Wait_Limit(0);
    }
  } unchecked;
  TimedCalls timed(path_);
  ASSERT_EQ(COMM_OK, timed(kEcho));
  Comm_Client_Set_Wait_Limit(2000);
  Comm_Client_Set_Reply_Limit(600);
  Comm_Client_Set_Wait_Check(&AdvancingCheck);

  advancing_until_ms = comm_now_ms() + 60000;
  int canceller = -1;
  EXPECT_EQ(COMM_OK, CallCancelledAfter(3000, [&] { return timed(kSlow); }, &canceller));
  EXPECT_EQ("cancelled", timed.text);
  EXPECT_GT(timed.ms, 2000);
  EXPECT_EQ(0, Comm_Client_Wait_Expired());
  EXPECT_EQ(0, canceller);

  // Advancing for 1.5 s of a request that would take 10 s.
  advancing_until_ms = comm_now_ms() + 1500;
  EXPECT_EQ(COMM_SYSTEM, timed(kSlow));
  EXPECT_GE(timed.ms, 1500);
  EXPECT_LT(timed.ms, 8000);
  EXPECT_EQ(1, Comm_Client_Wait_Expired());
}

TEST_F(CommServerTest, ConnectionPoolLimitsAndExports) {
  ASSERT_EQ(COMM_OK, Start(COMM_MODE_FORK));
  Client client(path_, 2);
  ASSERT_GT(client.Send(kSlow, "a", 1), 0);
  ASSERT_GT(client.Send(kSlow, "b", 2), 0);
  Comm_Connection* conn = nullptr;
  EXPECT_EQ(COMM_NO_CONNECTION, Comm_Client_Get_Fd(&client.list, &conn, 0));
  int exported = 0;
  Comm_Instances_Export_Fd(&client.list, &exported, [](void* user, struct pollfd entry) {
    EXPECT_EQ(POLLIN, entry.events);
    ++*static_cast<int*>(user);
  });
  EXPECT_EQ(2, exported);
  fd_set set;
  FD_ZERO(&set);
  int highest = -1;
  EXPECT_EQ(COMM_OK, Comm_Instances_Export_FdSet(&client.list, &highest, &set));
  EXPECT_GE(highest, 0);
  EXPECT_TRUE(FD_ISSET(highest, &set));
  // Cancel both; the replies free the connections.
  Comm_Kill_Request(1 + comm_state().counter - 2);
  Comm_Kill_Request(comm_state().counter);
  client.Loop(2, 10);
  ASSERT_EQ(2u, replies.size());

  // Free connections are exported to select sets, not to poll lists.
  exported = 0;
  Comm_Instances_Export_Fd(&client.list, &exported,
                           [](void* user, struct pollfd) { ++*static_cast<int*>(user); });
  EXPECT_EQ(0, exported);
  FD_ZERO(&set);
  highest = -1;
  Comm_Instances_Export_FdSet(&client.list, &highest, &set);
  EXPECT_GE(highest, 0);

  // Idle extra connections are trimmed after 10 seconds, one is kept.
  Comm_Binding* b = client.list.first->bindings;
  ASSERT_EQ(2u, b->count);
  for (Comm_Entry* e = b->entries; e; e = e->next) e->stamp_ms = comm_now_ms() - 9 * 1000;
  Comm_Client_Serve_Async(&client.list);
  EXPECT_EQ(2u, b->count);
  for (Comm_Entry* e = b->entries; e; e = e->next) e->stamp_ms = comm_now_ms() - 11 * 1000;
  Comm_Client_Serve_Async(&client.list);
  EXPECT_EQ(1u, b->count);

  // A descriptor the caller's select set cannot hold is left out, not written
  // past the set.
  Comm_Connection* conn_left = b->entries->conn;
  const int saved = conn_left->rfd;
  conn_left->rfd = FD_SETSIZE + 5;
  FD_ZERO(&set);
  highest = -1;
  EXPECT_EQ(COMM_SYSTEM, Comm_Instances_Export_FdSet(&client.list, &highest, &set));
  EXPECT_EQ(-1, highest);
  conn_left->rfd = saved;
}

TEST_F(CommServerTest, UnreachableServerDropsTheInstance) {
  Client sync_client(path_, 0);
  Comm_Connection* conn = nullptr;
  EXPECT_EQ(COMM_SYSTEM, Comm_Client_Get_Fd(&sync_client.list, &conn, 1)) << "no retry: first error";
  EXPECT_NE(nullptr, sync_client.list.first);
  EXPECT_EQ(COMM_EMPTY_LIST, Comm_Client_Get_Fd(&sync_client.list, &conn, 0));
  EXPECT_EQ(nullptr, sync_client.list.first);
  const int before = comm_state().counter;
  EXPECT_EQ(before + 1, Comm_Server_Store_Fd(nullptr));
  Comm_Connection* got = reinterpret_cast<Comm_Connection*>(1);
  EXPECT_EQ(COMM_OK, Comm_Server_Get_Fd(before + 1, &got));
  EXPECT_EQ(nullptr, got);
  EXPECT_EQ(COMM_NOT_FOUND, Comm_Server_Get_Fd(before + 1, &got));
}

int OpenFds() {
  int n = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (struct dirent* entry = readdir(dir)) n += entry->d_name[0] != '.';
  closedir(dir);
  return n;
}

// A socket transport whose connect always fails and counts its attempts.
int failed_connects = 0;
int FailingConnect(Comm_Connection*) {
  ++failed_connects;
  return COMM_SYSTEM;
}
const int32_t kFailingTransport = 9;

TEST(CommClientRetryTest, FirstInstanceTriedFourTimesLaterOnesOnce) {
  commtest::InitOnce();
  if (Comm_Proto_Trans(kFailingTransport) == nullptr) {
    Comm_Transport failing = *Comm_Proto_Trans(COMM_TRANSPORT_UNIX);
    failing.connect = FailingConnect;
    ASSERT_EQ(COMM_OK, Comm_Proto_Register(kFailingTransport, &failing));
  }
  struct Case {
    const char* name;
    int instances;
    int no_retry;
    int rc;
    int connects;
    int left;
  } cases[] = {
      {"one instance, retries", 1, 0, COMM_EMPTY_LIST, 4, 0},
      // The retry count is not reset: the second instance goes at its first failure.
      {"two instances, retries", 2, 0, COMM_EMPTY_LIST, 5, 0},
      {"three instances, retries", 3, 0, COMM_EMPTY_LIST, 6, 0},
      {"no retry", 2, 1, COMM_SYSTEM, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Comm_Instances list;
    Comm_Instances_Create(&list);
    for (int i = 0; i < c.instances; ++i) {
      Comm_Instance* instance = nullptr;
      ASSERT_EQ(COMM_OK, Comm_Instance_Create(&instance));
      ASSERT_EQ(COMM_OK, Comm_Instance_Bind(instance, kFailingTransport, 0, "/nonexistent/socket"));
      ASSERT_EQ(COMM_OK, Comm_New_Instance(&list, kIface, instance));
    }
    failed_connects = 0;
    const int fds_before = OpenFds();
    Comm_Connection* conn = nullptr;
    EXPECT_EQ(c.rc, Comm_Client_Get_Fd(&list, &conn, c.no_retry));
    EXPECT_EQ(c.connects, failed_connects);
    int left = 0;
    for (Comm_Instance* i = list.first; i; i = i->next_client) ++left;
    EXPECT_EQ(c.left, left);
    // Every attempt released its socket and no binding counts a connection.
    EXPECT_EQ(fds_before, OpenFds());
    for (Comm_Instance* i = list.first; i; i = i->next_client) EXPECT_EQ(0u, i->bindings->count);
    Comm_Client_Instances_Destroy(&list);
  }
}

TEST_F(CommServerTest, SignalHandlerModeAllocatesNothing) {
  const int before = comm_state().counter;
  Comm_Connection conn = {2, 1, -1, -1, nullptr};
  comm_signal_enter();
  EXPECT_EQ(nullptr, comm_malloc(16));
  EXPECT_EQ(nullptr, comm_realloc(nullptr, 16));
  EXPECT_EQ(-1, Comm_Client_Store_Params(nullptr, 1, 2, &conn, nullptr));
  comm_signal_leave();
  // A failed store still used up its number.
  const int number = Comm_Client_Store_Params(nullptr, 1, 2, &conn, nullptr);
  EXPECT_EQ(before + 2, number);
  comm_drop_pending(&conn);
  void* p = comm_malloc(16);
  EXPECT_NE(nullptr, p);
  comm_free(p);
}

}  // namespace
