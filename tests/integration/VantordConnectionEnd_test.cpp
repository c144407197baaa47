// How a connection to vantord ends, seen by simple clients over bases that
// find the standard anti-virus test file: one that sends its request and
// reads until the end, one that asks for the end itself ("Connection:
// close"), one that gets an error answer, and one that ends its side (a
// half-close) right after its requests.
//
// Where the client asked for the end or an error ends the connection, the
// end follows the answer's last byte at once (in order, never a reset): the
// client has nothing to wait for. A client that half-closes after whole
// requests gets every answer, whole and in order, and then the end. (Only
// where the server ends a connection on its own, a stop, does the end wait
// for the client's: see VantordGracefulStop_test.) One server serves every
// case, so they take seconds.
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/integration/IcapClientRuns.h"
#include "tests/integration/VantordHarness.h"
#include "tests/support/TestSupport.h"

namespace connectionend {
namespace {

using vantordtest::Has;
using vantordtest::Now;

// A RESPMOD of `body`, whose answer carries the body back (no "Allow:
// 204"), with extra ICAP header lines.
std::string Respmod(const std::string& body, const std::string& extra = "") {
  const std::string http = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n";
  char size[32];
  snprintf(size, sizeof size, "%zx", body.size());
  return "RESPMOD icap://127.0.0.1/av/respmod ICAP/1.0\r\nHost: 127.0.0.1\r\n" + extra +
         "Encapsulated: res-hdr=0, res-body=" + std::to_string(http.size()) + "\r\n\r\n" + http + size + "\r\n" +
         body + "\r\n0\r\n\r\n";
}

// Bytes of a clean body that tell where they lie in it.
std::string Clean(size_t size) {
  std::string body(size, ' ');
  for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return body;
}

// The answers in `text`, one after another: each its ICAP header block and,
// when it has one, its chunked body (decoded). False when one is cut short.
struct Answer {
  std::string head;
  std::string body;
};
bool SplitAnswers(const std::string& text, std::vector<Answer>* answers) {
  answers->clear();
  size_t at = 0;
  while (at < text.size()) {
    const size_t head_end = text.find("\r\n\r\n", at);
    if (head_end == std::string::npos) return false;
    Answer answer;
    answer.head = text.substr(at, head_end - at);
    at = head_end + 4;
    const size_t field = answer.head.find("Encapsulated:");
    const bool has_body = field != std::string::npos && !Has(answer.head, "null-body=") &&
                          Has(answer.head.substr(field), "body=");
    if (has_body) {
      const size_t offset = answer.head.find("body=", field);
      at += strtoul(answer.head.c_str() + offset + 5, nullptr, 10);
      for (;;) {
        const size_t line = text.find("\r\n", at);
        if (line == std::string::npos || at > text.size()) return false;
        const size_t size = strtoul(text.substr(at, line - at).c_str(), nullptr, 16);
        if (size == 0) {
          if (text.compare(line, 4, "\r\n\r\n") != 0) return false;
          at = line + 4;
          break;
        }
        if (text.size() < line + 2 + size + 2) return false;
        answer.body.append(text, line + 2, size);
        at = line + 2 + size + 2;
      }
    } else if (at > text.size()) {
      return false;
    }
    answers->push_back(answer);
  }
  return true;
}

// What a client read on one connection until its end.
struct Reading {
  std::string text;
  bool ended = false;       // the connection ended (in order or by a reset)
  bool reset = false;       // by a reset
  double last_byte = 0;     // steady clock when the last byte came
  double end = 0;           // steady clock when the end came
};

// A connection to the server's port from a fresh client socket with
// default buffers, or a receive buffer of `receive_buffer` bytes; -1 when
// it cannot be made.
int Connect(int port, int receive_buffer = 0) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd >= 0 && receive_buffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// Sends `request` on a fresh connection (then ends its side when
// `half_close`) and reads until the connection ends, for at most `seconds`.
Reading Exchange(int port, const std::string& request, bool half_close, double seconds) {
  Reading reading;
  const int fd = Connect(port);
  if (fd < 0) return reading;
  // The request goes out whole while the answer is read: a big body's
  // answer may begin before its last bytes leave.
  size_t sent = 0;
  bool shut = false;
  const double limit = Now() + seconds;
  while (Now() < limit) {
    if (sent == request.size() && half_close && !shut) {
      shutdown(fd, SHUT_WR);
      shut = true;
    }
    pollfd record = {fd, static_cast<short>(POLLIN | (sent < request.size() ? POLLOUT : 0)), 0};
    if (poll(&record, 1, 100) <= 0) continue;
    if ((record.revents & POLLOUT) && sent < request.size()) {
      const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) sent += static_cast<size_t>(n);
    }
    if (record.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buffer[65536];
      const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        reading.text.append(buffer, static_cast<size_t>(n));
        reading.last_byte = Now();
      } else if (n == 0 || errno != EAGAIN) {
        reading.ended = true;
        reading.reset = n < 0 && errno == ECONNRESET;
        reading.end = Now();
        break;
      }
    }
  }
  close(fd);
  return reading;
}

// One body request of the tables.
struct Body {
  const char* name;   // null: no body request
  size_t clean_size;  // 0: the test file
};
std::string Content(const Body& body) {
  return body.clean_size == 0 ? testsupport::EicarTestString() : Clean(body.clean_size);
}
// The answer that body deserves: a clean body back as it came, the test
// file blocked.
void ExpectDeserved(const Body& body, const Answer& answer) {
  EXPECT_EQ(0u, answer.head.find("ICAP/1.0 200 OK")) << answer.head;
  if (body.clean_size == 0) {
    EXPECT_TRUE(Has(answer.body, "infected: ") && Has(answer.body, "EICAR-Test-File")) << answer.body;
  } else {
    EXPECT_TRUE(answer.body == Content(body))
        << answer.body.size() << " bytes of " << body.clean_size << " came back, or other bytes";
  }
}

const char kClose[] = "Connection: close\r\n";

// The end follows the answer at once where the client asked for it or an
// error ends the connection.
struct PromptEnd {
  const char* name;
  std::string request;  // empty: a RESPMOD of `body` that asks for the end
  const char* status;   // the answer's status line
  Body body;
};

const PromptEnd kPromptEnds[] = {
    {"OPTIONS, Connection: close",
     std::string("OPTIONS icap://127.0.0.1/av/respmod ICAP/1.0\r\nHost: 127.0.0.1\r\n") + kClose + "\r\n",
     "ICAP/1.0 200 OK", Body{nullptr, 0}},
    {"RESPMOD 1 KiB, Connection: close", "", "ICAP/1.0 200 OK", Body{"1 KiB", 1024}},
    {"RESPMOD of the test file, Connection: close", "", "ICAP/1.0 200 OK", Body{"the test file", 0}},
    {"RESPMOD 1 MiB, Connection: close", "", "ICAP/1.0 200 OK", Body{"1 MiB", 1 << 20}},
    {"405, unknown service", "OPTIONS icap://127.0.0.1/nothing ICAP/1.0\r\nHost: 127.0.0.1\r\n\r\n",
     "ICAP/1.0 405", Body{nullptr, 0}},
    {"405, unknown method",
     "FETCH icap://127.0.0.1/av/respmod ICAP/1.0\r\nHost: 127.0.0.1\r\nEncapsulated: null-body=0\r\n\r\n",
     "ICAP/1.0 405", Body{nullptr, 0}},
    {"400, an ICAP response sent as a request", "ICAP/1.0 200 OK\r\nEncapsulated: null-body=0\r\n\r\n",
     "ICAP/1.0 400", Body{nullptr, 0}},
};

// A client that ends its side right after its requests gets every answer
// whole, in order, and then the end; again and again.
struct HalfClose {
  const char* name;
  std::vector<Body> bodies;  // pipelined in one go
};

const HalfClose kHalfCloses[] = {
    {"RESPMOD 1 KiB", {Body{"1 KiB", 1024}}},
    {"RESPMOD of the test file", {Body{"the test file", 0}}},
    {"RESPMOD 1 MiB", {Body{"1 MiB", 1 << 20}}},
    {"two pipelined RESPMODs", {Body{"1 KiB", 1024}, Body{"the test file", 0}}},
};

// One server, over bases that find the test file, serves both tables.
TEST(VantordConnectionEnd, TheEndFollowsWhatTheClientAskedAndEveryRequestSentWholeIsAnswered) {
  const std::string unavailable = vantordtest::EngineTestsUnavailable();
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  vantordtest::Vantord server;
  vantordtest::ServerOptions options;
  options.maxchildren = 2;
  options.idlechildren = 2;
  server.Configure(options);
  vantordtest::PrepareScanning(server);
  ASSERT_GT(server.Start(), 0) << server.StartError() << server.LogTail();
  ASSERT_FALSE(server.WaitChildren(options.idlechildren).empty()) << server.LogTail();

  double longest = 0;
  for (const PromptEnd& c : kPromptEnds) {
    SCOPED_TRACE(c.name);
    std::string request = c.request;
    if (request.empty()) request = Respmod(Content(c.body), kClose);
    const Reading reading = Exchange(server.port(), request, false, 20);
    EXPECT_TRUE(reading.ended) << "no end within 20 s; " << reading.text.size() << " bytes came";
    EXPECT_FALSE(reading.reset);
    std::vector<Answer> answers;
    EXPECT_TRUE(SplitAnswers(reading.text, &answers)) << "an answer cut short:\n" << reading.text.substr(0, 400);
    if (answers.size() != 1) {
      ADD_FAILURE() << answers.size() << " answers:\n" << reading.text.substr(0, 400);
      continue;
    }
    EXPECT_EQ(0u, answers[0].head.find(c.status)) << answers[0].head;
    EXPECT_TRUE(Has(answers[0].head, kClose)) << answers[0].head;
    if (c.body.name != nullptr) ExpectDeserved(c.body, answers[0]);
    if (!reading.ended) continue;
    const double held = reading.end - reading.last_byte;
    if (held > longest) longest = held;
    EXPECT_LT(held, 0.5) << "the end came " << held << " s after the answer";
  }
  RecordProperty("longest seconds from an answer's last byte to the end", std::to_string(longest));

  const int kRounds = 4;
  int answered = 0, rounds = 0;
  for (const HalfClose& c : kHalfCloses) {
    std::string request;
    for (const Body& body : c.bodies) request += Respmod(Content(body));
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(std::string(c.name) + ", then the half-close, round " + std::to_string(round + 1));
      const Reading reading = Exchange(server.port(), request, true, 20);
      EXPECT_TRUE(reading.ended) << "no end within 20 s";
      EXPECT_FALSE(reading.reset);
      std::vector<Answer> answers;
      EXPECT_TRUE(SplitAnswers(reading.text, &answers)) << "an answer cut short:\n" << reading.text.substr(0, 400);
      ++rounds;
      if (answers.size() != c.bodies.size()) {
        ADD_FAILURE() << answers.size() << " answers:\n" << reading.text.substr(0, 400);
        continue;
      }
      ++answered;
      for (size_t i = 0; i < answers.size(); ++i) ExpectDeserved(c.bodies[i], answers[i]);
    }
  }
  RecordProperty("half-closed connections answered in full", std::to_string(answered) + " of " +
                                                                  std::to_string(rounds));
  server.Signal(SIGTERM);
}

// Sends `request` on a fresh connection with a small receive buffer, reads
// a little of the answer and goes away: with a reset (`reset`) or a plain
// close, which resets too, the rest of the answer being unread. The
// number of answer bytes read.
size_t AbortMidAnswer(int port, const std::string& request, bool reset) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  const int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  size_t got = 0;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    size_t sent = 0;
    const double limit = Now() + 20;
    while (got < 4096 && Now() < limit) {
      pollfd record = {fd, static_cast<short>(POLLIN | (sent < request.size() ? POLLOUT : 0)), 0};
      if (poll(&record, 1, 100) <= 0) continue;
      if ((record.revents & POLLOUT) && sent < request.size()) {
        const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) sent += static_cast<size_t>(n);
      }
      if (record.revents & (POLLIN | POLLHUP | POLLERR)) {
        char buffer[4096];
        const ssize_t n = recv(fd, buffer, sizeof buffer - got, MSG_DONTWAIT);
        if (n > 0) got += static_cast<size_t>(n);
        else if (n == 0 || errno != EAGAIN) break;
      }
    }
    // The server has more of the answer on its way, and the small buffer
    // holds some of it unread.
    usleep(50 * 1000);
  }
  if (reset) {
    const linger hard = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  }
  close(fd);
  return got;
}

// What the children hold that a connection leaves behind: descriptors of
// files in the temporary folder (bodies) and of TCP sockets other than the
// listen socket; and the number of descriptors of each child, its local
// sockets apart (a child connects to the engine service at its first body
// and again when the service is renewed).
struct Held {
  std::vector<std::string> leftovers;
  std::vector<std::pair<pid_t, int> > counts;
  std::vector<std::string> all;  // "<pid>: <target>" of every descriptor
};
Held ChildrenHold(const vantordtest::Vantord& server) {
  // The inodes of the TCP sockets of the server's port, the listen socket
  // apart.
  std::vector<std::string> connections;
  char port[16];
  snprintf(port, sizeof port, ":%04X ", server.port());
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    if (!testsupport::FileExists(table)) continue;
    for (const std::string& line : testsupport::ReadLines(table)) {
      std::istringstream words(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      if (!(words >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
        continue;
      if ((local + " ").find(port) == std::string::npos || state == "0A") continue;
      connections.push_back("socket:[" + inode + "]");
    }
  }
  std::vector<std::string> local;
  for (const std::string& line : testsupport::ReadLines("/proc/net/unix")) {
    std::istringstream words(line);
    std::string slot, references, protocol, flags, type, state, inode;
    if (words >> slot >> references >> protocol >> flags >> type >> state >> inode)
      local.push_back("socket:[" + inode + "]");
  }
  Held held;
  const std::string temp = server.temp_folder() + "/";
  for (pid_t child : server.Children()) {
    const std::string folder = "/proc/" + std::to_string(child) + "/fd";
    DIR* dir = opendir(folder.c_str());
    if (!dir) continue;
    int count = 0;
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      char target[4096];
      const ssize_t n = readlink((folder + "/" + entry->d_name).c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      const std::string link(target, static_cast<size_t>(n));
      held.all.push_back(std::to_string(child) + ": " + link);
      if (std::find(local.begin(), local.end(), link) == local.end()) ++count;
      struct stat info;
      const bool body = link.compare(0, temp.size(), temp) == 0 && stat(link.c_str(), &info) == 0 &&
                        S_ISREG(info.st_mode);
      const bool connection = std::find(connections.begin(), connections.end(), link) != connections.end();
      if (body || connection) held.leftovers.push_back(std::to_string(child) + ": " + link);
    }
    closedir(dir);
    held.counts.push_back(std::make_pair(child, count));
  }
  return held;
}

// The regular files in the temporary folder and below.
std::vector<std::string> TempFiles(const std::string& folder) {
  std::vector<std::string> files;
  DIR* dir = opendir(folder.c_str());
  if (!dir) return files;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = folder + "/" + name;
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) continue;
    if (S_ISDIR(info.st_mode)) {
      for (const std::string& inner : TempFiles(path)) files.push_back(inner);
    } else if (S_ISREG(info.st_mode)) {
      files.push_back(path);
    }
  }
  closedir(dir);
  std::sort(files.begin(), files.end());
  return files;
}

std::string Join(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// An OPTIONS request on a fresh connection that asks for the end: true
// when it is answered within five seconds.
bool OptionsAnswered(int port) {
  const std::string options =
      std::string("OPTIONS icap://127.0.0.1/av/respmod ICAP/1.0\r\nHost: 127.0.0.1\r\n") + kClose + "\r\n";
  const Reading reading = Exchange(port, options, false, 5);
  return reading.text.compare(0, 15, "ICAP/1.0 200 OK") == 0 && reading.ended;
}

// Clients that go away in the middle of their answers: ten reset their
// connections, ten close them with answer bytes unread (a 1 MiB body
// coming back, a small receive buffer, 4 KiB read). Each such connection
// ends at once: ten seconds later at the most, the children hold no
// descriptor of a connection or of a body, each child has the descriptors
// it had before, the temporary folder holds the files it held, and an
// OPTIONS sent after each client was answered. With a request limit of 1,
// every child stops after its first request, holding such a connection:
// each stopping child ends and a child always accepts.
TEST(VantordConnectionEnd, AClientGoneInTheMiddleOfItsAnswerLeavesNothingHeld) {
  const bool scanning = vantordtest::EngineTestsUnavailable().empty();
  for (unsigned limit : {0u, 1u}) {
    SCOPED_TRACE("maxreqsperchild " + std::to_string(limit));
    // A body given the bases-error action is not counted as a request.
    if (limit != 0 && !scanning) continue;
    vantordtest::Vantord server;
    vantordtest::ServerOptions options;
    options.maxchildren = 2;
    options.idlechildren = 2;
    options.maxreqsperchild = limit;
    options.maxsenddelaytime = 1;
    // Without bases (where their module code cannot run) the bodies pass
    // unscanned.
    options.baseserroraction = scanning ? "deny" : "skip";
    server.Configure(options);
    if (scanning) vantordtest::PrepareScanning(server);
    ASSERT_GT(server.Start(), 0) << server.StartError() << server.LogTail();
    ASSERT_EQ(2u, server.WaitChildren(2).size()) << server.LogTail();
    // An answer larger than the sockets hold: the client goes while the
    // child still writes it.
    const std::string body = Clean(1024 * 1024);
    // Whole exchanges first: the children are as after their first bodies
    // (without a request limit, which would stop them).
    if (limit == 0) {
      for (int i = 0; i < 4; ++i) Exchange(server.port(), Respmod(body, kClose), false, 20);
      ASSERT_EQ(2u, server.WaitChildren(2).size()) << server.LogTail();
    }
    const Held before = ChildrenHold(server);
    const std::vector<std::string> files = TempFiles(server.temp_folder());
    EXPECT_TRUE(before.leftovers.empty()) << Join(before.leftovers);

    const double began = Now();
    int unanswered = 0, answers_begun = 0, probes = 0;
    // Clients that go, each followed by an OPTIONS.
    auto clients_go = [&](int count) {
      for (int i = 0; i < count; ++i) {
        if (AbortMidAnswer(server.port(), Respmod(body), i % 2 == 0) > 0) ++answers_begun;
        ++probes;
        if (!OptionsAnswered(server.port())) ++unanswered;
      }
    };
    if (limit == 0) {
      clients_go(20);
    } else {
      // The children that took them stop at their limit (looked at every
      // 5 s), and their replacements take the next ones: children that
      // kept such connections would fill the room for children and leave
      // none accepting.
      for (int round = 0; round < 2; ++round) {
        const size_t stops = server.LogCount("reached,shutdown");
        clients_go(10);
        EXPECT_TRUE(vantordtest::WaitFor(
            [&] { return server.LogCount("reached,shutdown") > stops; }, 10));
        ++probes;
        if (!OptionsAnswered(server.port())) ++unanswered;
      }
    }
    EXPECT_EQ(20, answers_begun) << "an answer did not begin";
    EXPECT_EQ(0, unanswered) << unanswered << " OPTIONS of " << probes << " not answered within 5 s";

    // Every stopping child ends: the children that remain are the idle ones.
    std::vector<pid_t> children;
    if (limit != 0) children = server.WaitChildren(2, 10);
    Held after;
    const bool settled = vantordtest::WaitFor(
        [&] {
          after = ChildrenHold(server);
          return after.leftovers.empty() && TempFiles(server.temp_folder()) == files &&
                 (limit != 0 || after.counts == before.counts);
        },
        10);
    RecordProperty(limit == 0 ? "seconds for 20 clients gone mid-answer" : "seconds at request limit 1",
                   std::to_string(Now() - began));
    EXPECT_TRUE(settled) << "held after 10 s:\n" << Join(after.leftovers) << "files now:\n"
                         << Join(TempFiles(server.temp_folder())) << "files before:\n" << Join(files);
    if (limit == 0) {
      std::string counts;
      for (size_t i = 0; i < before.counts.size() && i < after.counts.size(); ++i)
        counts += (counts.empty() ? "" : ", ") + std::to_string(before.counts[i].second) + " -> " +
                  std::to_string(after.counts[i].second);
      RecordProperty("descriptors of each child, before and after", counts);
      for (size_t i = 0; i < before.counts.size() && i < after.counts.size(); ++i)
        EXPECT_EQ(before.counts[i], after.counts[i]) << "child " << before.counts[i].first << " descriptors; before:\n"
                                                     << Join(before.all) << "now:\n" << Join(after.all);
    } else {
      EXPECT_EQ(2u, children.size()) << "stopping children left: " << server.Children().size();
    }
    EXPECT_TRUE(OptionsAnswered(server.port()));
    server.Signal(SIGTERM);
  }
}


int LocalPort(int fd) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return -1;
  return ntohs(address.sin_port);
}

// The inode of the server's side of the connection from `client_port`
// while it is established (the server has neither closed nor reset it;
// `or_client_ended`: or the client alone has ended its side), or empty.
std::string ServerSide(int server_port, int client_port, bool or_client_ended = false) {
  char local[16], remote[16];
  snprintf(local, sizeof local, ":%04X", server_port);
  snprintf(remote, sizeof remote, ":%04X", client_port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    if (!testsupport::FileExists(table)) continue;
    for (const std::string& line : testsupport::ReadLines(table)) {
      // Most lines are other connections' (thousands on a busy host).
      if (line.find(remote) == std::string::npos) continue;
      std::istringstream words(line);
      std::string slot, here, there, state, queues, timer, retransmits, uid, timeout, inode;
      if (!(words >> slot >> here >> there >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
        continue;
      const bool ends_here = here.size() >= 5 && here.compare(here.size() - 5, 5, local) == 0;
      const bool ends_there = there.size() >= 5 && there.compare(there.size() - 5, 5, remote) == 0;
      if ((state == "01" || (or_client_ended && state == "08")) && ends_here && ends_there) return inode;
    }
  }
  return "";
}
bool ServerHolds(int server_port, int client_port) { return !ServerSide(server_port, client_port).empty(); }

// A child of the server has the socket of this inode open.
bool ChildHasSocket(const vantordtest::Vantord& server, const std::string& inode) {
  const std::string link = "socket:[" + inode + "]";
  for (pid_t child : server.Children()) {
    const std::string folder = "/proc/" + std::to_string(child) + "/fd";
    DIR* dir = opendir(folder.c_str());
    if (!dir) continue;
    bool found = false;
    while (dirent* entry = readdir(dir)) {
      char target[256];
      const ssize_t n = readlink((folder + "/" + entry->d_name).c_str(), target, sizeof target - 1);
      if (n > 0 && link.compare(0, std::string::npos, target, static_cast<size_t>(n)) == 0) found = true;
    }
    closedir(dir);
    if (found) return true;
  }
  return false;
}

// Sends what the socket takes now of `data` from `*sent` on.
void SendSome(int fd, const std::string& data, size_t* sent) {
  while (*sent < data.size()) {
    const ssize_t n = send(fd, data.data() + *sent, data.size() - *sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) return;
    *sent += static_cast<size_t>(n);
  }
}

// Reads what has come, at most `most` bytes; false at the end or an error.
bool ReadSome(int fd, std::string* text, size_t most = 65536) {
  char buffer[65536];
  const ssize_t n = recv(fd, buffer, std::min(most, sizeof buffer), MSG_DONTWAIT);
  if (n > 0) text->append(buffer, static_cast<size_t>(n));
  return n > 0 || (n < 0 && errno == EAGAIN);
}

// Reads what has come, up to `most` bytes in all; false at the end or an
// error.
bool ReadUpTo(int fd, std::string* text, size_t most) {
  while (most > 0) {
    const size_t before = text->size();
    if (!ReadSome(fd, text, most)) return false;
    const size_t got = text->size() - before;
    if (got == 0) return true;
    most -= std::min(got, most);
  }
  return true;
}

// Answer bytes that reached the client's socket and wait unread.
size_t Unread(int fd) {
  int waiting = 0;
  return ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0 ? static_cast<size_t>(waiting) : 0;
}

// The answer bytes that the system of a client that reads nothing takes,
// looked at again and again: they last grew after `before_last`, the look
// before the one that saw them grow (0: they never grew).
struct Takes {
  void Look(int fd) {
    const double now = Now();
    const size_t unread = Unread(fd);
    if (unread > seen) {
      seen = unread;
      before_last = looked;
    }
    looked = now;
  }
  size_t seen = 0;
  double looked = 0;
  double before_last = 0;
};

// One client of the table below, run on a connection of its own: `start`
// does what it sends first and returns false when that failed; `tick` runs
// every 100 ms after that while the server holds the connection. `held`:
// seconds from the client's last progress (the end of `start`, or, for a
// client that `counts_unread`, the last growth of the answer bytes its
// system took and holds unread) until the server let the connection go,
// or -1 when it held it to the bound.
struct Client {
  Client(const char* what, std::function<bool(int)> first, std::function<void(int, double)> then,
         bool gone = true)
      : name(what), start(first), tick(then), let_go(gone) {}
  const char* name;
  std::function<bool(int fd)> start;
  std::function<void(int fd, double since)> tick;
  bool let_go;  // false: the server must keep the connection for the bound
  int receive_buffer = 0;  // bytes; 0: the default
  bool counts_unread = false;
  // When set, `start` keeps here when its sends last took bytes: the
  // client's last progress, where the server may let it go before the
  // request went out whole.
  double last_send = 0;
  bool keeps_last_send = false;
  double let_go_by = 0;  // seconds; 0: the table's bound
  // The limit that lets the client go, which never runs out before
  // `timeout` seconds from what it counts: the read limit, from what the
  // client sent last (in `start`, so after `began`); the write limit, from
  // the answer bytes its system last took (after `takes.before_last`); or
  // none, where a malformed body ends the connection.
  enum Limit { kReadLimit, kWriteLimit, kNoLimit } limit = kReadLimit;
  double began = 0;
  Takes takes;
  double bound = 0;
  double held = -1;
  double let_go_at = 0;
  std::string failure;
  size_t read = 0;
};

void RunClient(int port, Client* client) {
  const int fd = Connect(port, client->receive_buffer);
  if (fd < 0) {
    client->failure = "no connection";
    return;
  }
  const int own_port = LocalPort(fd);
  client->began = client->takes.looked = Now();
  if (!client->start(fd)) {
    client->failure = "its requests did not go out";
    close(fd);
    return;
  }
  double since = client->keeps_last_send ? client->last_send : Now();
  size_t unread = Unread(fd);
  while (Now() - since < client->bound) {
    if (client->counts_unread && Unread(fd) > unread) {
      unread = Unread(fd);
      since = Now();
    }
    client->takes.Look(fd);
    if (!ServerHolds(port, own_port)) {
      client->let_go_at = Now();
      client->held = client->let_go_at - since;
      break;
    }
    client->tick(fd, since);
    usleep(100 * 1000);
  }
  close(fd);
}

// The server's limits of a connection count the client's own progress only
// (`timeout` 3 s). Clients that make none are let go within about twice
// the limit, and their bodies go with them; but never before the limit has
// passed since what it counts from: the client's last bytes toward a
// request for the read limit, the answer bytes its system last took for
// the write limit (the first two clients). The two with a malformed body
// are let go by its answer, not by a limit:
// - one that sends an 8 MiB request into a 16 KiB receive buffer and reads
//   nothing of the answer: let go within about the limit of its last
//   progress, its sends or its system taking answer bytes (what its
//   receive buffer took behind the server's last write is no progress in
//   the server's wait that follows), whether or not the request went out
//   whole by then (a slow server reads it for longer than the limit);
// - one that sent an 8 MiB request whole, reads nothing of the answer and
//   sends a blank line every second (its sends are not taking the answer);
// - one whose request's first line comes a byte a second (the header comes
//   whole within the limit of its first byte, however it drips);
// - one that read an answer and sends a blank line every second (blank
//   lines between requests are no request);
// - two that send a lone CR and a lone LF in turn, one every 2 s, one after
//   an answer, one after the "100 Continue" of its preview (however a blank
//   line's bytes are split, it is no request, nor the rest of a body);
// - one that sent 32 KiB of a 64 KiB body and nothing more, reading the
//   partial answer that goes out meanwhile (the server's own writes are no
//   input);
// - two whose chunk is followed by an empty line, one at once, one by an
//   empty line every 2 s (a malformed body: 400 at once, or where the
//   partial answer began meanwhile, that answer cut short);
// - one that sent its body up to the last chunk and then a trailer field
//   every 2 s (the trailer comes whole within the limit of the last chunk).
// Beside them, a client that reads an 8 MiB answer steadily is not cut
// within three times the limit: the bytes it takes count, whether or not
// they make the server's socket writable.
TEST(VantordConnectionEnd, TheTimeLimitsCountOnlyTheClientsOwnProgress) {
  const std::string unavailable = vantordtest::EngineTestsUnavailable();
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  const int kTimeout = 3;
  vantordtest::Vantord server;
  vantordtest::ServerOptions options;
  options.maxchildren = 2;
  options.idlechildren = 2;
  options.timeout = kTimeout;
  // The partial answer goes out a step every second.
  options.maxsenddelaytime = 1;
  server.Configure(options);
  vantordtest::PrepareScanning(server);
  ASSERT_GT(server.Start(), 0) << server.StartError() << server.LogTail();
  ASSERT_EQ(2u, server.WaitChildren(2).size()) << server.LogTail();
  const std::vector<std::string> files = TempFiles(server.temp_folder());

  const double kLetGo = 2 * kTimeout + 2;
  // The steady reader's rate and receive buffer. The server sees a
  // client's reads only as its window opens again, in steps of a part of
  // its receive buffer: with a buffer the system tunes up as the client
  // reads, steps of 200 KiB and more, 2-4 s apart at this rate, which is
  // no steady progress against a 3 s limit. A buffer of 32 KiB opens its
  // window every 32 KiB the client reads, a third of a second apart at
  // this rate (as 4,800 bytes a second against the sample's 60 s).
  const int kRate = 96000;
  const int kSteadyReceiveBuffer = 32 << 10;
  const std::string big = Respmod(Clean(8 << 20));
  const std::string half = Respmod(Clean(64 << 10));
  const std::string first_line = "RESPMOD icap://127.0.0.1/av/respmod ICAP/1.0\r\n";
  const std::string options_request = "OPTIONS icap://127.0.0.1/av/respmod ICAP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  // A blank line every second from `since` on.
  auto blank_lines = [](int fd, double since) {
    static thread_local int lines = 0;
    if (Now() - since >= lines + 1) {
      ++lines;
      send(fd, "\r\n", 2, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
  };
  // Sends the whole of `request`, reading nothing, for at most 30 s.
  auto send_whole = [](int fd, const std::string& request, size_t upto) {
    size_t sent = 0;
    const double limit = Now() + 30;
    while (sent < upto && Now() < limit) {
      pollfd record = {fd, POLLOUT, 0};
      if (poll(&record, 1, 100) > 0) SendSome(fd, request.substr(0, upto), &sent);
    }
    return sent == upto;
  };
  // Sends `request` whole, reading nothing, for at most 30 s; true also
  // where the server lets the connection go first (a client that takes
  // no answer bytes for the limit is let go, however it sends). When the
  // sends last took bytes goes to `*last`.
  const int port = server.port();
  auto send_or_let_go = [port](int fd, const std::string& request, Client* client) {
    size_t sent = 0;
    client->last_send = Now();
    const double limit = Now() + 30;
    const int own_port = LocalPort(fd);
    while (sent < request.size() && Now() < limit) {
      pollfd record = {fd, POLLOUT, 0};
      if (poll(&record, 1, 100) > 0) {
        const size_t before = sent;
        SendSome(fd, request, &sent);
        if (sent > before) client->last_send = Now();
      }
      client->takes.Look(fd);
      if (!ServerHolds(port, own_port)) return true;
    }
    return sent == request.size();
  };
  // A lone CR and a lone LF in turn, one every `timeout` - 1 s from `since` on.
  auto split_blank_lines = [](int fd, double since) {
    static thread_local int bytes = 0;
    if (Now() - since >= (kTimeout - 1) * (bytes + 1)) {
      send(fd, bytes % 2 == 0 ? "\r" : "\n", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      ++bytes;
    }
  };
  // Reads on `fd` into `text` until it holds `part`, for at most 20 s.
  auto read_until = [](int fd, std::string* text, const char* part) {
    const double limit = Now() + 20;
    while (!Has(*text, part) && Now() < limit) {
      pollfd record = {fd, POLLIN, 0};
      if (poll(&record, 1, 100) > 0 && !ReadSome(fd, text)) return false;
    }
    return Has(*text, part);
  };
  // A RESPMOD whose preview holds the first 4 bytes of a 4 KiB body.
  const std::string previewed = [] {
    const std::string http =
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 4096\r\n\r\n";
    return "RESPMOD icap://127.0.0.1/av/respmod ICAP/1.0\r\nHost: 127.0.0.1\r\nPreview: 4\r\n"
           "Encapsulated: res-hdr=0, res-body=" +
           std::to_string(http.size()) + "\r\n\r\n" + http + "4\r\n" + Clean(4) + "\r\n0\r\n\r\n";
  }();
  const std::string small = Respmod(Clean(1024));
  const size_t last_chunk = small.size() - strlen("\r\n");
  const size_t first_chunk = small.size() - strlen("0\r\n\r\n");
  std::vector<std::string> reads(10);
  std::vector<Client> clients = {
      {"an 8 MiB request sent whole into a 16 KiB receive buffer, nothing read",
       [&](int fd) { return send_or_let_go(fd, big, &clients[0]); }, [](int, double) {}},
      {"an 8 MiB request sent whole, nothing read, a blank line every second",
       [&](int fd) { return send_or_let_go(fd, big, &clients[1]); }, blank_lines},
      {"a request's first line, a byte a second",
       [&](int fd) { return send(fd, first_line.data(), 1, MSG_NOSIGNAL) == 1; },
       [&](int fd, double since) {
         static thread_local size_t bytes = 1;
         if (Now() - since >= bytes && bytes < first_line.size())
           send(fd, first_line.data() + bytes++, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
       }},
      {"one answer, then a blank line every second",
       [&](int fd) {
         if (!send_whole(fd, options_request, options_request.size())) return false;
         const double limit = Now() + 20;
         while (!Has(reads[2], "\r\n\r\n") && Now() < limit) {
           pollfd record = {fd, POLLIN, 0};
           if (poll(&record, 1, 100) > 0 && !ReadSome(fd, &reads[2])) return false;
         }
         return reads[2].compare(0, 15, "ICAP/1.0 200 OK") == 0;
       },
       blank_lines},
      {"one answer, then a lone CR and a lone LF in turn, one every 2 s",
       [&](int fd) {
         return send_whole(fd, options_request, options_request.size()) &&
                read_until(fd, &reads[5], "\r\n\r\n") && reads[5].compare(0, 15, "ICAP/1.0 200 OK") == 0;
       },
       split_blank_lines},
      {"a preview's \"100 Continue\", then a lone CR and a lone LF in turn, one every 2 s",
       [&](int fd) {
         return send_whole(fd, previewed, previewed.size()) && read_until(fd, &reads[6], "\r\n\r\n") &&
                reads[6].compare(0, 21, "ICAP/1.0 100 Continue") == 0;
       },
       split_blank_lines},
      {"a chunk and an empty line at once",
       [&](int fd) {
         return send_whole(fd, small.substr(0, first_chunk) + "\r\n", first_chunk + 2) &&
                read_until(fd, &reads[8], "\r\n\r\n");
       },
       [&](int, double) {}},
      {"a chunk, then an empty line every 2 s", [&](int fd) { return send_whole(fd, small, first_chunk); },
       [&](int fd, double since) {
         static thread_local int lines = 0;
         if (Now() - since < (kTimeout - 1) * (lines + 1)) return;
         ++lines;
         if (send(fd, "\r\n", 2, MSG_NOSIGNAL | MSG_DONTWAIT) != 2) return;
         // The answer (or the rest of a partial one begun before) comes at
         // once, and the end after it.
         const double limit = Now() + 1;
         while (Now() < limit) {
           pollfd record = {fd, POLLIN, 0};
           if (poll(&record, 1, 100) > 0 && !ReadSome(fd, &reads[7])) break;
         }
       }},
      {"the body up to its last chunk, then a trailer field every 2 s",
       [&](int fd) { return send_whole(fd, small, last_chunk); },
       [&](int fd, double since) {
         static thread_local int fields = 0;
         if (Now() - since >= (kTimeout - 1) * (fields + 1)) {
           ++fields;
           send(fd, "X-Trailer: 1\r\n", 14, MSG_NOSIGNAL | MSG_DONTWAIT);
         }
       }},
      {"32 KiB of a 64 KiB body, then nothing, the answer read",
       [&](int fd) { return send_whole(fd, half, half.size() - (32 << 10)); },
       [&](int fd, double) { ReadSome(fd, &reads[3]); }},
      {"an 8 MiB answer read at 96,000 bytes a second",
       [&](int fd) {
         // The request goes out while the answer begins to come back.
         size_t sent = 0;
         const double began = Now(), limit = Now() + 30;
         while (sent < big.size() && Now() < limit) {
           pollfd record = {fd, static_cast<short>(POLLOUT | POLLIN), 0};
           if (poll(&record, 1, 100) <= 0) continue;
           if (record.revents & POLLOUT) SendSome(fd, big, &sent);
           const double owed = (Now() - began) * kRate - static_cast<double>(reads[4].size());
           if ((record.revents & POLLIN) && owed > 0) ReadUpTo(fd, &reads[4], static_cast<size_t>(owed));
         }
         return sent == big.size();
       },
       [&](int fd, double since) {
         static thread_local double began = 0;
         static thread_local size_t before = 0;
         if (began == 0) {
           began = since;
           before = reads[4].size();
         }
         const double owed = (Now() - began) * kRate - static_cast<double>(reads[4].size() - before);
         if (owed > 0) ReadUpTo(fd, &reads[4], static_cast<size_t>(owed));
       },
       false},
  };
  clients[0].receive_buffer = 16 << 10;
  clients.back().receive_buffer = kSteadyReceiveBuffer;
  clients[0].counts_unread = true;
  clients[0].keeps_last_send = clients[1].keeps_last_send = true;
  // Past the limit by up to 1.5 s: the server's wait begins at its first
  // write that finds the socket full after the client's last progress, and
  // this side looks every 100 ms.
  clients[0].let_go_by = kTimeout + 1.5;
  clients[0].limit = clients[1].limit = Client::kWriteLimit;
  clients[6].limit = clients[7].limit = Client::kNoLimit;
  for (Client& client : clients) client.bound = client.let_go ? 4 * kTimeout + 10 : 3 * kTimeout + 1;
  std::vector<std::thread> threads;
  for (Client& client : clients) threads.emplace_back(RunClient, server.port(), &client);
  for (std::thread& thread : threads) thread.join();

  std::string table = "| client | seconds held after its last progress | after what its limit counts from |\n";
  for (const Client& client : clients) {
    SCOPED_TRACE(client.name);
    EXPECT_EQ("", client.failure);
    // No earlier than what the limit counts from: a bound below.
    const double counted_from =
        client.limit == Client::kWriteLimit ? std::max(client.takes.before_last, client.began) : client.began;
    const double limit_held = client.let_go_at - counted_from;
    char row[240];
    snprintf(row, sizeof row, "| %s | %s | %s |\n", client.name,
             client.held < 0 ? ("held past " + std::to_string(static_cast<int>(client.bound)) + " s").c_str()
                             : std::to_string(client.held).substr(0, 4).c_str(),
             client.held < 0 || client.limit == Client::kNoLimit ? "-" : std::to_string(limit_held).substr(0, 4).c_str());
    table += row;
    if (!client.failure.empty()) continue;
    if (client.let_go) {
      EXPECT_GE(client.held, 0) << "held past " << client.bound << " s";
      EXPECT_LE(client.held, client.let_go_by > 0 ? client.let_go_by : kLetGo);
      // The limit counts in milliseconds: never a whole one short.
      if (client.held >= 0 && client.limit != Client::kNoLimit) {
        EXPECT_GE(limit_held, kTimeout - 0.001) << "let go before its limit";
      }
    } else {
      EXPECT_LT(client.held, 0) << "cut after " << client.held << " s";
    }
  }
  // An empty line inside a chunked body is answered 400, or cuts the
  // partial answer that began before it.
  EXPECT_EQ(0u, reads[8].find("ICAP/1.0 400 Bad Request")) << reads[8];
  std::vector<Answer> answers;
  EXPECT_TRUE(reads[7].compare(0, 24, "ICAP/1.0 400 Bad Request") == 0 ||
              (reads[7].compare(0, 15, "ICAP/1.0 200 OK") == 0 && !SplitAnswers(reads[7], &answers)))
      << reads[7];
  // The steady reader took answer bytes all along: the answer's header and
  // at least half of what its rate allows.
  EXPECT_EQ(0u, reads[4].find("ICAP/1.0 200 OK")) << reads[4].substr(0, 200);
  EXPECT_GE(reads[4].size(), static_cast<size_t>(kRate * 3 * kTimeout / 2)) << "bytes read";
  RecordProperty("table", table);
  std::printf("%s", table.c_str());
  // Their bodies went with them.
  EXPECT_TRUE(vantordtest::WaitFor([&] { return TempFiles(server.temp_folder()) == files; }, 5))
      << "files now:\n" << Join(TempFiles(server.temp_folder())) << "files before:\n" << Join(files);
  EXPECT_TRUE(OptionsAnswered(server.port()));
  server.Signal(SIGTERM);
}


// The read time-out judges the client, not the child (`timeout` 3 s): a
// client sends a 4 MiB body with "Allow: 204" at about 200,000 bytes a
// second, and 2 s in, the one child that serves it is stopped for 6 s,
// longer than the limit, and then continued. The client sent throughout
// (its bytes waited unread in the child's socket, then in its own): its
// request is answered in full. Beside it, on the same child, a client that
// sent 64 KiB of its body before the stop and nothing after is let go
// within about the limit of the child's return.
TEST(VantordConnectionEnd, AChildStoppedLongerThanTheLimitCutsNoClientThatSentThroughout) {
  const std::string unavailable = vantordtest::EngineTestsUnavailable();
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  const int kTimeout = 3;
  const double kRate = 200000;
  vantordtest::Vantord server;
  vantordtest::ServerOptions options;
  options.maxchildren = 1;
  options.idlechildren = 1;
  options.timeout = kTimeout;
  server.Configure(options);
  vantordtest::PrepareScanning(server);
  ASSERT_GT(server.Start(), 0) << server.StartError() << server.LogTail();
  const std::vector<pid_t> children = server.WaitChildren(1);
  ASSERT_EQ(1u, children.size()) << server.LogTail();
  const pid_t child = children[0];

  const std::string request = Respmod(Clean(4 << 20), "Allow: 204\r\n");
  const std::string stalled = Respmod(Clean(256 << 10)).substr(0, 64 << 10);
  const int fd = Connect(server.port());
  const int stalled_fd = Connect(server.port());
  ASSERT_GE(fd, 0);
  ASSERT_GE(stalled_fd, 0);
  const int stalled_port = LocalPort(stalled_fd);
  size_t sent = 0, stalled_sent = 0;
  std::string text;
  std::vector<Answer> answers;
  const double began = Now();
  double stopped_at = 0, continued_at = 0, stalled_let_go = -1;
  bool ended = false;
  while (Now() - began < 90) {
    if (stopped_at == 0 && Now() - began >= 2) {
      kill(child, SIGSTOP);
      stopped_at = Now();
    }
    if (stopped_at > 0 && continued_at == 0 && Now() - stopped_at >= 6) {
      kill(child, SIGCONT);
      continued_at = Now();
    }
    SendSome(stalled_fd, stalled, &stalled_sent);
    if (continued_at > 0 && stalled_let_go < 0 && !ServerHolds(server.port(), stalled_port))
      stalled_let_go = Now() - continued_at;
    const size_t allowed = std::min(request.size(), static_cast<size_t>((Now() - began) * kRate));
    pollfd record = {fd, static_cast<short>(POLLIN | (sent < allowed ? POLLOUT : 0)), 0};
    if (poll(&record, 1, 20) <= 0) continue;
    while ((record.revents & POLLOUT) && sent < allowed) {
      const ssize_t n = send(fd, request.data() + sent, allowed - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    if (record.revents & (POLLIN | POLLHUP | POLLERR)) {
      if (!ReadSome(fd, &text)) {
        ended = true;
        break;
      }
      if (SplitAnswers(text, &answers) && answers.size() == 1 && stalled_let_go >= 0) break;
    }
  }
  if (continued_at == 0) kill(child, SIGCONT);
  close(fd);
  close(stalled_fd);
  RecordProperty("bytes sent", std::to_string(sent));
  RecordProperty("seconds from the continue to the stalled client's end", std::to_string(stalled_let_go));
  EXPECT_GT(continued_at, 0);
  EXPECT_EQ(request.size(), sent) << (ended ? "cut" : "still open") << " after "
                                  << (continued_at > 0 ? Now() - continued_at : 0) << " s past the continue";
  EXPECT_TRUE(SplitAnswers(text, &answers)) << "an answer cut short:\n" << text.substr(0, 300);
  ASSERT_EQ(1u, answers.size()) << text.substr(0, 300) << server.LogTail();
  // Unchanged: no content, or the whole body back.
  const bool unchanged = answers[0].head.find("ICAP/1.0 204") == 0 ||
                         (answers[0].head.find("ICAP/1.0 200 OK") == 0 && answers[0].body == Clean(4 << 20));
  EXPECT_TRUE(unchanged) << answers[0].head << "\n" << answers[0].body.size() << " body bytes";
  EXPECT_EQ(stalled.size(), stalled_sent);
  EXPECT_GE(stalled_let_go, 0) << "the client that stopped sending was held";
  EXPECT_LE(stalled_let_go, kTimeout + 1.5);
  server.Signal(SIGTERM);
}

// A client that pipelines `requests` small RESPMODs in one go on one
// connection, the last 5 bytes `late` seconds after the rest, and reads
// their answers until all came or the connection ended, for at most
// `seconds`.
struct Pipeline {
  Pipeline(size_t count, double seconds) : requests(count), late(seconds) {}
  size_t requests;
  double late;
  std::vector<std::string> bodies;
  std::string text;
  bool sent = false;
};
void RunPipeline(int port, double seconds, Pipeline* p) {
  const double limit = Now() + seconds;
  std::string stream;
  for (size_t i = 0; i < p->requests; ++i) {
    p->bodies.push_back("body " + std::to_string(i) + " " + Clean(40));
    stream += Respmod(p->bodies.back());
  }
  const int fd = Connect(port);
  if (fd < 0) return;
  const size_t first = p->late > 0 ? stream.size() - 5 : stream.size();
  size_t sent = 0;
  double first_sent = 0;
  std::vector<Answer> answers;
  while (Now() < limit) {
    if (sent == first && first_sent == 0) first_sent = Now();
    const size_t upto = first_sent > 0 && Now() - first_sent >= p->late ? stream.size() : first;
    pollfd record = {fd, static_cast<short>(POLLIN | (sent < upto ? POLLOUT : 0)), 0};
    if (poll(&record, 1, 50) <= 0) continue;
    if (record.revents & POLLOUT) SendSome(fd, stream.substr(0, upto), &sent);
    if ((record.revents & POLLIN) && !ReadSome(fd, &p->text)) break;
    if (SplitAnswers(p->text, &answers) && answers.size() == p->requests) break;
  }
  p->sent = sent == stream.size();
  close(fd);
}

// A bases load that holds the verdicts longer than the time limit
// (`timeout` 3 s; the load takes 12 s, the load-hold program). A
// connection that owes an answer has no read time-out: a client whose
// partial answer's header went out before the limit (so it could not say
// that the connection closes) sends its next request whole after the
// limit, and both are answered, in order, once the load ends. A client
// that ended its side after its request and then resets the connection
// meanwhile is let go within seconds, not when the verdict comes (its
// body, queued for the scan, goes once the load ends). Nor does a read
// time-out run while the server has stopped reading for the answers it
// queued (64 at most): clients that pipeline 100 small requests in one go,
// or 65 whose last bytes come half a second late (the last block read
// ends inside the 65th), get every answer, in order.
TEST(VantordConnectionEnd, DuringAHeldLoadNoRequestIsDroppedAndAResetIsSeen) {
  const std::string unavailable = vantordtest::EngineTestsUnavailable();
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  const int kTimeout = 3;
  const int kDelay = 12;
  vantordtest::Vantord server(vantordtest::LoadHoldVantordPath());
  vantordtest::ServerOptions options;
  options.maxchildren = 2;
  options.idlechildren = 2;
  options.timeout = kTimeout;
  options.maxsenddelaytime = 1;
  server.Configure(options);
  vantordtest::PrepareScanning(server);
  ASSERT_GT(server.Start(), 0) << server.StartError() << server.LogTail();
  ASSERT_EQ(2u, server.WaitChildren(2).size()) << server.LogTail();
  // A first body loads the bases and starts the engine's scan server.
  EXPECT_EQ(1u, [&] {
    std::vector<Answer> answers;
    SplitAnswers(Exchange(server.port(), Respmod(Clean(1024), kClose), false, 30).text, &answers);
    return answers.size();
  }());
  const std::vector<std::string> files = TempFiles(server.temp_folder());

  const char kStarted[] = "Reloading of antivirus databases has been started";
  const char kDone[] = "Reloading of antivirus databases has been finished";
  const size_t started = server.LogCount(kStarted);
  const size_t done = server.LogCount(kDone);
  testsupport::WriteFile(server.dir().file("bases") + ".hold", "delay " + std::to_string(kDelay));
  server.Signal(SIGUSR1);
  ASSERT_TRUE(vantordtest::WaitFor([&] { return server.LogCount(kStarted) > started; }, 30))
      << server.LogTail();
  const double load_began = Now();
  std::vector<Pipeline> pipelines = {{100, 0}, {65, 0.5}};
  std::vector<std::thread> pipelining;
  for (Pipeline& p : pipelines) pipelining.emplace_back(RunPipeline, server.port(), kDelay + 30, &p);

  // The client that resets: its request whole, its side ended, then a
  // reset once its body has reached a file.
  const int reset_fd = Connect(server.port());
  ASSERT_GE(reset_fd, 0);
  const std::string reset_request = Respmod(Clean(256 << 10));
  size_t reset_sent = 0;
  while (reset_sent < reset_request.size() && Now() - load_began < 10) {
    pollfd record = {reset_fd, POLLOUT, 0};
    if (poll(&record, 1, 100) > 0) SendSome(reset_fd, reset_request, &reset_sent);
  }
  shutdown(reset_fd, SHUT_WR);

  // The client that goes on: a small body whose answer begins during the
  // load, while the body still comes (its last 30 bytes wait for the
  // answer's header); so little of it is left to trickle that the answer
  // then waits without writing.
  const int fd = Connect(server.port());
  ASSERT_GE(fd, 0);
  const Body small{"50 bytes", 50};
  const std::string first = Respmod(Content(small));
  const std::string second = "OPTIONS icap://127.0.0.1/av/respmod ICAP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  std::string text;
  size_t sent = 0;
  double header_at = 0;
  while ((sent < first.size() || header_at == 0) && Now() - load_began < kDelay - 1) {
    const size_t upto = header_at == 0 ? first.size() - 30 - strlen("\r\n0\r\n\r\n") : first.size();
    pollfd record = {fd, static_cast<short>(POLLIN | (sent < upto ? POLLOUT : 0)), 0};
    if (poll(&record, 1, 100) <= 0) continue;
    if (record.revents & POLLOUT) SendSome(fd, first.substr(0, upto), &sent);
    if ((record.revents & POLLIN) && !ReadSome(fd, &text)) break;
    if (header_at == 0 && Has(text, "\r\n\r\n")) header_at = Now();
  }
  ASSERT_EQ(first.size(), sent);
  ASSERT_GT(header_at, 0) << "the answer did not begin during the load";
  EXPECT_FALSE(Has(text.substr(0, text.find("\r\n\r\n")), "Connection: close")) << text.substr(0, 300);

  // The server's socket of the connection to be reset: the reset itself
  // takes it out of the TCP table, whether the server noticed or not, but
  // not out of the child that holds it.
  const std::string reset_inode = ServerSide(server.port(), LocalPort(reset_fd), true);
  EXPECT_FALSE(reset_inode.empty());
  EXPECT_TRUE(ChildHasSocket(server, reset_inode));
  // The reset, and the next request after the time limit.
  const linger hard = {1, 0};
  setsockopt(reset_fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  close(reset_fd);
  const double reset_at = Now();
  double let_go = -1;
  bool second_sent = false;
  const double limit = Now() + kDelay + 30;
  std::vector<Answer> answers;
  while (Now() < limit) {
    if (let_go < 0 && !ChildHasSocket(server, reset_inode)) let_go = Now() - reset_at;
    // Well past the time limit, counted from the answer's last write.
    if (!second_sent && Now() - header_at > 2 * kTimeout + 1) {
      second_sent = send(fd, second.data(), second.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(second.size());
      EXPECT_TRUE(second_sent) << "the connection ended before the next request";
      if (!second_sent) break;
    }
    pollfd record = {fd, POLLIN, 0};
    if (poll(&record, 1, 100) > 0 && !ReadSome(fd, &text)) break;
    if (second_sent && SplitAnswers(text, &answers) && answers.size() == 2) break;
  }
  close(fd);
  EXPECT_TRUE(server.LogCount(kDone) > done) << "the load did not end";
  RecordProperty("seconds from the reset to the end of its connection", std::to_string(let_go));
  EXPECT_GE(let_go, 0) << "held through the load";
  EXPECT_LE(let_go, 3);
  EXPECT_LT(reset_at + let_go, load_began + kDelay) << "let go only when the verdict came";
  EXPECT_TRUE(SplitAnswers(text, &answers)) << "an answer cut short:\n" << text.substr(0, 300);
  ASSERT_EQ(2u, answers.size()) << text.substr(0, 300);
  ExpectDeserved(small, answers[0]);
  EXPECT_EQ(0u, answers[1].head.find("ICAP/1.0 200 OK")) << answers[1].head;
  EXPECT_TRUE(Has(answers[1].head, "Methods: ")) << answers[1].head;
  for (std::thread& thread : pipelining) thread.join();
  for (const Pipeline& p : pipelines) {
    SCOPED_TRACE(std::to_string(p.requests) + " pipelined, the last bytes " + std::to_string(p.late) +
                 " s late");
    EXPECT_TRUE(p.sent);
    std::vector<Answer> got;
    EXPECT_TRUE(SplitAnswers(p.text, &got)) << "an answer cut short";
    EXPECT_EQ(p.requests, got.size()) << "answers";
    for (size_t i = 0; i < got.size() && i < p.bodies.size(); ++i) {
      EXPECT_EQ(0u, got[i].head.find("ICAP/1.0 200 OK")) << got[i].head;
      EXPECT_EQ(p.bodies[i], got[i].body) << "answer " << i;
    }
    RecordProperty(std::to_string(p.requests) + " pipelined during the load, answered",
                   std::to_string(got.size()));
  }
  EXPECT_TRUE(vantordtest::WaitFor([&] { return TempFiles(server.temp_folder()) == files; }, 5))
      << "files now:\n" << Join(TempFiles(server.temp_folder())) << "files before:\n" << Join(files);
  server.Signal(SIGTERM);
}

}  // namespace
}  // namespace connectionend
