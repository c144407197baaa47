// Shared pieces of the Comm server and client tests: an echo service and
// its handlers, a client of it, and a fixture that starts a server with its
// socket in a private folder and stops it (and what is left of its process
// group) at the end of each test.
#ifndef TESTS_ICAPSERVER_COMM_COMMSERVERTESTSUPPORT_H
#define TESTS_ICAPSERVER_COMM_COMMSERVERTESTSUPPORT_H

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "icapserver/comm/Comm.h"
#include "icapserver/comm/CommPrivate.h"
#include "tests/icapserver/comm/CommTestSupport.h"
#include "tests/support/TestSupport.h"

namespace commtest {

inline const char kIface[] = "echo";
inline const uint32_t kEcho = Comm_Str_Hash("Echo");
inline const uint32_t kSlow = Comm_Str_Hash("Slow");
inline const uint32_t kIds = Comm_Str_Hash("Ids");
inline const uint32_t kFail = Comm_Str_Hash("Fail");
inline const uint32_t kNoisy = Comm_Str_Hash("Noisy");
inline const uint32_t kBig = Comm_Str_Hash("Big");
// Payload of a Big reply: far more than a socket buffer holds.
inline const uint32_t kBigSize = 1u << 20;

inline volatile sig_atomic_t cancelled = 0;

inline void OnStop(int) {
  comm_signal_enter();
  comm_server_stop();
  comm_signal_leave();
}

inline void OnCancel(int) { cancelled = 1; }

// Runs in the server process: the service's handlers.
inline void Prepare() {
  signal(SIGRTMIN + 3, OnStop);
  signal(SIGRTMIN + 4, OnCancel);
}

// Echo: the text and number come back. Slow: waits (up to 10 s) for a
// cancel and answers "cancelled", or "not cancelled" when none came. Ids: the serving process's ids. Fail: fails
// without a reply. Noisy: writes to the standard descriptors and the system
// log, then echoes. Big: kBigSize bytes of 'b'.
inline int Dispatch(Comm_Connection* conn, uint32_t method, Comm_Buffer* request, void*) {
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
inline std::string hook_dir;

inline void WaitingHook() {
  const std::string entered = hook_dir + "/entered";
  const std::string release = hook_dir + "/release";
  const int fd = open(entered.c_str(), O_WRONLY | O_CREAT, 0600);
  if (fd >= 0) close(fd);
  for (int i = 0; i < 1000 && access(release.c_str(), F_OK) != 0; ++i) usleep(10000);
  unlink(release.c_str());
}

inline void PrepareWithHook() {
  Prepare();
  Comm_Server_Set_Request_Hook(WaitingHook);
}

struct Reply {
  int number;
  bool ok;
  std::string text;
  uint32_t value;
};
inline std::vector<Reply> replies;
inline Comm_Instances* reply_list = nullptr;

inline void OnReply(Comm_Connection* conn, uint32_t, Comm_Buffer* request, Comm_Buffer* reply) {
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
inline bool GroupGone(pid_t group) { return testsupport::GroupStates(group).empty(); }

inline bool ProcessGone(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return true;
  const size_t close_paren = line.rfind(')');
  return close_paren != std::string::npos && line.size() > close_paren + 2 &&
         (line[close_paren + 2] == 'Z' || line[close_paren + 2] == 'X');
}

inline bool WaitGroupGone(pid_t group, int seconds) {
  for (int i = 0; i < seconds * 100; ++i) {
    if (GroupGone(group)) return true;
    usleep(10000);
  }
  return GroupGone(group);
}

// A plain socket connected to path, or -1.
inline int RawConnect(const std::string& path) {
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
inline Comm_Header EchoRequest(uint32_t method) { return Comm_Header{1, 0, 0, Comm_Str_Hash(kIface), method}; }

// Reads exactly size bytes within seconds; false on the end, an error or the
// time running out.
inline bool ReadExactly(int sock, void* bytes, size_t size, int seconds) {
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
inline long ReadAckAndReply(int sock, int seconds) {
  Comm_Header ack, reply;
  if (!ReadExactly(sock, &ack, sizeof(ack), seconds) || !ReadExactly(sock, &reply, sizeof(reply), seconds))
    return -1;
  std::vector<char> payload(reply.length);
  if (reply.length && !ReadExactly(sock, payload.data(), payload.size(), seconds)) return -1;
  return static_cast<long>(reply.length);
}

// The bytes a raw connection still receives up to its end (within seconds);
// "<open>" when it did not end.
inline std::string Leftover(int sock, int seconds) {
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
inline Comm_Instance* NewServer(const std::string& path, int mode, void (*prepare)()) {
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
    Comm_Buffer* req = Request(conn, text, number);
    int32_t pid = 0;
    rc = Comm_Send_Client(conn, Comm_Str_Hash(kIface), method, req, &pid);
    if (rc != COMM_OK) return Drop(conn, req, rc);
    return Comm_Client_Store_Params(req, method, Comm_Str_Hash(kIface), conn, &pid);
  }

  // An asynchronous call that does not wait for the acknowledgement: the
  // request number, or -(error).
  int SendUnacked(uint32_t method, const char* text, uint32_t number) {
    Comm_Connection* conn = nullptr;
    int rc = Comm_Client_Get_Fd(&list, &conn, 1);
    if (rc != COMM_OK) return -rc;
    Comm_Buffer* req = Request(conn, text, number);
    rc = Comm_Send_Client_Request(conn, Comm_Str_Hash(kIface), method, req);
    if (rc != COMM_OK) return Drop(conn, req, rc);
    return Comm_Client_Store_Sent(req, method, Comm_Str_Hash(kIface), conn);
  }

  // A request holding `text` and `number`, packed for `conn`.
  static Comm_Buffer* Request(Comm_Connection* conn, const char* text, uint32_t number) {
    Comm_Buffer* req = static_cast<Comm_Buffer*>(comm_malloc(sizeof(Comm_Buffer)));
    *req = Comm_Buffer{nullptr, 0, 0, 0};
    Comm_Get_Pack(conn)->text(req, text);
    Comm_Get_Pack(conn)->u32(req, &number, 1);
    return req;
  }

  // After a failed send: frees the request, drops the connection, -(rc).
  int Drop(Comm_Connection* conn, Comm_Buffer* req, int rc) {
    comm_free(req->data);
    comm_free(req);
    Comm_Client_Remove_Fd(&list, conn);
    return -rc;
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
inline std::string EchoScenario(const std::string& path) {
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

}  // namespace commtest

#endif  // TESTS_ICAPSERVER_COMM_COMMSERVERTESTSUPPORT_H
