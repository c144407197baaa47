// The remote-scan client against a small scanning daemon run by the test on
// a UNIX socket and on loopback TCP: verdicts and names, error replies and
// broken connections (never clean), the cured copy, the choice of daemon,
// asynchronous requests through a poll loop, and cancelling.
#include "icapserver/engineservice/MoxNetworkScan.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "icapserver/engineservice/MoxEngineError.h"
#include "icapserver/engineservice/MoxEngine_Manager.h"
#include "tests/support/TestSupport.h"

namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;

// A scanning daemon (a blank after the code ends a reply, a dash marks a
// line that more follow): greets, then answers each SCAN or NETSCAN by what the
// object holds. One thread per connection.
class FakeDaemon {
 public:
  explicit FakeDaemon(const std::string& unix_path, const std::string& greeting = "201 0 4 1 14122026 7 fakescan")
      : greeting_(greeting) {
    listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The zeroed struct and the size less one keep the path null-terminated, even if strncpy has
    // to cut it.
    strncpy(address.sun_path, unix_path.c_str(), sizeof(address.sun_path) - 1);
    address_ = unix_path;
    Start(reinterpret_cast<sockaddr*>(&address), sizeof(address));
  }
  // Loopback TCP on a port chosen by the system.
  explicit FakeDaemon(int) : greeting_("201 0 4 1 14122026 7 fakescan") {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Start(reinterpret_cast<sockaddr*>(&address), sizeof(address));
    // The port is zero until bind has run inside Start, so the real number can only be read back
    // here.
    socklen_t length = sizeof(address);
    getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length);
    address_ = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  }
  // The order matters. stop_ is set before shutdown wakes accept4, and the acceptor is joined
  // first so that connections_ and workers_ can no longer grow. Shutting the connections down then
  // ends any blocking read in Serve. The workers are joined after the lock is released, because
  // Serve takes the same mutex and would otherwise deadlock.
  ~FakeDaemon() {
    stop_ = true;
    shutdown(listen_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (int fd : connections_) shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    close(listen_);
  }

  const std::string& address() const { return address_; }
  std::vector<std::string> commands() {
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
  }
  std::string uploaded() {
    std::lock_guard<std::mutex> lock(mutex_);
    return uploaded_;
  }
  int accepted() const { return accepted_; }

 private:
  void Start(sockaddr* address, socklen_t length) {
    EXPECT_EQ(0, bind(listen_, address, length));
    EXPECT_EQ(0, listen(listen_, 16));
    acceptor_ = std::thread([this] {
      for (;;) {
        const int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        // A connection accepted while stopping is closed here and gets no worker, so the
        // destructor has nothing further to join.
        if (fd < 0 || stop_) {
          if (fd >= 0) close(fd);
          return;
        }
        ++accepted_;
        // Descriptor and worker are registered under one lock, so the destructor finds both or
        // neither.
        std::lock_guard<std::mutex> lock(mutex_);
        connections_.push_back(fd);
        workers_.emplace_back([this, fd] { Serve(fd); });
      }
    });
  }

  // Takes one line ended by CR LF out of pending and leaves the rest for the next call: "SCAN
  // a\r\nQU" yields "SCAN a" and keeps "QU". At end of stream or on a read error it returns false,
  // and a partial line is not delivered.
  static bool ReadLine(int fd, std::string& pending, std::string& line) {
    for (;;) {
      const size_t end = pending.find("\r\n");
      if (end != std::string::npos) {
        line = pending.substr(0, end);
        pending.erase(0, end + 2);
        return true;
      }
      char block[4096];
      const ssize_t n = read(fd, block, sizeof(block));
      if (n <= 0) return false;
      pending.append(block, static_cast<size_t>(n));
    }
  }
  static void Send(int fd, const std::string& text) {
    // MSG_NOSIGNAL matters because daemon and client share one process: a client that has already
    // hung up would otherwise raise SIGPIPE and end the whole test run.
    ssize_t ignored = send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    (void)ignored;
  }

  // The answer to an object: empty means hang up without a reply.
  static std::string Answer(const std::string& body, bool& stall) {
    // The marker words are searched as substrings and the first match below wins. A stalling body
    // still gets an answer text, so the caller must look at stall before using it.
    stall = body.find("STALL") != std::string::npos;
    if (body.find("HANGUP") != std::string::npos) return "";
    if (body.find("FAIL525") != std::string::npos) return "525 cannot scan\r\n";
    if (body.find("FAIL532") != std::string::npos) return "532 scan failed\r\n";
    if (body.find("ODD") != std::string::npos) return "299 what\r\n";
    // Two lines with the same code carry one name each, so the client has to collect names across
    // lines until the final 230.
    if (body.find("INFECT") != std::string::npos)
      return "321-progress\r\n322-Test-Virus.A\r\n322-Other.B\r\n230 infected\r\n";
    if (body.find("SUSPECT") != std::string::npos) return "328-Maybe.C\r\n232 suspicious\r\n";
    if (body.find("CURE") != std::string::npos) {
      const std::string copy = "cured body";
      // The 312 line announces the byte count, here 10 for "cured body". The raw copy follows with
      // no line end of its own, so the client must count bytes to find where "323-" begins.
      return "312-" + std::to_string(copy.size()) + " copy\r\n" + copy + "323-Test-Virus.A\r\n221 cured\r\n";
    }
    return "220 clean\r\n";
  }

  void Serve(int fd) {
    Send(fd, greeting_ + "\r\n");
    std::string pending, line;
    while (!stop_ && ReadLine(fd, pending, line)) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Recorded before the reply is sent, so a test that has seen the answer also finds the
        // command in commands().
        commands_.push_back(line);
      }
      std::string body;
      if (line.compare(0, 5, "SCAN ") == 0) {
        try {
          // The path starts after the blank that ends the option letters. In "SCAN xab /tmp/f"
          // that blank is at index 8, so the path is taken from 9, and blanks inside the path
          // survive. If ReadFile throws, body stays empty and is answered as clean.
          body = ReadFile(line.substr(line.find(' ', 5) + 1));
        } catch (const std::exception&) {
        }
      } else if (line.compare(0, 8, "NETSCAN ") == 0) {
        // The object's size is the last word of the command; the client sends the body only after
        // the 310 reply.
        const size_t size = std::stoul(line.substr(line.rfind(' ') + 1));
        Send(fd, "310 send it\r\n");
        // ReadLine may already have pulled the first body bytes into pending, so the loop counts
        // what is there before reading more.
        while (pending.size() < size) {
          char block[4096];
          const ssize_t n = read(fd, block, sizeof(block));
          if (n <= 0) break;
          pending.append(block, static_cast<size_t>(n));
        }
        // Exactly size bytes belong to the object; whatever follows stays in pending as the start
        // of the next command.
        body = pending.substr(0, size);
        pending.erase(0, size);
        std::lock_guard<std::mutex> lock(mutex_);
        uploaded_ = body;
      } else if (line == "QUIT") {
        Send(fd, "200 bye\r\n");
        break;
      } else {
        // Other commands are acknowledged without a scan, and the connection stays open for the
        // next line.
        Send(fd, "200 ok\r\n");
        continue;
      }
      bool stall = false;
      const std::string answer = Answer(body, stall);
      // A stalled request gets no reply. The read loop returns only when the client closes its end
      // or the destructor shuts the socket down, which is what lets a test cancel a scan in
      // progress.
      if (stall) {
        char c;
        while (read(fd, &c, 1) > 0) {
        }
        break;
      }
      // Leaving the loop without a reply makes the client see a lost connection in the middle of
      // its request.
      if (answer.empty()) break;
      Send(fd, answer);
    }
    // Only shut down, not closed, so the number held in connections_ cannot be reused by another
    // descriptor while the destructor still walks that list.
    shutdown(fd, SHUT_RDWR);
  }

  std::string greeting_, address_;
  int listen_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  // Guards the containers and the uploaded body below, which the acceptor, the workers and the
  // test thread share. stop_ and accepted_ are atomic and are read without it.
  std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::vector<int> connections_;
  std::vector<std::string> commands_;
  std::string uploaded_;
};

struct Delivered {
  std::string path;
  long id;
  MoxCheckResult result;
  short cancelled;
};
// Global because the scan callback is a plain function with no user pointer; the fixture's SetUp
// empties it before each test.
std::vector<Delivered> delivered;
void Collect(const char* path, long id, MoxCheckResult& result, short cancelled) {
  // Stores a copy of the result, so that the tests can look at it after the callback has returned.
  delivered.push_back({path, id, result, cancelled});
}

class PollList : public MoxPoll {
 public:
  void PollFd(const pollfd* fd) override { fds.push_back(*fd); }
  std::vector<pollfd> fds;
};

class NetworkScanTest : public ::testing::Test {
 protected:
  void SetUp() override { delivered.clear(); }
  MoxServers One(const std::string& address, int32_t number = 4) { return {{address, number}}; }
  // Reusing a name overwrites the earlier object, so a test must be done with the old content
  // first.
  std::string Object(const std::string& name, const std::string& body) {
    WriteFile(dir_.file(name), body);
    return dir_.file(name);
  }
  // The caller's poll loop: exports, polls, delivers; bounded.
  void Drain(MoxNetworkScan& scan) {
    // An empty export means nothing is pending. CheckCallbacks runs even after a poll that timed
    // out, and 500 turns of at most 100 ms bound the waiting in poll to about 50 seconds.
    for (int turn = 0; turn < 500; ++turn) {
      PollList list;
      scan.ExportPoll(&list);
      if (list.fds.empty()) return;
      poll(list.fds.data(), list.fds.size(), 100);
      scan.CheckCallbacks();
    }
    FAIL() << "requests still pending";
  }
  testsupport::TempDir dir_;
};

TEST_F(NetworkScanTest, VerdictsNamesAndFailuresOverUnixSocket) {
  FakeDaemon daemon(dir_.file("daemon.sock"));
  MoxNetworkScan scan(One(daemon.address()), nullptr);
  scan.Init();
  const struct {
    const char* body;
    MoxScanRes verdict;
    std::vector<std::string> infected, suspicious, cured;
  } cases[] = {
      {"plain text", MOX_RES_OK, {}, {}, {}},
      {"INFECT", MOX_RES_INFECTED, {"Test-Virus.A", "Other.B"}, {}, {}},
      {"SUSPECT", MOX_RES_SUSPICION, {}, {"Maybe.C"}, {}},
      {"CURE", MOX_RES_CURED, {}, {}, {"Test-Virus.A"}},
      // Error replies, an unknown reply and a lost connection are never clean.
      {"FAIL525", MOX_RES_ERROR, {}, {}, {}},
      {"FAIL532", MOX_RES_ERROR, {}, {}, {}},
      {"ODD", MOX_RES_ERROR, {}, {}, {}},
      {"HANGUP", MOX_RES_ERROR, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const std::string path = Object("object", c.body);
    MoxCheckResult result;
    scan.ScanFile(path.c_str(), &result, 0x1FC2, 0);
    EXPECT_EQ(c.verdict, result.verdict);
    EXPECT_EQ(c.infected, result.infected_names);
    EXPECT_EQ(c.suspicious, result.suspicious_names);
    EXPECT_EQ(c.cured, result.cured_names);
    if (c.verdict == MOX_RES_CURED) {
      // The verdict alone is not enough: the copy sent by the daemon must have replaced the
      // object's content.
      EXPECT_EQ("cured body", ReadFile(path));
    }
  }
  // The scan flags reach the daemon as option letters; each connection that
  // ended in an error (but the last) was replaced by a new one.
  const std::vector<std::string> commands = daemon.commands();
  ASSERT_FALSE(commands.empty());
  EXPECT_EQ("SCAN xMQPRSTUWabcdefghi " + dir_.file("object"), commands[0]);
  // The first connection serves five objects, up to and including FAIL525. FAIL532, ODD and HANGUP
  // each then need a new one, which makes 1 + 3 = 4.
  EXPECT_EQ(4, daemon.accepted());
  // With 0x4 alone the letters are in lower case, the run from a to i is missing and an l ends the
  // string. The function returns no leading x, so the test adds it.
  EXPECT_EQ("xmqprstuwl", "x" + QvdOptionLetters(0x4));
}

TEST_F(NetworkScanTest, CuredCopyWithoutTemporaryFolderIsAnError) {
  FakeDaemon daemon(dir_.file("daemon.sock"));
  // A temporary "folder" that is a file: no name can ever be created there.
  WriteFile(dir_.file("not-a-folder"), "");
  testsupport::ScopedEnv tmp("TMP", dir_.file("not-a-folder").c_str());
  MoxNetworkScan scan(One(daemon.address()), nullptr);
  scan.Init();
  const std::string path = Object("object", "CURE me");
  MoxCheckResult result;
  scan.ScanFile(path.c_str(), &result, 0x1FC2, 0);
  // A cure whose copy could not be stored must not read as cured, or the caller would go on with
  // the infected original, which is still in place.
  EXPECT_EQ(MOX_RES_ERROR, result.verdict);
  EXPECT_EQ("CURE me", ReadFile(path));
}

TEST_F(NetworkScanTest, TcpSendsTheObjectAndSkipsEmptyFiles) {
  FakeDaemon daemon(0);
  MoxNetworkScan scan(One(daemon.address()), nullptr);
  scan.Init();
  // "INFECT " has 7 characters, so the object is 7 + 100000 = 100007 bytes, the size expected in
  // the command. That is far more than one 4096-byte block, so the transfer takes many reads.
  const std::string body = "INFECT " + std::string(100000, 'x');
  const std::string path = Object("big", body);
  MoxCheckResult result;
  scan.ScanFile(path.c_str(), &result, 0x1FC2, 0);
  EXPECT_EQ(MOX_RES_INFECTED, result.verdict);
  EXPECT_EQ(body, daemon.uploaded());
  EXPECT_EQ("NETSCAN xMQPRSTUWabcdefghi 100007", daemon.commands().at(0));

  // An empty file is answered clean at once, with nothing sent.
  qvd_session_s* session = QvdCreateSession(8192, 5, 5, 0);
  ASSERT_EQ(QVD_OK, QvdConnect(daemon.address().c_str(), 5, session));
  QvdResult record;
  // Preset to something other than clean, so that the check below proves the call wrote the
  // verdict itself.
  record.verdict = 7;
  EXPECT_EQ(QVD_OK, QvdScanFile(session, Object("empty", "").c_str(), &record, 0, nullptr));
  EXPECT_EQ(QVD_CLEAN, record.verdict);
  // The one command is the NETSCAN from the first scan; neither the new connection nor the empty
  // file added a line.
  EXPECT_EQ(1u, daemon.commands().size());
  EXPECT_EQ(QVD_OK, QvdSessionClose(session));
  QvdSessionDestroy(session);
}

TEST_F(NetworkScanTest, RefusedPathsAndAddresses) {
  FakeDaemon daemon(dir_.file("daemon.sock"));
  qvd_session_s* session = QvdCreateSession(4096, 5, 5, 0);
  // The empty address has no target, 0 and 65536 lie just outside the valid ports 1 to 65535, and
  // "x1" is no number. All of these are argument errors, distinct from a failed connection.
  for (const char* address : {"", "127.0.0.1:0", "127.0.0.1:65536", "127.0.0.1:x1"})
    EXPECT_EQ(QVD_BAD_ARG, QvdConnect(address, 1, session)) << address;
  // The path has 1 + 107 = 108 characters, which fills sun_path on Linux and leaves no room for
  // the terminating null.
  EXPECT_EQ(QVD_BAD_ARG, QvdConnect(("/" + std::string(107, 'p')).c_str(), 1, session));
  // A well-formed address with nobody listening is a connection error, not an argument error.
  EXPECT_EQ(QVD_CONNECT, QvdConnect(dir_.file("nobody.sock").c_str(), 1, session));
  ASSERT_EQ(QVD_OK, QvdConnect(daemon.address().c_str(), 5, session));
  QvdResult record;
  // Commands are lines, so a line break inside the path would end the SCAN early and the rest,
  // here QUIT, would be read as a command of its own.
  EXPECT_EQ(QVD_BAD_ARG, QvdScanFile(session, "/tmp/a\r\nQUIT", &record, 0, nullptr));
  EXPECT_EQ(QVD_BAD_ARG, QvdScanFile(session, "/tmp/a\nb", &record, 0, nullptr));
  // 1 + 1024 = 1025 characters, one more than the longest path accepted below.
  EXPECT_EQ(QVD_BAD_ARG, QvdScanFile(session, ("/" + std::string(1024, 'a')).c_str(), &record, 0, nullptr));
  EXPECT_EQ(QVD_BAD_ARG, QvdScanFile(session, "/tmp/a", nullptr, 0, nullptr));
  // 1,024 characters are sent (the daemon finds no such file: clean here).
  EXPECT_EQ(QVD_OK, QvdScanFile(session, ("/" + std::string(1023, 'a')).c_str(), &record, 0, nullptr));
  // The ping shows that the refused calls left nothing behind on the connection: command and reply
  // are still in step.
  EXPECT_EQ(QVD_OK, QvdPing(session));
  EXPECT_EQ(QVD_OK, QvdSessionClose(session));
  QvdSessionDestroy(session);
}

TEST_F(NetworkScanTest, ChoiceOfDaemon) {
  FakeDaemon busy(dir_.file("busy.sock"), "401 too busy");
  FakeDaemon old(dir_.file("old.sock"), "201 0 3 1 14122026 7 oldscan");
  FakeDaemon good(dir_.file("good.sock"));

  qvd_session_s* session = QvdCreateSession(4096, 5, 5, 0);
  // The third number of the greeting is 3 here and 4 in the default greeting, which gives the
  // version error. The same session then takes another connect, so a failed one does not use it
  // up.
  EXPECT_EQ(QVD_VERSION, QvdConnect(old.address().c_str(), 5, session));
  EXPECT_EQ(QVD_BUSY, QvdConnect(busy.address().c_str(), 5, session));
  QvdSessionDestroy(session);

  EXPECT_THROW(MoxNetworkScan(MoxServers(), nullptr), MoxEngineError);
  // Until Init, no daemon is eligible.
  MoxNetworkScan scan({{busy.address(), 9}, {old.address(), 8}, {good.address(), 1}}, nullptr);
  MoxCheckResult result;
  try {
    // Having no eligible daemon raises an exception instead of filling in an error verdict, so the
    // caller can tell it apart from a scan that failed.
    scan.ScanFile(Object("a", "INFECT").c_str(), &result, 0, 0);
    FAIL() << "scanned without eligible daemons";
  } catch (const MoxEngineError& e) {
    EXPECT_EQ(MOX_ERR_BUSY, e.code);
    EXPECT_EQ("there are no free servers", e.text);
  }
  scan.Init();
  // The busy and the old daemon are tried by free places first, marked, and
  // the good one serves.
  scan.ScanFile(Object("a", "INFECT").c_str(), &result, 0, 0);
  EXPECT_EQ(MOX_RES_INFECTED, result.verdict);
  // The list keeps the order given to the constructor: busy, old, good.
  auto server = scan.servers().begin();
  EXPECT_TRUE(server->busy);
  EXPECT_TRUE((++server)->failed);
  // The increment on the left of || is complete before the right side is evaluated, so both tests
  // look at the third server.
  EXPECT_FALSE((++server)->busy || server->failed);
  EXPECT_EQ(1, server->sessions);
  EXPECT_EQ(1, good.accepted());
}

TEST_F(NetworkScanTest, AsynchronousRequestsAndCancel) {
  FakeDaemon daemon(dir_.file("daemon.sock"));
  MoxNetworkScan scan(One(daemon.address()), nullptr);
  scan.Init();
  // Results could not be handed to anyone yet, so polling before a callback is set is an error.
  EXPECT_THROW(scan.CheckCallbacks(), MoxEngineError);
  scan.SetScanCallback(&Collect);

  scan.ScanFile(Object("clean", "plain").c_str(), 1, 0x1FC2);
  scan.ScanFile(Object("bad", "INFECT").c_str(), 2, 0x1FC2);
  scan.ScanFile(Object("broken", "FAIL525").c_str(), 3, 0x1FC2);
  scan.ScanFile(Object("stall", "STALL").c_str(), 4, 0x1FC2);
  // Each pending request holds a connection of its own, so four requests make four.
  EXPECT_EQ(4u, scan.pooled());
  fd_set read, write;
  FD_ZERO(&read);
  FD_ZERO(&write);
  int max_fd = -1;
  scan.ExportFdSet(&max_fd, &read, &write);
  EXPECT_GE(max_fd, 0);

  // The stalled request is cancelled while the others complete.
  EXPECT_TRUE(scan.CancelScan(4));
  // The first cancel removed the request, so the id is no longer known. Its callback ran inside
  // CancelScan, which is why one delivery is present before any polling.
  EXPECT_FALSE(scan.CancelScan(4));
  ASSERT_EQ(1u, delivered.size());
  EXPECT_EQ(4, delivered[0].id);
  EXPECT_EQ(1, delivered[0].cancelled);
  Drain(scan);
  ASSERT_EQ(4u, delivered.size());
  std::map<long, MoxScanRes> verdicts;
  // Entry 0 is the cancelled request. The others may finish in any order, so their verdicts are
  // looked up by id.
  for (size_t i = 1; i < delivered.size(); ++i) {
    EXPECT_EQ(0, delivered[i].cancelled);
    verdicts[delivered[i].id] = delivered[i].result.verdict;
  }
  EXPECT_EQ(MOX_RES_OK, verdicts[1]);
  EXPECT_EQ(MOX_RES_INFECTED, verdicts[2]);
  EXPECT_EQ(MOX_RES_ERROR, verdicts[3]);
  // The cancelled and the failed connection are gone; the rest is pooled
  // and serves the next request without a new connection.
  EXPECT_EQ(2u, scan.pooled());
  const int accepted = daemon.accepted();
  scan.ScanFile(Object("again", "INFECT").c_str(), 5, 0);
  Drain(scan);
  EXPECT_EQ(MOX_RES_INFECTED, delivered.back().result.verdict);
  EXPECT_EQ(accepted, daemon.accepted());
  EXPECT_EQ(0, scan.CheckCallbacks());
}

TEST(NetworkScanConvert, VerdictTableAndFlags) {
  const MoxScanRes expected[] = {MOX_RES_OK,        MOX_RES_INFECTED,  MOX_RES_CURED,     MOX_RES_NOT_CURED,
                                 MOX_RES_WARNING,   MOX_RES_SUSPICION, MOX_RES_PROTECTED, MOX_RES_CORRUPTED,
                                 MOX_RES_DELETED,   MOX_RES_ERROR,     MOX_RES_NO_ACTION, MOX_RES_OK};
  // The index is the numeric verdict of the daemon-side record, so the order of the expected table
  // is part of the check.
  for (uint32_t v = 0; v < 12; ++v) {
    QvdResult record;
    record.verdict = v;
    MoxCheckResult result;
    MoxNetworkScan::Convert(record, QVD_OK, result);
    EXPECT_EQ(expected[v], result.verdict) << v;
  }
  QvdResult record;
  record.verdict = QVD_INFECTED;
  // Names in a record end with a newline. A lone one-character name is dropped, while "W.1\nW.2\n"
  // gives two names and no empty third.
  record.infected = "x\n";
  record.warning = "W.1\nW.2\n";
  MoxCheckResult result;
  MoxNetworkScan::Convert(record, QVD_OK, result);
  EXPECT_TRUE(result.infected_names.empty());
  EXPECT_EQ((std::vector<std::string>{"W.1", "W.2"}), result.warning_names);
  // The failed status wins over the infected verdict still in the record, and the warning names
  // left in result by the previous call are cleared.
  MoxNetworkScan::Convert(record, QVD_SCAN_ERROR, result);
  EXPECT_EQ(MOX_RES_ERROR, result.verdict);
  EXPECT_TRUE(result.warning_names.empty());
  // The input is 0x1F and the expected value 0x3FE016: 0x2, 0x4 and 0x10 are set in it, 0x1 and
  // 0x8 are not.
  EXPECT_EQ(0x3FE002u | 0x4u | 0x10u, MoxNetworkScan::QvdFlags(0x1 | 0x2 | 0x4 | 0x8 | 0x10));
}

}  // namespace

namespace {

struct ClientDelivery {
  std::string name;
  int id;
  MoxScanRes verdict;
  bool error;
};
std::vector<ClientDelivery> client_deliveries;
void ClientCallback(const char* name, int id, MoxCheckResult& result, bool error) {
  client_deliveries.push_back({name, id, result.verdict, error});
}

// The engine client over remote daemons only: shared pending ids, the
// client's callback, and the policies its server-list constructors take.
TEST_F(NetworkScanTest, EngineClientScansThroughDaemons) {
  // The fixture's SetUp clears only delivered, so this list has to be emptied here.
  client_deliveries.clear();
  FakeDaemon daemon(dir_.file("daemon.sock"));
  MoxServers servers = One(daemon.address());
  // combined selects the constructor that takes a bases path as well as servers. The expected code
  // separates policies that are not supported from those that do not fit the constructor.
  const struct {
    int policy;
    bool combined;
    int32_t code;
  } refused[] = {{2, false, MOX_ERR_NOT_SUPPORTED}, {0, false, MOX_ERR_POLICY}, {3, false, MOX_ERR_POLICY},
                 {4, true, MOX_ERR_NOT_SUPPORTED},  {1, true, MOX_ERR_POLICY}, {0, true, MOX_ERR_POLICY}};
  for (const auto& c : refused) {
    try {
      if (c.combined)
        MoxEngine_Manager(static_cast<ManagerPolicy>(c.policy), 0, "/nowhere", servers, nullptr);
      else
        MoxEngine_Manager(static_cast<ManagerPolicy>(c.policy), servers, nullptr);
      ADD_FAILURE() << "policy " << c.policy << " was taken";
    } catch (const MoxEngineError& e) {
      EXPECT_EQ(c.code, e.code) << c.policy;
    }
  }

  // This succeeds only because the refused constructors above left no instance registered.
  MoxEngine_Manager client(MOX_POLICY_NETWORK, servers, nullptr);
  EXPECT_THROW(MoxEngine_Network(servers, nullptr), MoxEngineError);
  EXPECT_THROW(client.GetBasesInfo(), MoxEngineError);
  client.SetScanCallback(&ClientCallback);
  const std::string bad = Object("bad", "INFECT");
  client.ScanFile(bad.c_str(), 7, 0x1FC2);
  // Same path and id as the line before: the two calls share one request to the daemon, yet each
  // is owed its own callback.
  client.ScanFile(bad.c_str(), 7, 0x1FC2);
  client.ScanFile(Object("broken", "FAIL532").c_str(), 8, 0x1FC2);
  client.ScanFile(Object("stall", "STALL").c_str(), 9, 0x1FC2);
  // A cancel reaches the daemons; the client answers for the local server.
  EXPECT_FALSE(client.CancelScan(9));
  // Three deliveries are due, two for id 7 and one for id 8. The turn limit keeps a lost delivery
  // from hanging the test.
  for (int turn = 0; turn < 500 && client_deliveries.size() < 3; ++turn) {
    PollList list;
    client.ExportPoll(&list);
    poll(list.fds.data(), list.fds.size(), 100);
    client.CheckCallbacks(nullptr, 0);
  }
  ASSERT_EQ(3u, client_deliveries.size());
  std::map<int, int> per_id;
  for (const auto& d : client_deliveries) {
    ++per_id[d.id];
    // The failed scan of id 8 also arrives with error unset; its failure shows only in the
    // verdict.
    EXPECT_FALSE(d.error);
    EXPECT_EQ(d.id == 7 ? MOX_RES_INFECTED : MOX_RES_ERROR, d.verdict) << d.id;
  }
  EXPECT_EQ(2, per_id[7]);
  EXPECT_EQ(1, per_id[8]);
  // The map's operator[] creates a missing entry as 0, so this proves that the cancelled id was
  // not delivered.
  EXPECT_EQ(0, per_id[9]);
  size_t scans = 0;
  // Each comparison adds 0 or 1, so only SCAN lines count and other commands are ignored.
  for (const std::string& command : daemon.commands()) scans += command.compare(0, 5, "SCAN ") == 0;
  // One request for id 7; the cancelled one was dropped before it left.
  EXPECT_EQ(2u, scans);
  EXPECT_EQ(0, client.CheckCallbacks(nullptr, 0));
}

}  // namespace
