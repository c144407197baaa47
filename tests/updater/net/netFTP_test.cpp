/*
 * Runs whole FTP downloads through NetCore and netFTP, first against a server started as a child
 * process, then against a scripted peer on a thread that stalls, floods or breaks off on purpose.
 * Fetch makes the calls in the order they need: URL, identity, file, transfer. The tests then
 * compare its result code with the recorded log, the commands the other side saw and the file on
 * disk. A session outlives a successful Fetch, so checks that count logins or QUITs depend on
 * which calls share a core.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TestSupport.h"
#include "tests/updater/helper/RecordingLog.h"
#include "tests/updater/net/NetTestSupport.h"
#include "updater/net/NetCore.h"
#include "updater/net/NetError.h"
#include "updater/net/StdSocket.h"
#include "updater/net/netFTP.h"

using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// Moves on by one character after each hit, so overlapping matches count too: "aa" is found twice
// in "aaa".
size_t Count(const std::string& text, const std::string& piece) {
  size_t count = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++count;
  return count;
}

// Lines of our log that hold `piece`.
size_t CountLines(const RecordingLog& log, const std::string& piece) { return Count(log.All(), piece); }

// The caller's sequence for one file of an FTP source.
int Fetch(NetCore& core, const std::string& url, const std::string& name, uint64_t size = 0,
          bool active = false) {
  int r = core.SetUrl(url.c_str(), active);
  if (r != 0) return r;
  // Without a password the identity serves as one, sent as "tidewell-test@"; the tests below look
  // for that text.
  core.SetIdentity("tidewell-test");
  // Size 0 means the size is unknown; the core's size limit then bounds the download.
  NetFileSpec spec(name, size);
  r = core.SetFileInfo(spec);
  if (r != 0) return r;
  return core.GetFile(spec);
}

// The Debian FTP server, run by the test with its own folder and port and
// stopped by its pid.
class FtpServer {
 public:
  FtpServer()
      : root_(dir_.path() + "/root"), portFile_(dir_.file("port")), logFile_(dir_.file("server.log")) {
    // Makes only the folders. The server starts separately, so that a test can put files in place
    // first.
    testsupport::RunCommand("mkdir -p '" + root_ + "/pub'");
  }
  ~FtpServer() { Stop(); }

  // Forks the server and waits for its port file, up to 3000 polls of 10 ms, about 30 seconds. It
  // returns void because gtest's ASSERT macros leave the function with a plain return; a caller
  // has to check for the fatal failure itself, as SetUp does.
  void Start() {
    const std::string script = testsupport::SourceDir() + "/tests/updater/net/ftp_server.py";
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      execl("/usr/bin/python3", "python3", script.c_str(), root_.c_str(), portFile_.c_str(), logFile_.c_str(),
            static_cast<char*>(nullptr));
      // Reached only if execl fails. _exit skips the exit handlers copied from the parent, which
      // must not run a second time in the child.
      _exit(127);
    }
    for (int i = 0; i < 3000 && !FileExists(portFile_); ++i) {
      int status = 0;
      // With WNOHANG, waitpid gives 0 while the child runs and its pid once it has ended, so a
      // server that dies early fails the test at once, with its log, rather than after the full
      // wait.
      ASSERT_EQ(0, waitpid(pid_, &status, WNOHANG)) << "the FTP server ended: " << ReadFile(logFile_);
      usleep(10000);
    }
    ASSERT_TRUE(FileExists(portFile_)) << "the FTP server did not start";
    port_ = std::stoi(ReadFile(portFile_));
  }
  void Stop() {
    // kill with 0 or -1 would signal the whole process group or every process within reach, so it
    // must never see an unset pid. This also makes a second Stop, such as the destructor's, do
    // nothing.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    // Waits until the server is really gone and leaves no zombie behind.
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  // Another host name for the same server gives a different URL text, which is enough to end a
  // session.
  std::string Url(const std::string& host = "127.0.0.1") const {
    return "ftp://" + host + ":" + std::to_string(port_) + "/pub";
  }
  // Read anew on each call, so it shows what the server has written up to that moment.
  std::string Log() const { return ReadFile(logFile_); }
  const std::string& Root() const { return root_; }

 private:
  // Must stay ahead of the three paths below, which the constructor derives from it.
  TempDir dir_;
  std::string root_;
  std::string portFile_;
  std::string logFile_;
  pid_t pid_ = -1;
  int port_ = 0;
};

class FtpServerTest : public ::testing::Test {
 protected:
  FtpServerTest() : data(Pattern(300000)) {}

  void SetUp() override {
    WriteFile(server.Root() + "/pub/data.bin", data);
    // Without this wrapper a fatal failure inside Start would end only Start, and the test would
    // run on without a server.
    ASSERT_NO_FATAL_FAILURE(server.Start());
  }

  // Replaces the fixture's core, while callbacks and log carry over with their counts and lines.
  // The old core is destroyed here, so references from an earlier call must not be used
  // afterwards.
  NetCore* NewCore() {
    core.reset(new NetCore(&callbacks, nullptr, &log));
    core->SetTimeout(10);
    core->SetDownloadFolder((target.path() + "/").c_str());
    return core.get();
  }

  const std::string data;
  FtpServer server;
  TempDir target;
  CountingCallbacks callbacks;
  RecordingLog log;
  // Declared last and so destroyed first: its destructor ends the session, which still needs the
  // server, the callbacks and the log.
  std::unique_ptr<NetCore> core;
};

TEST_F(FtpServerTest, WholeAndContinuedDownloadsEqualTheSource) {
  struct Case {
    const char* name;
    const char* user;
    const char* password;
    bool active;
    size_t present;  // bytes of the local file before the download
    uint64_t size;   // expected size given by the caller
  } cases[] = {
      {"anonymous passive", "", "", false, 0, 0},
      {"user active", "tester", "secret", true, 0, 300000},
      {"anonymous passive continued", "", "", false, 1000, 0},
      {"user active continued", "tester", "secret", true, 150000, 300000},
      {"user passive complete", "tester", "secret", false, 300000, 300000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A file left by the previous case would be taken as the start of this one and continued.
    unlink(target.file("data.bin").c_str());
    if (c.present) WriteFile(target.file("data.bin"), data.substr(0, c.present));
    NetCore& net = *NewCore();
    net.SetCredentials(c.user, c.password);
    callbacks.progressBytes = 0;
    EXPECT_EQ(0, Fetch(net, server.Url(), "data.bin", c.size, c.active)) << log.All();
    EXPECT_TRUE(ReadFile(target.file("data.bin")) == data);
    // Progress counts the bytes transferred, not the size of the file: 300000 - 150000 = 150000
    // for the half-present file and 0 for the complete one.
    EXPECT_EQ(300000u - c.present, callbacks.progressBytes);
    EXPECT_EQ(c.active ? kProtocolActiveFtp : kProtocolPassiveFtp, net.m_server.protocol);
    // The server names 127.0.0.2 in its passive replies; only the control
    // connection's peer serves the data.
    EXPECT_EQ(!c.active, log.Has("Server announced data address '127.0.0.2'"));
    // Even the complete file is asked for, with REST 300000, and the server then has nothing left
    // to send.
    if (c.present) {
      EXPECT_NE(std::string::npos, server.Log().find("REST " + std::to_string(c.present)));
    }
    // The greeting is a multi-line reply and is read whole.
    EXPECT_TRUE(log.Has("FTP response from server received: '220 '"));
    EXPECT_TRUE(log.Has("Sending FTP command 'PASS ****'"));
    EXPECT_TRUE(log.Has("Sending FTP command 'TYPE I'"));
    EXPECT_TRUE(log.Has("Sending FTP command 'USER " + std::string(*c.user ? c.user : "anonymous") + "'"));
    // Neither a given password nor the anonymous one made from the identity may show up in the
    // log.
    EXPECT_FALSE(log.Has("secret"));
    EXPECT_FALSE(log.Has("tidewell-test@"));
    EXPECT_NE(nullptr, net.m_server.control);  // the session stays for the next file
    // Has looks through everything recorded, so lines of a passive case would spoil the checks of
    // an active one.
    log.lines.clear();
  }
}

TEST_F(FtpServerTest, MissingFileKeepsTheSessionAndAChangedUrlEndsIt) {
  NetCore& net = *NewCore();
  EXPECT_EQ(13, Fetch(net, server.Url(), "missing.bin"));
  EXPECT_TRUE(log.Has("NetError: file not found on server"));
  EXPECT_EQ(0, Fetch(net, server.Url(), "data.bin"));
  EXPECT_TRUE(ReadFile(target.file("data.bin")) == data);
  // One login for two fetches: result 13 leaves the control connection usable for the next file.
  EXPECT_EQ(1u, Count(server.Log(), "<- USER"));
  EXPECT_EQ(1u, CountLines(log, "Connecting to ftp"));

  // Another text for the same server: the first session ends with QUIT and
  // the next file logs in again with the credentials set before the change.
  net.SetCredentials("tester", "secret");
  // Without the old file, equal content proves a full download over the new session.
  unlink(target.file("data.bin").c_str());
  EXPECT_EQ(0, Fetch(net, server.Url("localhost"), "data.bin", 300000));
  EXPECT_EQ(1u, Count(server.Log(), "<- QUIT"));
  EXPECT_EQ(1u, Count(server.Log(), "<- USER tester"));
  EXPECT_TRUE(ReadFile(target.file("data.bin")) == data);

  core.reset();  // the destructor ends the session
  // One QUIT came from the changed URL, the other from this reset.
  EXPECT_EQ(2u, Count(server.Log(), "<- QUIT"));
}

TEST_F(FtpServerTest, RefusedLoginGives10AndClosesTheSession) {
  NetCore& net = *NewCore();
  net.SetCredentials("tester", "wrong");
  EXPECT_EQ(10, Fetch(net, server.Url(), "data.bin"));
  EXPECT_TRUE(log.Has("NetError: server authorization error"));
  // Unlike a missing file, a refused login drops the control connection, and no output file has
  // been created by then.
  EXPECT_EQ(nullptr, net.m_server.control);
  EXPECT_FALSE(FileExists(target.file("data.bin")));
}

TEST_F(FtpServerTest, CancelAnswerStopsWith14) {
  NetCore& net = *NewCore();
  // The very first question counts as 1 > 0 and gets the cancel answer.
  callbacks.cancelAfter = 0;
  EXPECT_EQ(14, Fetch(net, server.Url(), "data.bin"));
  EXPECT_EQ(0u, Count(server.Log(), "<- USER"));  // asked before the session opens

  // Cancelled during the transfer, after the first block arrived.
  log.lines.clear();
  callbacks.cancelAfter = -1;
  // The first progress report arms the cancel, so the next question ends the transfer and a second
  // report never comes.
  callbacks.cancelAfterReports = 1;
  NetCore& again = *NewCore();
  EXPECT_EQ(14, Fetch(again, server.Url(), "data.bin"));
  EXPECT_TRUE(log.Has("NetError: canceled by external request"));
  EXPECT_EQ(1, callbacks.progressReports);
  EXPECT_EQ(nullptr, again.m_server.control);
  core.reset();  // closes the output file the cancel left open
  const std::string partial = ReadFile(target.file("data.bin"));
  EXPECT_TRUE(partial.size() < data.size());
  // What was written is an exact beginning of the source, which is what continuing a download
  // relies on.
  EXPECT_TRUE(partial == data.substr(0, partial.size()));
}

TEST_F(FtpServerTest, ServerSendingMoreThanTheLimitFailsWith12) {
  struct Case {
    const char* name;
    uint64_t size;
    uint64_t limit;
  } cases[] = {
      {"expected size", 1000, kDefaultSizeLimit},
      {"cap of files without a size", 0, 5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NetCore& net = *NewCore();
    net.SetSizeLimit(c.limit);
    EXPECT_EQ(12, Fetch(net, server.Url(), "data.bin", c.size));
    EXPECT_TRUE(log.Has("server sends more than the"));
    // What reaches the disk stays within the bound that applies: the expected 1000 bytes where a
    // size is given, otherwise the limit of 5000.
    EXPECT_LE(ReadFile(target.file("data.bin")).size(), c.size ? c.size : c.limit);
    EXPECT_EQ(nullptr, net.m_server.control);
  }
}

// FTP commands end at a line break, so the first path, sent as it stands, would reach the server
// as a RETR followed by a DELE of its own. The file still being there at the end shows that no
// such command got through.
TEST_F(FtpServerTest, LineBreakOrNulInLoginOrPathIsRefusedBeforeSending) {
  struct Case {
    const char* name;
    std::string user;
    std::string password;
    std::string file;
  } cases[] = {
      {"path", "", "", "data.bin\r\nDELE data.bin"},
      {"user", "tester\nx", "secret", "data.bin"},
      {"password", "tester", "sec\rret", "data.bin"},
      {"NUL", "tester", std::string("sec\0ret", 7), "data.bin"},
  };
  // The NUL case gives its length, 7, because a std::string built from the bare literal would stop
  // after "sec".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NetCore& net = *NewCore();
    net.SetCredentials(c.user, c.password);
    EXPECT_EQ(12, Fetch(net, server.Url(), c.file));
    EXPECT_TRUE(log.Has("holds CR, LF or NUL"));
    EXPECT_FALSE(log.Has("Connecting to ftp"));
  }
  EXPECT_EQ(0u, Count(server.Log(), "<- USER"));
  EXPECT_TRUE(FileExists(server.Root() + "/pub/data.bin"));
}

// A peer that does what a sound FTP server never does. It runs on a thread
// of the test; blocking calls end when the client closes or the destructor
// shuts the sockets down.
class ScriptedPeer {
 public:
  enum Mode {
    kSilent,             // accepts and never answers
    kEndlessLine,        // a greeting line without end
    kNulStream,          // NUL bytes instead of a greeting
    kAbortAfterData,     // sends the file, then answers 426
    kForeignThenServer,  // active mode: a connection from another address first
    kPassiveStalls,      // the passive port never completes a connection
  };

  ScriptedPeer(Mode mode, const std::string& payload) : mode_(mode), payload_(payload) {
    // Listening starts before the thread does, so the port is known as soon as the constructor
    // returns, and an early client waits in the queue until Run accepts it.
    listener_ = Listen(&port_);
    thread_ = std::thread([this] { Run(); });
  }
  // Sets the flag first, then uses shutdown to wake a thread blocked in accept or recv. shutdown
  // leaves the descriptor numbers taken, so the thread cannot hit a reused one; the listener is
  // closed only after the join.
  ~ScriptedPeer() {
    stopping_ = true;
    for (int fd : {listener_, control_.load(), data_.load()}) {
      if (fd >= 0) shutdown(fd, SHUT_RDWR);
    }
    thread_.join();
    if (listener_ >= 0) close(listener_);
    // Filled by the thread, but read only after the join, so it needs no lock.
    for (int fd : stalled_) close(fd);
  }
  std::string Url() const { return "ftp://127.0.0.1:" + std::to_string(port_) + "/pub"; }
  std::vector<std::string> commands;  // read after the client is done

 private:
  // Binds to port 0, which lets the kernel pick a free port, and reads the choice back with
  // getsockname.
  static int Listen(uint16_t* port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    listen(fd, 4);
    socklen_t length = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    *port = ntohs(address.sin_port);
    return fd;
  }
  static int ConnectFrom(const char* from, uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local));
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    peer.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof(peer)) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }
  // The client may have hung up already; without MSG_NOSIGNAL the send would raise SIGPIPE and end
  // the whole test program.
  void Say(const std::string& text) { send(control_, text.data(), text.size(), MSG_NOSIGNAL); }
  // Reads up to the LF and drops every CR. False means that the connection ended or failed first,
  // and the piece read so far is not a command.
  bool ReadLine(std::string& line) {
    line.clear();
    char c;
    while (recv(control_, &c, 1, 0) == 1) {
      if (c == '\n') return true;
      if (c != '\r') line += c;
    }
    return false;
  }
  // Throws away whatever arrives until recv reports the end of the connection or an error.
  void WaitForClose(int fd) {
    char c;
    while (recv(fd, &c, 1, 0) > 0) {
    }
  }
  // Closing is part of the message: in FTP's stream mode the end of the connection marks the end
  // of the file.
  void SendData(int fd) {
    send(fd, payload_.data(), payload_.size(), MSG_NOSIGNAL);
    close(fd);
  }

  // Serves a single control connection. The first three modes send at most a broken greeting and
  // then wait for the client to leave; the others answer commands until QUIT, a closed connection
  // or the destructor's flag.
  void Run() {
    control_ = accept(listener_, nullptr, nullptr);
    if (control_ < 0) return;
    // 5000 bytes without a line end go past the client's limit of 4096 for one reply line.
    if (mode_ == kEndlessLine) Say("220 " + std::string(5000, 'x'));
    if (mode_ == kNulStream) Say(std::string(5000, '\0'));
    if (mode_ == kSilent || mode_ == kEndlessLine || mode_ == kNulStream) {
      // The peer keeps the connection open, so the client has to give up by itself, on its
      // time-out or its line limit.
      WaitForClose(control_);
      // The member is -1 before the number is freed, so the destructor cannot shut down a
      // descriptor that has since been reused.
      close(control_.exchange(-1));
      return;
    }
    Say("220 ready\r\n");
    uint16_t activePort = 0;
    int passive = -1;
    std::string line;
    while (!stopping_ && ReadLine(line)) {
      commands.push_back(line);
      const std::string verb = line.substr(0, 4);
      if (verb == "USER") {
        Say("331 password please\r\n");
      } else if (verb == "PASS") {
        // "230-" marks a line with more to follow and "230 " the last one. A client that stopped
        // at the first line would take the rest for answers to its next commands.
        Say("230-welcome\r\n230-to the scripted peer\r\n230 logged in\r\n");
      } else if (verb == "PASV" && mode_ == kPassiveStalls) {
        // A listener whose queue is full drops further connection attempts.
        uint16_t port = 0;
        // The second listen cuts the queue to its minimum and the filler connection occupies it.
        // The client's attempt then goes unanswered instead of being refused, so it runs into its
        // time-out. Both descriptors stay open until the destructor, and `passive` stays -1, so a
        // later RETR takes the active path.
        int stall = Listen(&port);
        listen(stall, 0);
        int filler = ConnectFrom("127.0.0.1", port);
        stalled_.push_back(stall);
        stalled_.push_back(filler);
        // The port travels as two decimal bytes: 50000 becomes 195,80, since 195 * 256 + 80 =
        // 50000.
        Say("227 Entering Passive Mode (127,0,0,1," + std::to_string(port >> 8) + "," +
            std::to_string(port & 0xFF) + ")\r\n");
      } else if (verb == "PASV") {
        uint16_t port = 0;
        passive = Listen(&port);
        // Names another host: the client must use the control connection's.
        Say("227 Entering Passive Mode (10,1,2,3," + std::to_string(port >> 8) + "," +
            std::to_string(port & 0xFF) + ")\r\n");
      } else if (verb == "PORT") {
        unsigned a, b, c, d, p1, p2;
        // Skips the five characters of "PORT "; the last two numbers are the high and the low byte
        // of the port.
        sscanf(line.c_str() + 5, "%u,%u,%u,%u,%u,%u", &a, &b, &c, &d, &p1, &p2);
        activePort = static_cast<uint16_t>(p1 * 256 + p2);
        Say("200 ok\r\n");
      } else if (verb == "RETR") {
        Say("150 sending\r\n");
        // A listener from PASV serves one transfer and is then reset, so a following PORT is not
        // mistaken for passive mode.
        if (passive >= 0) {
          data_ = accept(passive, nullptr, nullptr);
          close(passive);
          passive = -1;
        } else {
          int foreign = mode_ == kForeignThenServer ? ConnectFrom("127.0.0.2", activePort) : -1;
          if (foreign >= 0) {
            // These bytes would show up in the downloaded file if the client took this connection
            // for the server's.
            send(foreign, "WRONG", 5, MSG_NOSIGNAL);
            WaitForClose(foreign);  // the client drops it
            close(foreign);
          }
          // Connects only after the client has dropped the foreign connection, so the client must
          // go on accepting after a refusal.
          data_ = ConnectFrom("127.0.0.1", activePort);
        }
        // The data connection is closed before the final reply goes out, so the client has the
        // whole payload even when 426 follows.
        if (data_ >= 0) SendData(data_.exchange(-1));
        Say(mode_ == kAbortAfterData ? "426 transfer aborted\r\n" : "226 done\r\n");
      } else if (verb == "QUIT") {
        Say("221 bye\r\n");
        break;
      } else {
        // TYPE ends up here, as does any other command without a branch above.
        Say("200 ok\r\n");
      }
    }
    // Still open if PASV was not followed by RETR.
    if (passive >= 0) close(passive);
    close(control_.exchange(-1));
  }

  Mode mode_;
  std::string payload_;
  int listener_ = -1;
  uint16_t port_ = 0;
  // Atomic because the destructor reads the two descriptors on the test's thread while Run changes
  // them.
  std::atomic<int> control_{-1};
  std::atomic<int> data_{-1};
  std::atomic<bool> stopping_{false};
  std::vector<int> stalled_;
  std::thread thread_;
};

class ScriptedPeerTest : public ::testing::Test {
 protected:
  ScriptedPeerTest() : core(&callbacks, nullptr, &log) {
    core.SetDownloadFolder((target.path() + "/").c_str());
  }

  TempDir target;
  CountingCallbacks callbacks;
  RecordingLog log;
  // Declared after the callbacks and the log, whose addresses it holds.
  NetCore core;
};

TEST_F(ScriptedPeerTest, SilentPeerGives8AfterTheConfiguredSteps) {
  ScriptedPeer peer(ScriptedPeer::kSilent, "");
  core.SetTimeout(2);
  EXPECT_EQ(8, Fetch(core, peer.Url(), "data.bin"));
  EXPECT_TRUE(log.Has("WaitForTime(): timed out, waited 2 seconds"));
  EXPECT_TRUE(log.Has("Failed to open FTP session, FTP response check failed"));
  // At least three: one question before the session opens and one before each of the two
  // one-second steps.
  EXPECT_GE(callbacks.asked, 3);
  EXPECT_EQ(nullptr, core.m_server.control);
}

TEST_F(ScriptedPeerTest, ReplyLineWithoutEndGives11) {
  for (ScriptedPeer::Mode mode : {ScriptedPeer::kEndlessLine, ScriptedPeer::kNulStream}) {
    SCOPED_TRACE(mode);
    ScriptedPeer peer(mode, "");
    core.SetTimeout(5);
    // Both modes share one core and one log, so the second must not find the first one's message.
    log.lines.clear();
    // 11 and not 8 shows that the line limit ended the read, not the time-out.
    EXPECT_EQ(11, Fetch(core, peer.Url(), "data.bin"));
    EXPECT_TRUE(log.Has("FTP response line longer than 4096 bytes"));
  }
}

TEST_F(ScriptedPeerTest, Reply426AfterTheDataGives11) {
  const std::string payload = Pattern(5000);
  ScriptedPeer peer(ScriptedPeer::kAbortAfterData, payload);
  core.SetTimeout(5);
  // The final reply decides the result: a complete file still counts as failed after 426, and the
  // session is dropped.
  EXPECT_EQ(11, Fetch(core, peer.Url(), "data.bin"));
  EXPECT_TRUE(log.Has("FTP data connection closed by remote peer with error"));
  EXPECT_TRUE(log.Has("Server announced data address '10.1.2.3', using the control connection's peer"));
  EXPECT_TRUE(ReadFile(target.file("data.bin")) == payload);  // the data reached the file
  EXPECT_EQ(nullptr, core.m_server.control);
  EXPECT_TRUE(log.Has("FTP response from server received: '230 logged in'"));
}

TEST_F(ScriptedPeerTest, ActiveModeAcceptsOnlyTheServersAddress) {
  const std::string payload = Pattern(3000);
  {
    ScriptedPeer peer(ScriptedPeer::kForeignThenServer, payload);
    core.SetTimeout(5);
    EXPECT_EQ(0, Fetch(core, peer.Url(), "data.bin", 0, true)) << log.All();
    EXPECT_TRUE(log.Has("Refused data connection from 127.0.0.2"));
    EXPECT_TRUE(ReadFile(target.file("data.bin")) == payload);
    // `commands` has no lock, so the session is ended before the list is read.
    core.CheckAndCloseProtocolSession();
    // Fatal on purpose, since the indexes below need five entries.
    ASSERT_GE(peer.commands.size(), 5u);
    EXPECT_EQ("USER anonymous", peer.commands[0]);
    EXPECT_EQ("PASS tidewell-test@", peer.commands[1]);
    EXPECT_EQ("TYPE I", peer.commands[2]);
    // Compares only the beginning, because the two port bytes change from run to run.
    EXPECT_EQ(0u, peer.commands[3].find("PORT 127,0,0,1,"));
    EXPECT_EQ("RETR pub/data.bin", peer.commands[4]);
  }
}

TEST_F(ScriptedPeerTest, PassiveTimeOutSwitchesTheSourceToActiveMode) {
  const std::string payload = Pattern(2000);
  ScriptedPeer peer(ScriptedPeer::kPassiveStalls, payload);
  // The stalled connection has to time out before the switch, so the shortest step keeps the test
  // quick.
  core.SetTimeout(1);
  EXPECT_EQ(0, Fetch(core, peer.Url(), "a.bin")) << log.All();
  EXPECT_TRUE(log.Has("FTP passive mode failed (are we behind firewall?), switching to active mode"));
  EXPECT_EQ(kProtocolActiveFtp, core.m_server.protocol);
  // The next file of the source goes straight to active mode.
  ASSERT_EQ(0, core.SetFileInfo(NetFileSpec("b.bin")));
  EXPECT_EQ(0, core.GetFile(NetFileSpec("b.bin")));
  EXPECT_TRUE(ReadFile(target.file("a.bin")) == payload);
  EXPECT_TRUE(ReadFile(target.file("b.bin")) == payload);
  core.CheckAndCloseProtocolSession();
  std::string verbs;
  for (const std::string& command : peer.commands) verbs += command.substr(0, 4) + " ";
  // One login and one PASV for two files: the second goes from the first RETR straight to PORT,
  // with no new TYPE.
  EXPECT_EQ("USER PASS TYPE PASV PORT RETR PORT RETR QUIT ", verbs);
}

// LoginPassword needs no connection. The sources are set on one core from weakest to strongest, so
// each step also shows that the new one overrides those before it.
TEST(FtpLoginTest, PasswordFallsBackToIdentityThenDefault) {
  NetCore core(nullptr, nullptr, nullptr);
  netFTP ftp(&core);
  EXPECT_EQ("ZolFetcher_Wisp@", ftp.LoginPassword());
  core.SetIdentity("agent");
  EXPECT_EQ("agent@", ftp.LoginPassword());
  core.SetCredentials("u", "pw");
  EXPECT_EQ("pw", ftp.LoginPassword());
}

}  // namespace
