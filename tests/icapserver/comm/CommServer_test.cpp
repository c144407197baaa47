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
#include "tests/icapserver/comm/CommTestSupport.h"
#include "tests/support/TestSupport.h"

namespace {

const char kIface[] = "echo";
const uint32_t kEcho = Comm_Str_Hash("Echo");
const uint32_t kSlow = Comm_Str_Hash("Slow");
const uint32_t kIds = Comm_Str_Hash("Ids");
const uint32_t kFail = Comm_Str_Hash("Fail");
const uint32_t kNoisy = Comm_Str_Hash("Noisy");
const uint32_t kBig = Comm_Str_Hash("Big");
// Payload of a Big reply: far more than a socket buffer holds.
const uint32_t kBigSize = 1u << 20;

volatile sig_atomic_t cancelled = 0;

void OnStop(int) {
  comm_signal_enter();
  comm_server_stop();
  comm_signal_leave();
}

void OnCancel(int) { cancelled = 1; }

// Runs in the server process: the service's handlers.
void Prepare() {
  signal(SIGRTMIN + 3, OnStop);
  signal(SIGRTMIN + 4, OnCancel);
}

// Echo: the text and number come back. Slow: waits (up to 10 s) for a
// cancel and answers "cancelled", or "not cancelled" when none came. Ids: the serving process's ids. Fail: fails
// without a reply. Noisy: writes to the standard descriptors and the system
// log, then echoes. Big: kBigSize bytes of 'b'.
int Dispatch(Comm_Connection* conn, uint32_t method, Comm_Buffer* request, void*) {
  if (method == kFail) return 1;
  if (method == kBig) {
    std::vector<char> big(kBigSize, 'b');
    Comm_Buffer reply = {};
    Comm_Get_Pack(conn)->bytes(&reply, big.data(), kBigSize);
    const int rc = Comm_Send_Server(conn, Comm_Str_Hash(kIface), method, &reply);
    comm_free(reply.data);
    return rc;
  }
  if (method == kNoisy) {
    fprintf(stderr, "NOISE on stderr\n");
    printf("NOISE on stdout, left in the stdio buffer\n");
    syslog(LOG_DEBUG, "NOISE in the system log");
  }
  const Comm_Unpack* unpack = Comm_Get_Unpack(conn);
  const Comm_Pack* pack = Comm_Get_Pack(conn);
  char* text = nullptr;
  uint32_t number = 0;
  unpack->text(request, &text);
  unpack->u32(request, &number, 1);
  Comm_Buffer reply = {};
  if (method == kSlow) {
    for (int i = 0; i < 1000 && !cancelled && !comm_stopped; ++i) usleep(10000);
    if (comm_stopped) {
      comm_free(text);
      return 1;
    }
    pack->text(&reply, cancelled ? "cancelled" : "not cancelled");
    cancelled = 0;
  } else if (method == kIds) {
    const uint32_t ids[4] = {static_cast<uint32_t>(getpid()), static_cast<uint32_t>(getppid()),
                             static_cast<uint32_t>(getpgrp()), static_cast<uint32_t>(getsid(0))};
    pack->text(&reply, "ids");
    pack->u32(&reply, ids, 4);
  } else {
    pack->text(&reply, text);
    pack->u32(&reply, &number, 1);
  }
  comm_free(text);
  const int rc = Comm_Send_Server(conn, Comm_Str_Hash(kIface), method, &reply);
  comm_free(reply.data);
  return rc;
}

// The request hook of PrepareWithHook: it makes <hook_dir>/entered, waits
// (at most 10 s) for <hook_dir>/release and takes it away.
std::string hook_dir;

void WaitingHook() {
  const std::string entered = hook_dir + "/entered";
  const std::string release = hook_dir + "/release";
  const int fd = open(entered.c_str(), O_WRONLY | O_CREAT, 0600);
  if (fd >= 0) close(fd);
  for (int i = 0; i < 1000 && access(release.c_str(), F_OK) != 0; ++i) usleep(10000);
  unlink(release.c_str());
}

void PrepareWithHook() {
  Prepare();
  Comm_Server_Set_Request_Hook(WaitingHook);
}

struct Reply {
  int number;
  bool ok;
  std::string text;
  uint32_t value;
};
std::vector<Reply> replies;
Comm_Instances* reply_list = nullptr;

void OnReply(Comm_Connection* conn, uint32_t, Comm_Buffer* request, Comm_Buffer* reply) {
  Reply r = {0, reply != nullptr, "", 0};
  // The stored request reads back from its start.
  char* sent = nullptr;
  Comm_Get_Unpack(conn)->text(request, &sent);
  Comm_Get_Unpack(conn)->u32(request, &r.value, 1);
  r.number = static_cast<int>(r.value);
  comm_free(sent);
  if (reply) {
    char* text = nullptr;
    Comm_Get_Unpack(conn)->text(reply, &text);
    r.text = text ? text : "";
    comm_free(text);
    Comm_Get_Unpack(conn)->u32(reply, &r.value, 1);
    Comm_Client_Put_Fd(reply_list, conn);
  }
  replies.push_back(r);
}

// Whether no process of the group still runs (zombies waiting for their
// reaper count as gone).
bool GroupGone(pid_t group) { return testsupport::GroupStates(group).empty(); }

bool ProcessGone(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return true;
  const size_t close_paren = line.rfind(')');
  return close_paren != std::string::npos && line.size() > close_paren + 2 &&
         (line[close_paren + 2] == 'Z' || line[close_paren + 2] == 'X');
}

bool WaitGroupGone(pid_t group, int seconds) {
  for (int i = 0; i < seconds * 100; ++i) {
    if (GroupGone(group)) return true;
    usleep(10000);
  }
  return GroupGone(group);
}

// A plain socket connected to path, or -1.
int RawConnect(const std::string& path) {
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un addr;
  std::memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (sock >= 0 && connect(sock, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) == 0) return sock;
  if (sock >= 0) close(sock);
  return -1;
}

// A request frame without payload for the echo interface.
Comm_Header EchoRequest(uint32_t method) { return Comm_Header{1, 0, 0, Comm_Str_Hash(kIface), method}; }

// Reads exactly size bytes within seconds; false on the end, an error or the
// time running out.
bool ReadExactly(int sock, void* bytes, size_t size, int seconds) {
  char* p = static_cast<char*>(bytes);
  const time_t end = time(nullptr) + seconds;
  while (size > 0) {
    struct pollfd w = {sock, POLLIN, 0};
    if (time(nullptr) > end || poll(&w, 1, 1000) < 0) return false;
    if (w.revents == 0) continue;
    const ssize_t n = read(sock, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The acknowledgement and the reply of one request on a raw connection; the
// reply's payload size, or -1.
long ReadAckAndReply(int sock, int seconds) {
  Comm_Header ack, reply;
  if (!ReadExactly(sock, &ack, sizeof(ack), seconds) || !ReadExactly(sock, &reply, sizeof(reply), seconds))
    return -1;
  std::vector<char> payload(reply.length);
  if (reply.length && !ReadExactly(sock, payload.data(), payload.size(), seconds)) return -1;
  return static_cast<long>(reply.length);
}

// The bytes a raw connection still receives up to its end (within seconds);
// "<open>" when it did not end.
std::string Leftover(int sock, int seconds) {
  std::string rest;
  char buf[4096];
  const time_t end = time(nullptr) + seconds;
  while (time(nullptr) <= end) {
    struct pollfd w = {sock, POLLIN, 0};
    if (poll(&w, 1, 1000) < 1) continue;
    const ssize_t n = read(sock, buf, sizeof(buf));
    if (n <= 0) return rest;
    rest.append(buf, static_cast<size_t>(n));
  }
  return rest + "<open>";
}

// A started server of the echo interface on path, or null.
Comm_Instance* NewServer(const std::string& path, int mode, void (*prepare)()) {
  Comm_Instance* instance = nullptr;
  if (Comm_Instance_Create(&instance) != COMM_OK) return nullptr;
  if (Comm_Instance_Bind(instance, COMM_TRANSPORT_UNIX, 0, path.c_str()) != COMM_OK ||
      Comm_Server_Start(instance, kIface, mode, prepare) != COMM_OK) {
    Comm_Instance_Destroy(instance, 1);
    return nullptr;
  }
  return instance;
}

// A client of the echo interface: a list with one instance bound to path.
class Client {
 public:
  Client(const std::string& path, uint32_t limit) {
    Comm_Instances_Create(&list);
    Comm_Instance* instance = nullptr;
    if (Comm_Instance_Create(&instance) == COMM_OK &&
        Comm_Instance_Bind(instance, COMM_TRANSPORT_UNIX, limit, path.c_str()) == COMM_OK) {
      Comm_New_Instance(&list, kIface, instance);
    }
  }
  ~Client() { Comm_Client_Instances_Destroy(&list); }

  // A synchronous call; rc and the reply's text and number.
  int Call(uint32_t method, const char* text, uint32_t number, std::string* out_text = nullptr,
           std::vector<uint32_t>* out_numbers = nullptr, size_t count = 1) {
    Comm_Connection* conn = nullptr;
    int rc = Comm_Client_Get_Fd(&list, &conn, 0);
    if (rc != COMM_OK) return rc;
    Comm_Buffer req = {};
    Comm_Get_Pack(conn)->text(&req, text);
    Comm_Get_Pack(conn)->u32(&req, &number, 1);
    int32_t pid = 0;
    rc = Comm_Send_Client(conn, Comm_Str_Hash(kIface), method, &req, &pid);
    comm_free(req.data);
    if (rc != COMM_OK) {
      Comm_Client_Remove_Fd(&list, conn);
      return rc;
    }
    Comm_Buffer rep = {};
    uint32_t iface = Comm_Str_Hash(kIface), m = method;
    rc = Comm_Recv_Client(conn, &iface, &m, &rep);
    if (rc != COMM_OK) {
      Comm_Client_Remove_Fd(&list, conn);
      return rc;
    }
    char* t = nullptr;
    Comm_Get_Unpack(conn)->text(&rep, &t);
    if (out_text) *out_text = t ? t : "";
    comm_free(t);
    if (out_numbers) {
      out_numbers->assign(count, 0);
      Comm_Get_Unpack(conn)->u32(&rep, out_numbers->data(), static_cast<uint32_t>(count));
    }
    comm_free(rep.data);
    Comm_Client_Put_Fd(&list, conn);
    return COMM_OK;
  }

  // An asynchronous call: the request number, or -(error).
  int Send(uint32_t method, const char* text, uint32_t number) {
    Comm_Connection* conn = nullptr;
    int rc = Comm_Client_Get_Fd(&list, &conn, 1);
    if (rc != COMM_OK) return -rc;
    Comm_Buffer* req = static_cast<Comm_Buffer*>(comm_malloc(sizeof(Comm_Buffer)));
    *req = Comm_Buffer{nullptr, 0, 0, 0};
    Comm_Get_Pack(conn)->text(req, text);
    Comm_Get_Pack(conn)->u32(req, &number, 1);
    int32_t pid = 0;
    rc = Comm_Send_Client(conn, Comm_Str_Hash(kIface), method, req, &pid);
    if (rc != COMM_OK) {
      comm_free(req->data);
      comm_free(req);
      Comm_Client_Remove_Fd(&list, conn);
      return -rc;
    }
    return Comm_Client_Store_Params(req, method, Comm_Str_Hash(kIface), conn, &pid);
  }

  // An asynchronous call that does not wait for the acknowledgement: the
  // request number, or -(error).
  int SendUnacked(uint32_t method, const char* text, uint32_t number) {
    Comm_Connection* conn = nullptr;
    int rc = Comm_Client_Get_Fd(&list, &conn, 1);
    if (rc != COMM_OK) return -rc;
    Comm_Buffer* req = static_cast<Comm_Buffer*>(comm_malloc(sizeof(Comm_Buffer)));
    *req = Comm_Buffer{nullptr, 0, 0, 0};
    Comm_Get_Pack(conn)->text(req, text);
    Comm_Get_Pack(conn)->u32(req, &number, 1);
    rc = Comm_Send_Client_Request(conn, Comm_Str_Hash(kIface), method, req);
    if (rc != COMM_OK) {
      comm_free(req->data);
      comm_free(req);
      Comm_Client_Remove_Fd(&list, conn);
      return -rc;
    }
    return Comm_Client_Store_Sent(req, method, Comm_Str_Hash(kIface), conn);
  }

  // The caller's poll loop: waits on the exported descriptors and serves
  // replies until `want` replies arrived or the time is up.
  void Loop(size_t want, int seconds) {
    reply_list = &list;
    const time_t end = time(nullptr) + seconds;
    while (replies.size() < want && time(nullptr) <= end) {
      std::vector<struct pollfd> fds;
      Comm_Instances_Export_Fd(&list, &fds, [](void* user, struct pollfd entry) {
        static_cast<std::vector<struct pollfd>*>(user)->push_back(entry);
      });
      if (fds.empty()) break;
      if (poll(fds.data(), fds.size(), 100) > 0) {
        EXPECT_EQ(1, Comm_Instances_Is_Fd(&list, fds.data(), static_cast<int>(fds.size())));
        Comm_Client_Serve_Async(&list);
      }
    }
  }

  Comm_Instances list;
};

// A started server with its socket in a private folder; stopped and its
// process group killed at the end of the test whatever happened.
class CommServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    commtest::InitOnce();
    signal(SIGPIPE, SIG_IGN);
    // Server processes are orphans by design; adopt them so that the test
    // reaps them instead of leaving zombies to an init that may not.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    ASSERT_FALSE(dir_.path().empty());
    path_ = dir_.file("ke1");
    ASSERT_EQ(COMM_OK, Comm_Server_Interface_Register(kIface, Dispatch));
    ASSERT_EQ(COMM_OK, Comm_Client_Interface_Register(kIface, OnReply));
    replies.clear();
  }

  void TearDown() override {
    if (instance_) Comm_Server_Stop(instance_);
    if (group_ > 1 && !WaitGroupGone(group_, 5)) kill(-group_, SIGKILL);
    for (pid_t pid : children_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    Comm_Interface_Unregister(kIface);
    Comm_Server_Set_Request_Hook(nullptr);
    unlink(path_.c_str());
  }

  int Start(int mode, const std::string& path, void (*prepare)() = Prepare) {
    Comm_Instance* instance = nullptr;
    int rc = Comm_Instance_Create(&instance);
    if (rc != COMM_OK) return rc;
    rc = Comm_Instance_Bind(instance, COMM_TRANSPORT_UNIX, 0, path.c_str());
    if (rc == COMM_OK) rc = Comm_Server_Start(instance, kIface, mode, prepare);
    if (rc != COMM_OK) {
      Comm_Instance_Destroy(instance, 1);
      return rc;
    }
    instance_ = instance;
    group_ = Comm_Instance_Server_Group(instance);
    return COMM_OK;
  }
  int Start(int mode) { return Start(mode, path_); }

  // Stops the server now; the test then checks that it is gone.
  pid_t Stop() {
    const pid_t group = group_;
    Comm_Server_Stop(instance_);
    instance_ = nullptr;
    return group;
  }

 public:
  pid_t ForkChild(const std::function<int()>& body) { return Fork(body); }

 protected:
  pid_t Fork(const std::function<int()>& body) {
    const pid_t pid = fork();
    if (pid == 0) _exit(body());
    children_.push_back(pid);
    return pid;
  }

  // Makes `call` (a call of the slow request) while a helper process has
  // the server's workers cancel their requests after `delay_ms`: the
  // call's result, and 0 in *helper_status when the helper did its part.
  int CallCancelledAfter(int delay_ms, const std::function<int()>& call, int* helper_status) {
    const pid_t group = group_;
    const pid_t canceller = Fork([group, delay_ms] {
      usleep(static_cast<useconds_t>(delay_ms) * 1000);
      return kill(-group, SIGRTMIN + 4) == 0 ? 0 : 1;
    });
    const int rc = call();
    *helper_status = WaitChild(canceller);
    return rc;
  }

  int WaitChild(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    for (auto it = children_.begin(); it != children_.end(); ++it) {
      if (*it == pid) {
        children_.erase(it);
        break;
      }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  commtest::SocketDir dir_;
  std::string path_;
  Comm_Instance* instance_ = nullptr;
  pid_t group_ = 0;
  std::vector<pid_t> children_;
};

// The client side of the echo scenario; "" or what went wrong.
std::string EchoScenario(const std::string& path) {
  Client client(path, 0);
  std::string text;
  std::vector<uint32_t> numbers;
  int rc = client.Call(kEcho, "hello", 41, &text, &numbers);
  if (rc != COMM_OK) return "sync call failed: " + std::to_string(rc);
  if (text != "hello" || numbers[0] != 41) return "sync reply wrong: " + text;
  rc = client.Call(kEcho, "again", 42, &text, &numbers);
  if (rc != COMM_OK || text != "again" || numbers[0] != 42) return "second sync call failed";
  replies.clear();
  const int first = client.Send(kEcho, "one", 1);
  const int second = client.Send(kEcho, "two", 2);
  if (first <= 0 || second != first + 1) return "async send failed: " + std::to_string(first);
  client.Loop(2, 10);
  if (replies.size() != 2) return "async replies: " + std::to_string(replies.size());
  for (const Reply& r : replies) {
    if (!r.ok || (r.text != "one" && r.text != "two")) return "async reply wrong: " + r.text;
    if ((r.text == "one") != (r.value == 1)) return "async reply mixed up";
  }
  if (Comm_Client_Serve_Async(&client.list) != 0) return "requests still pending";
  return "";
}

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

TEST_F(CommServerTest, RegistryAndBindingRules) {
  EXPECT_EQ(COMM_ALREADY_REGISTERED, Comm_Server_Interface_Register(kIface, Dispatch));
  EXPECT_EQ(COMM_OK, Comm_Client_Interface_Register(kIface, nullptr));
  EXPECT_EQ(COMM_OK, Comm_Client_Interface_Register(kIface, OnReply));
  EXPECT_EQ(
      COMM_ALREADY_REGISTERED,
      Comm_Client_Interface_Register(kIface, [](Comm_Connection*, uint32_t, Comm_Buffer*, Comm_Buffer*) {}));
  EXPECT_EQ(COMM_OK, Comm_Interface_Unregister(kIface));
  EXPECT_EQ(nullptr, comm_find_iface(Comm_Str_Hash(kIface), 0));
  EXPECT_EQ(nullptr, comm_find_iface(Comm_Str_Hash(kIface), 1));
  EXPECT_EQ(COMM_OK, Comm_Server_Interface_Register(kIface, Dispatch));

  Comm_Instance* instance = nullptr;
  ASSERT_EQ(COMM_OK, Comm_Instance_Create(&instance));
  EXPECT_EQ(COMM_UNKNOWN_TRANSPORT, Comm_Instance_Bind(instance, COMM_TRANSPORT_GENERIC, 0, "x"));
  EXPECT_EQ(COMM_UNKNOWN_TRANSPORT, Comm_Instance_Bind(instance, 42, 0, "x"));
  EXPECT_EQ(COMM_OK, Comm_Instance_Bind(instance, COMM_TRANSPORT_UNIX, 0, path_.c_str()));
  EXPECT_EQ(COMM_ALREADY_BOUND, Comm_Instance_Bind(instance, COMM_TRANSPORT_UNIX, 0, path_.c_str()));
  Comm_Instances one, two;
  Comm_Instances_Create(&one);
  Comm_Instances_Create(&two);
  EXPECT_EQ(COMM_OK, Comm_New_Instance(&one, kIface, instance));
  EXPECT_EQ(COMM_ALREADY_REGISTERED, Comm_New_Instance(&two, kIface, instance));
  Comm_Client_Instances_Destroy(&one);
  EXPECT_EQ(nullptr, one.first);
  for (Comm_Instance* i = comm_state().instances; i; i = i->next_all) EXPECT_NE(instance, i);
  Comm_Connection* conn = nullptr;
  EXPECT_EQ(COMM_EMPTY_LIST, Comm_Client_Get_Fd(&one, &conn, 0));
}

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

// A stop whose check of the server's group fails for a passing reason (the
// caller's descriptor table is full) sends nothing and says so: the server
// still runs and answers, and is not taken for ended.
TEST_F(CommServerTest, AStopThatCannotCheckTheServerReportsItAndSignalsNothing) {
  ASSERT_EQ(COMM_OK, Start(COMM_MODE_SINGLE));
  Comm_Instance* instance = instance_;
  const std::string stop = testsupport::InChild([instance] {
    testsupport::FullDescriptorTable table;
    if (!table.full()) return std::string("the table did not fill");
    const int rc = Comm_Server_Stop(instance);
    const int error = errno;
    return std::to_string(rc) + " " + std::strerror(error);
  });
  EXPECT_EQ(std::to_string(COMM_SYSTEM) + " " + std::strerror(EMFILE), stop);
  Client client(path_, 0);
  EXPECT_EQ(COMM_OK, client.Call(kEcho, "x", 1)) << "the server was stopped";
  const pid_t group = Stop();
  EXPECT_TRUE(WaitGroupGone(group, 5));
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
  // What is left open are the server's sockets, and the standard
  // descriptors on /dev/null so that no connection takes their numbers.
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
  EXPECT_EQ(2, sockets) << "the listening socket and the client's connection";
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

// Sets the mid-frame deadline for one scope (server processes started
// meanwhile inherit it).
class FrameDeadline {
 public:
  explicit FrameDeadline(int64_t ms) : saved_(comm_frame_deadline_ms) { comm_frame_deadline_ms = ms; }
  ~FrameDeadline() { comm_frame_deadline_ms = saved_; }

 private:
  int64_t saved_;
};

// Two peers stalled on a server: `cut` sent 7 header bytes of a request,
// `deaf` asked for a large reply that it does not read.
struct StalledPeers {
  explicit StalledPeers(const std::string& path) : cut(RawConnect(path)), deaf(RawConnect(path)) {
    const Comm_Header echo = EchoRequest(kEcho);
    const Comm_Header big = EchoRequest(kBig);
    ok = cut >= 0 && deaf >= 0 && write(cut, &echo, 7) == 7 &&
         write(deaf, &big, sizeof(big)) == static_cast<ssize_t>(sizeof(big));
  }
  ~StalledPeers() {
    if (cut >= 0) close(cut);
    if (deaf >= 0) close(deaf);
  }
  StalledPeers(const StalledPeers&) = delete;
  StalledPeers& operator=(const StalledPeers&) = delete;
  int cut;
  int deaf;
  bool ok;
};

// A mode-2 server in a child process, its loop passing without pause until
// the test kills it; alarm() ends a loop that got stuck.
pid_t StartCallerLoopServer(CommServerTest* test, const std::string& path);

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
  for (Comm_Entry* e = b->entries; e; e = e->next) e->stamp = time(nullptr) - 9;
  Comm_Client_Serve_Async(&client.list);
  EXPECT_EQ(2u, b->count);
  for (Comm_Entry* e = b->entries; e; e = e->next) e->stamp = time(nullptr) - 11;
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
