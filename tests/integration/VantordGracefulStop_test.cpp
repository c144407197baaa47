// A child's graceful stop (SIGHUP to the daemon, or the child's request
// limit) while clients hold connections open as ICAP clients keep them in
// their pools: one on which nothing was sent, one whose OPTIONS was
// answered, one whose RESPMOD was answered, and one whose first request is
// only partly sent. The stopping child closes the idle ones at once,
// answers the partly sent request in full (saying "Connection: close") and
// ends within seconds; fresh requests meanwhile get their answers from the
// other children. The real c-icap-client sends the fresh requests; raw
// sockets hold the pooled connections. Also: a SIGHUP inside a partial
// answer's send delay, whose client holds its body back until the answer's
// HTTP header; a SIGHUP or the request limit between a previewed request's
// "100 Continue" and its answer, with the body scanned for real; the
// request limit under clients that pipeline requests; and a SIGHUP while a
// child has stopped reading a connection that pipelined more requests than
// it keeps unsent answers for, behind a body whose scan takes a while.
// Restarts keep the service reachable: SIGHUPs under a load of one request
// per connection, a slow reader across a SIGHUP and at a request limit, and
// a listen address moved by the new configuration; and a restart is never
// a scan error: a scan that an old child owes when a load of the bases
// ends its local scan server is done by the new one.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/sem.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "icapserver/comm/Comm.h"
#include "icapserver/engineservice/EngineStubs.h"
#include "icapserver/engineservice/MoxEngineError.h"
#include "tests/integration/EngineProcesses.h"
#include "tests/integration/IcapClientRuns.h"
#include "tests/integration/VantordHarness.h"
#include "tests/support/TestSupport.h"

namespace {

using vantordtest::Has;
using vantordtest::Now;
using vantordtest::WaitFor;

const char kOptions[] = "OPTIONS icap://127.0.0.1/av/respmod ICAP/1.0\r\nHost: 127.0.0.1\r\n\r\n";

std::string Respmod(const std::string& body) {
  const std::string http = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n";
  char size[32];
  snprintf(size, sizeof size, "%zx", body.size());
  return "RESPMOD icap://127.0.0.1/av/respmod ICAP/1.0\r\nHost: 127.0.0.1\r\nAllow: 204\r\n"
         "Encapsulated: res-hdr=0, res-body=" +
         std::to_string(http.size()) + "\r\n\r\n" + http + size + "\r\n" + body + "\r\n0\r\n\r\n";
}

// One chunk of a chunked body.
std::string Chunk(const std::string& data) {
  char size[32];
  snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + data + "\r\n";
}

// Bytes of a body that tell where they lie in it.
std::string Pattern(size_t size) {
  std::string body(size, ' ');
  for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return body;
}

// The chunked body that begins at `from`: true once its last chunk came,
// with the data in `body` and the offset past its end in `end`.
bool Dechunk(const std::string& text, size_t from, std::string* body, size_t* end = nullptr) {
  body->clear();
  if (from == std::string::npos) return false;
  size_t at = from;
  for (;;) {
    const size_t line = text.find("\r\n", at);
    if (line == std::string::npos) return false;
    const size_t size = strtoul(text.substr(at, line - at).c_str(), nullptr, 16);
    if (size == 0) {
      if (text.compare(line, 4, "\r\n\r\n") != 0) return false;
      if (end) *end = line + 4;
      return true;
    }
    if (text.size() < line + 2 + size + 2) return false;
    body->append(text, line + 2, size);
    at = line + 2 + size + 2;
  }
}

// Where the encapsulated body of the answer that begins at `from` starts
// (or where the answer ends when it has none); npos while its ICAP header
// or the HTTP header before its body have not all come.
size_t BodyOffset(const std::string& text, size_t from = 0) {
  const size_t head = text.find("\r\n\r\n", from);
  if (head == std::string::npos) return std::string::npos;
  const std::string icap = text.substr(from, head - from);
  size_t field = icap.find("res-body=");
  if (field == std::string::npos) field = icap.find("null-body=");
  if (field == std::string::npos) return head + 4;
  const size_t at = head + 4 + strtoul(icap.c_str() + icap.find('=', field) + 1, nullptr, 10);
  return text.size() >= at ? at : std::string::npos;
}

// A RESPMOD whose answer carries the body back (no "Allow: 204").
std::string RespmodEchoed(const std::string& body) {
  std::string request = Respmod(body);
  const std::string allow = "Allow: 204\r\n";
  request.erase(request.find(allow), allow.size());
  return request;
}

// The server has no bases: a body passes, as it came (200) or unchanged
// (204).
bool Passed(const std::string& answer) {
  return answer.compare(0, 12, "ICAP/1.0 204") == 0 || answer.compare(0, 15, "ICAP/1.0 200 OK") == 0;
}

// One client connection to the server on loopback, held by the test.
class Connection {
 public:
  explicit Connection(int port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~Connection() {
    if (fd_ >= 0) close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool ok() const { return fd_ >= 0; }
  bool Send(const std::string& data) {
    return fd_ >= 0 && send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }
  // Reads one answer: its header block, and a chunked body when it has one.
  // What came, possibly cut short by `seconds`.
  std::string Answer(double seconds) {
    const double end = Now() + seconds;
    std::string text;
    while (Now() < end) {
      const size_t head = text.find("\r\n\r\n");
      if (head != std::string::npos) {
        const bool body = Has(text.substr(0, head), "body=") && !Has(text.substr(0, head), "null-body=");
        if (!body || text.find("\r\n0\r\n\r\n", head) != std::string::npos) break;
      }
      std::string more;
      if (!Read(end - Now(), &more)) break;
      text += more;
    }
    return text;
  }
  // Reads until `done` holds for what came, the connection ends, or
  // `seconds` pass; true once `done` holds.
  bool ReadUntil(std::string* text, double seconds, const std::function<bool(const std::string&)>& done) {
    const double end = Now() + seconds;
    while (!done(*text)) {
      if (Now() >= end || !Read(end - Now(), text)) return done(*text);
    }
    return true;
  }
  bool eof() const { return eof_; }
  int fd() const { return fd_; }
  // The connection ended with a reset rather than the server's orderly end.
  bool reset() const { return reset_; }
  // Whether the server closed the connection within `seconds`; what it sent
  // before that goes to `rest`.
  bool Closed(double seconds, std::string* rest = nullptr) {
    const double end = Now() + seconds;
    std::string more;
    while (Now() < end) {
      if (!Read(end - Now(), &more)) return eof_;
    }
    if (rest) *rest = more;
    return eof_;
  }

 private:
  // One read of what is there within `seconds`; false at the end of the
  // connection or when nothing came.
  bool Read(double seconds, std::string* into) {
    if (fd_ < 0 || eof_) return false;
    pollfd record = {fd_, POLLIN, 0};
    if (poll(&record, 1, std::max(1, static_cast<int>(seconds * 1000))) <= 0) return false;
    char buffer[4096];
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) {
      reset_ = n < 0 && errno == ECONNRESET;
      eof_ = true;
      return false;
    }
    into->append(buffer, static_cast<size_t>(n));
    return true;
  }

  int fd_;
  bool eof_ = false;
  bool reset_ = false;
};

// The kinds of connection a client keeps open, made ready before a stop.
struct PooledConnections {
  std::unique_ptr<Connection> nothing_sent, options_answered, respmod_answered, partly_sent;
  std::string rest;  // of the partly sent request

  // Fails the test when a connection cannot be made ready.
  void Open(int port) {
    nothing_sent.reset(new Connection(port));
    options_answered.reset(new Connection(port));
    respmod_answered.reset(new Connection(port));
    partly_sent.reset(new Connection(port));
    ASSERT_TRUE(nothing_sent->ok() && options_answered->ok() && respmod_answered->ok() && partly_sent->ok());
    ASSERT_TRUE(options_answered->Send(kOptions));
    const std::string options = options_answered->Answer(20);
    ASSERT_TRUE(Has(options, "ICAP/1.0 200 OK")) << options;
    ASSERT_TRUE(respmod_answered->Send(Respmod("pooled")));
    const std::string respmod = respmod_answered->Answer(20);
    ASSERT_TRUE(Passed(respmod)) << respmod;
    const std::string partly = Respmod("partly sent");
    ASSERT_TRUE(partly_sent->Send(partly.substr(0, 30)));
    rest = partly.substr(30);
  }

  // After the stop began: the idle connections are closed at once, the
  // partly sent request is answered in full and says that its connection
  // closes.
  void ExpectStopped() {
    EXPECT_TRUE(nothing_sent->Closed(5)) << "the connection that carried nothing";
    EXPECT_TRUE(options_answered->Closed(5)) << "the connection that carried OPTIONS";
    EXPECT_TRUE(respmod_answered->Closed(5)) << "the connection whose request was answered";
    EXPECT_TRUE(partly_sent->Send(rest));
    const std::string answer = partly_sent->Answer(20);
    EXPECT_TRUE(Passed(answer)) << answer;
    EXPECT_TRUE(Has(answer, "Connection: close\r\n")) << answer;
    EXPECT_TRUE(partly_sent->Closed(5)) << "closed after its answer";
  }
};

bool Gone(pid_t pid) { return vantordtest::ProcessState(pid) == 0; }

class GracefulStop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/usr/bin/c-icap-client", X_OK) != 0) GTEST_SKIP() << "c-icap-client is not installed";
  }
  void TearDown() override {
    if (server_) server_->Signal(SIGTERM);
  }
  // With `scanning`, over bases that the engine really scans with (see
  // PrepareScanning). No network time-out by default: only the stop may
  // close a connection.
  void Start(vantordtest::ServerOptions options, bool scanning = false, int timeout = 0,
             const std::string& program = vantordtest::VantordPath()) {
    server_.reset(new vantordtest::Vantord(program));
    options.timeout = timeout;
    server_->Configure(options);
    if (scanning) vantordtest::PrepareScanning(*server_);
    ASSERT_GT(server_->Start(), 0) << server_->StartError() << server_->LogTail();
    ASSERT_FALSE(server_->WaitChildren(options.idlechildren).empty()) << server_->LogTail();
  }
  // A fresh exchange is answered: its body passes.
  static bool Answered(const vantordtest::ClientExchange& exchange) {
    return exchange.status == 0 &&
           (Has(exchange.headers, "ICAP/1.0 204") || Has(exchange.headers, "ICAP/1.0 200 OK"));
  }

  std::unique_ptr<vantordtest::Vantord> server_;
};

// SIGHUP: every child stops gracefully while pooled connections of every
// kind are open. The old children end within seconds (not after the
// manager's minute of waiting), and the restarted server answers at once.
TEST_F(GracefulStop, RestartClosesIdleConnectionsAndEndsTheOldChildren) {
  vantordtest::ServerOptions options;
  options.maxchildren = 2;
  options.idlechildren = 2;
  Start(options);
  const std::vector<pid_t> old_children = server_->Children();
  PooledConnections pooled;
  pooled.Open(server_->port());
  if (HasFatalFailure()) return;
  // Pooled a while: the stop gives them no moment for a request to come.
  usleep(1500 * 1000);
  // One more, accepted just before the stop: it gets a moment for the
  // request its client is about to send, and is closed when none came,
  // while the partly sent request still holds its child.
  const size_t accepted = server_->LogCount("New connection ip=");
  Connection just_opened(server_->port());
  ASSERT_TRUE(WaitFor([&] { return server_->LogCount("New connection ip=") > accepted; }, 10));

  const double begin = Now();
  server_->Signal(SIGHUP);
  EXPECT_TRUE(just_opened.Closed(5)) << "the connection accepted just before the stop";
  pooled.ExpectStopped();
  EXPECT_TRUE(WaitFor([&] { return std::all_of(old_children.begin(), old_children.end(), Gone); }, 20))
      << server_->LogTail();
  const double ended = Now() - begin;
  RecordProperty("seconds until the old children ended", std::to_string(ended));
  EXPECT_LT(ended, 10) << server_->LogTail();
  EXPECT_TRUE(WaitFor([&] { return server_->LogCount("vantord is started") >= 2; }, 20))
      << server_->LogTail();
  vantordtest::IcapClientRuns clients;
  for (int i = 0; i < 4; ++i) clients.Launch(*server_, "fresh" + std::to_string(i), "fresh body");
  for (const auto& exchange : clients.Collect())
    EXPECT_TRUE(Answered(*exchange) && exchange->seconds < 10)
        << exchange->name << " after " << exchange->seconds << " s:\n"
        << exchange->headers;
  EXPECT_FALSE(server_->LogHas("is probably hang")) << server_->LogTail();
}

// The request limit with one child: the child ends soon after its limit
// check although pooled connections are open, and the manager's fresh
// child answers the next request at once.
TEST_F(GracefulStop, RequestLimitClosesIdleConnectionsAndTheChildIsReplaced) {
  vantordtest::ServerOptions options;
  options.maxchildren = 1;
  options.idlechildren = 1;
  options.maxreqsperchild = 2;
  // Without bases only bodies passed by a filter count toward the limit.
  options.excludemimetype = "^text/plain";
  Start(options);
  const pid_t child = server_->Children().front();
  PooledConnections pooled;
  pooled.Open(server_->port());  // its RESPMOD is the child's first object
  if (HasFatalFailure()) return;
  {
    Connection second(server_->port());
    ASSERT_TRUE(second.Send(Respmod("second")));
    const std::string answer = second.Answer(20);
    ASSERT_TRUE(Passed(answer)) << answer;
  }
  vantordtest::IcapClientRuns clients;

  // The limit is checked every 5 seconds.
  const char* reached = "Maximal number of requests=2 reached,shutdown";
  ASSERT_TRUE(WaitFor([&] { return server_->LogHas(reached); }, 30)) << server_->LogTail();
  const double begin = Now();
  pooled.ExpectStopped();
  EXPECT_TRUE(WaitFor([&] { return Gone(child); }, 20)) << server_->LogTail();
  const double ended = Now() - begin;
  RecordProperty("seconds until the child ended", std::to_string(ended));
  // Well before the hung-child check would end it (10 seconds for one child).
  EXPECT_LT(ended, 8) << server_->LogTail();
  const vantordtest::ClientExchange next = clients.Send(*server_, "next", "next body");
  EXPECT_TRUE(Answered(next)) << next.headers;
  EXPECT_LT(next.seconds, 8) << next.headers;
  EXPECT_FALSE(server_->LogHas("is probably hang")) << server_->LogTail();
}

// SIGHUP while a partial answer waits for its next send-delay step, with a
// client that sends the rest of its body only once the answer's HTTP header
// has come (a proxy reads no more from its origin until its own client gets
// data): the stopping child carries the answer on as without the stop, and
// ends once that answer is whole.
TEST_F(GracefulStop, RestartInsideAPartialAnswersSendDelayCarriesTheAnswerOn) {
  vantordtest::ServerOptions options;
  options.maxchildren = 1;
  options.idlechildren = 1;
  options.previewsize = "4096";
  options.maxsenddelaytime = 1;
  Start(options);
  const std::vector<pid_t> old_children = server_->Children();
  const size_t kSize = 1 << 20, kPreview = 4096, kMore = 60 * 1024, kStep = 64 * 1024;
  const std::string body = Pattern(kSize);
  const std::string http = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                           std::to_string(kSize) + "\r\n\r\n";
  const std::string icap =
      "RESPMOD icap://127.0.0.1/av/respmod ICAP/1.0\r\nHost: 127.0.0.1\r\nPreview: 4096\r\n"
      "Encapsulated: res-hdr=0, res-body=" +
      std::to_string(http.size()) + "\r\n\r\n";
  Connection client(server_->port());
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client.Send(icap + http + Chunk(body.substr(0, kPreview)) + "0\r\n\r\n"));
  std::string text;
  ASSERT_TRUE(client.ReadUntil(&text, 20, [](const std::string& t) { return Has(t, "\r\n\r\n"); })) << text;
  ASSERT_TRUE(Has(text, "ICAP/1.0 100 Continue")) << text;
  text.clear();
  ASSERT_TRUE(client.Send(Chunk(body.substr(kPreview, kMore))));
  usleep(300 * 1000);
  const double begin = Now();
  server_->Signal(SIGHUP);

  // The next step of the send delay brings the answer's HTTP header.
  const bool header =
      client.ReadUntil(&text, 10, [](const std::string& t) { return BodyOffset(t) != std::string::npos; });
  ASSERT_TRUE(header) << "within 10 s of SIGHUP only " << text.size() << " bytes came:\n" << text.substr(0, 300);
  // Only now the rest of the body; what the answer brings meanwhile is read.
  const auto nothing = [](const std::string&) { return false; };
  for (size_t at = kPreview + kMore; at < kSize; at += kStep) {
    ASSERT_TRUE(client.Send(Chunk(body.substr(at, kStep))));
    client.ReadUntil(&text, 0.001, nothing);
  }
  ASSERT_TRUE(client.Send("0\r\n\r\n"));
  std::string answered;
  const bool whole =
      client.ReadUntil(&text, 30, [&](const std::string& t) { return Dechunk(t, BodyOffset(t), &answered); });
  const double answer_seconds = Now() - begin;
  RecordProperty("seconds from SIGHUP to the whole answer", std::to_string(answer_seconds));
  ASSERT_TRUE(whole) << text.size() << " bytes of the answer came:\n" << text.substr(0, 300);
  EXPECT_TRUE(answered == body) << answered.size() << " bytes of " << kSize << " came back, or other bytes";
  EXPECT_LT(answer_seconds, 15);

  // The old child ended once this answer was whole, and not after the
  // client's patience.
  EXPECT_TRUE(WaitFor([&] { return std::all_of(old_children.begin(), old_children.end(), Gone); }, 30))
      << server_->LogTail();
  const double ended = Now() - begin;
  RecordProperty("seconds from SIGHUP to the old child's end", std::to_string(ended));
  EXPECT_LT(ended, answer_seconds + 10);
  EXPECT_FALSE(server_->LogHas("is probably hang")) << server_->LogTail();
}

// What one pipelining connection saw; empty `failure` when all was sound.
struct Pipelined {
  std::string failure;
  bool told_to_close = false;  // an answer said "Connection: close" before the last request
  // Closed in order before the answer to a request that left late (see
  // kSilentGraceSeconds), when nothing of it had reached the child.
  bool closed_before_late_request = false;
};

// A stopping child keeps a connection on which nothing has arrived for this
// long after its accept, or after its last answer went out, and then
// closes it as idle.
const double kSilentGraceSeconds = 0.5;

// One connection that pipelines a request for each body, whose answer
// carries the body back (all in one write, or one after another without
// waiting for answers) and then reads. Every answer must come whole and in
// order; the connection may end early only right after an answer that says
// "Connection: close", with nothing after it and in order, never by a
// reset. The one exception is a request that left kSilentGraceSeconds or
// more after the connect began or after the request before it left (the
// client's thread held up on a loaded host): a child stopped meanwhile may
// close the connection before its bytes arrive, after the answers before it
// (the child accepted the connection, or wrote the answer before, after the
// previous bytes left).
Pipelined Pipeline(int port, const std::vector<std::string>& bodies, bool at_once) {
  Pipelined result;
  const int count = static_cast<int>(bodies.size());
  std::string requests;
  for (const std::string& body : bodies) requests += RespmodEchoed(body);
  // The child accepts the connection after this.
  const double began = Now();
  Connection connection(port);
  if (!connection.ok()) {
    result.failure = "connect failed";
    return result;
  }
  // How long after the connect began, or after the request before it,
  // each request left.
  std::vector<double> gaps(static_cast<size_t>(count), 0);
  if (at_once) {
    connection.Send(requests);
    gaps[0] = Now() - began;
  } else {
    double last = began;
    for (int i = 0; i < count; ++i) {
      connection.Send(RespmodEchoed(bodies[static_cast<size_t>(i)]));
      const double now = Now();
      gaps[static_cast<size_t>(i)] = now - last;
      last = now;
      usleep(5000);
    }
  }
  std::string text;
  size_t from = 0;
  for (int i = 0; i < count; ++i) {
    const std::string which = "answer " + std::to_string(i + 1) + " of " + std::to_string(count);
    std::string body;
    size_t end = 0;
    const auto whole = [&](const std::string& t) {
      const size_t offset = BodyOffset(t, from);
      if (offset == std::string::npos) return false;
      if (Has(t.substr(from, t.find("\r\n\r\n", from) - from), "null-body=")) {
        end = offset;
        return true;
      }
      return Dechunk(t, offset, &body, &end);
    };
    if (!connection.ReadUntil(&text, 30, whole)) {
      const double gap = gaps[static_cast<size_t>(i)];
      if (connection.eof() && text.size() == from && gap >= kSilentGraceSeconds) {
        result.closed_before_late_request = true;
        return result;
      }
      if (!connection.eof())
        result.failure = which + " did not come";
      else if (connection.reset())
        result.failure = "reset before " + which;
      else if (text.size() > from)
        result.failure = which + " cut short";
      else
        result.failure = "closed before " + which + ", the answer before did not say so (" +
                         (at_once ? "sent at once, " : "sent one by one, ") + "its request left " +
                         std::to_string(gap) + " s after the " +
                         (i == 0 ? "connect began)" : "request before)");
      return result;
    }
    const std::string head = text.substr(from, text.find("\r\n\r\n", from) - from);
    if (!Passed(head)) {
      result.failure = which + " is " + head.substr(0, head.find("\r\n"));
      return result;
    }
    if (body != bodies[static_cast<size_t>(i)]) {
      result.failure = which + " carries another body";
      return result;
    }
    from = end;
    if (!Has(head, "Connection: close\r\n")) continue;
    // The server ends the connection in order, and sends nothing more.
    result.told_to_close = i + 1 < count;
    connection.ReadUntil(&text, 10, [](const std::string&) { return false; });
    if (!connection.eof())
      result.failure = "not closed within 10 s after " + which + ", which said it closes";
    else if (connection.reset())
      result.failure = "reset after " + which + ", which said it closes";
    else if (text.size() > from)
      result.failure = "bytes after " + which + ", which said it closes";
    return result;
  }
  return result;
}

// `count` requests whose bodies tell the connection (`tag`) and the request
// apart and grow by 200 bytes each.
Pipelined Pipeline(int port, int count, bool at_once, const std::string& tag) {
  std::vector<std::string> bodies;
  for (int i = 0; i < count; ++i)
    bodies.push_back(tag + " request " + std::to_string(i) + " " + std::string(static_cast<size_t>(200 * i), 'x'));
  return Pipeline(port, bodies, at_once);
}

// The request limit (1 and 3 objects per child; the limit is looked at
// every 5 seconds) with eight clients that pipeline 2 to 6 requests per
// connection: each child that stops answers every request that has reached
// the connection, read or not (all of a connection's requests where its
// client sent them in one go), says "Connection: close" on the answer after
// which it closes, and closes in order, so that no answer already sent is
// lost to a reset. A client thread held up before a request for longer than
// the child's grace (seen on a loaded host with sanitizers: 0.6 and 1.4 s
// between the connect and the first send) may find its connection closed
// before that request reached the child; such connections are only counted.
TEST_F(GracefulStop, RequestLimitWithPipeliningClientsAnswersWhatItReadAndSaysWhenItCloses) {
  for (unsigned limit : {1u, 3u}) {
    SCOPED_TRACE("maxreqsperchild " + std::to_string(limit));
    vantordtest::ServerOptions options;
    options.maxchildren = 2;
    options.idlechildren = 2;
    options.maxreqsperchild = limit;
    // Without bases only bodies passed by a filter count toward the limit.
    options.excludemimetype = "^text/plain";
    Start(options);
    if (HasFatalFailure()) return;
    std::atomic<bool> done(false);
    std::mutex lock;
    std::vector<std::string> failures;
    int connections = 0, told = 0, closed_before_late_request = 0;
    std::vector<std::thread> clients;
    for (int n = 0; n < 8; ++n) {
      clients.emplace_back([&, n] {
        for (int round = 0; !done; ++round) {
          const int count = 2 + (n + round) % 5;
          const bool at_once = (n + round) % 2 == 0;
          Pipelined outcome =
              Pipeline(server_->port(), count, at_once, std::to_string(n) + "." + std::to_string(round));
          if (outcome.failure.empty() && at_once && outcome.told_to_close)
            outcome.failure = "told to close before the last of " + std::to_string(count) + " requests sent at once";
          std::lock_guard<std::mutex> hold(lock);
          ++connections;
          if (outcome.told_to_close) ++told;
          if (outcome.closed_before_late_request) ++closed_before_late_request;
          if (!outcome.failure.empty()) failures.push_back(outcome.failure);
        }
      });
    }
    // Long enough for several children to reach their limit and stop.
    const double begin = Now();
    WaitFor([&] { return server_->LogCount("reached,shutdown") >= 3 && Now() - begin > 8; },
            40);
    done = true;
    for (std::thread& client : clients) client.join();
    const size_t stops = server_->LogCount("reached,shutdown");
    RecordProperty("connections, limit " + std::to_string(limit), std::to_string(connections));
    RecordProperty("told to close early, limit " + std::to_string(limit), std::to_string(told));
    RecordProperty("children stopped at their limit, limit " + std::to_string(limit), std::to_string(stops));
    RecordProperty("closed before a late request, limit " + std::to_string(limit),
                   std::to_string(closed_before_late_request));
    EXPECT_GE(stops, 2u) << server_->LogTail();
    std::string listed;
    for (size_t i = 0; i < failures.size() && i < 12; ++i) listed += failures[i] + "\n";
    EXPECT_TRUE(failures.empty()) << failures.size() << " of " << connections << " connections failed:\n" << listed;
    EXPECT_FALSE(server_->LogHas("is probably hang")) << server_->LogTail();
    server_->Signal(SIGTERM);
    server_.reset();
  }
}

// A stop (SIGHUP, or the child's request limit) that comes between a
// previewed RESPMOD's "100 Continue" and the start of its answer, with a
// client that behaves as a proxy does: it sends up to 64 KiB more at once
// and the rest of the body only once the answer's HTTP header has come. The
// body is scanned for real, over bases that find the test file, and with
// the error actions "deny" a body whose scan failed would not come back.
// The answer that the send delay starts after the stop says "Connection:
// close"; the client then sends the rest, the child scans the body while
// the answer waits, and the answer comes whole, byte for byte, before the
// connection ends in order. A client that pipelines its next request right
// after the body gets no answer to it: it was told the connection closes.
struct OwedAnswer {
  const char* name;
  bool request_limit;  // the child's request limit stops it; else SIGHUP
  size_t preview;
  size_t size;
  bool next_request;  // the client's next request follows the body at once
};

// Names the case in the test's listing.
void PrintTo(const OwedAnswer& c, std::ostream* out) { *out << c.name; }

class GracefulStopOwedAnswer : public GracefulStop, public ::testing::WithParamInterface<OwedAnswer> {};

TEST_P(GracefulStopOwedAnswer, StopBetweenContinueAndAnswerCarriesTheScannedAnswerWhole) {
  const std::string unavailable = vantordtest::EngineTestsUnavailable();
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  const OwedAnswer& c = GetParam();
  vantordtest::ServerOptions options;
  options.maxchildren = 1;
  options.idlechildren = 1;
  options.maxreqsperchild = c.request_limit ? 1 : 0;
  options.previewsize = std::to_string(c.preview);
  options.maxsenddelaytime = 1;
  options.baseserroraction = "deny";
  options.erroraction = "deny";
  options.reportlevel = 10;  // the child's "Child::signal(1)" when SIGHUP reaches it
  Start(options, true);
  if (HasFatalFailure()) return;
  const pid_t child = server_->Children().front();
  const size_t kMore = std::min<size_t>(64 * 1024, c.size - c.preview), kStep = 64 * 1024;
  const std::string body = Pattern(c.size);
  const std::string http = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                           std::to_string(c.size) + "\r\n\r\n";
  const std::string icap = "RESPMOD icap://127.0.0.1/av/respmod ICAP/1.0\r\nHost: 127.0.0.1\r\nPreview: " +
                           std::to_string(c.preview) + "\r\nEncapsulated: res-hdr=0, res-body=" +
                           std::to_string(http.size()) + "\r\n\r\n";
  Connection client(server_->port());
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client.Send(icap + http + Chunk(body.substr(0, c.preview)) + "0\r\n\r\n"));
  std::string text;
  ASSERT_TRUE(client.ReadUntil(&text, 20, [](const std::string& t) { return Has(t, "\r\n\r\n"); })) << text;
  ASSERT_TRUE(Has(text, "ICAP/1.0 100 Continue")) << text;
  text.clear();

  // The stop, seen by the child itself before the body goes on.
  if (c.request_limit) {
    Connection counted(server_->port());
    ASSERT_TRUE(counted.Send(Respmod("counted toward the limit")));
    const std::string answer = counted.Answer(20);
    ASSERT_TRUE(Has(answer, "ICAP/1.0 204")) << answer;
    ASSERT_TRUE(WaitFor([&] { return server_->LogHas("Maximal number of requests=1 reached,shutdown"); }, 30))
        << server_->LogTail();
  } else {
    server_->Signal(SIGHUP);
  }
  // The child's SIGHUP: from the manager at once, or, at the limit, once
  // the child's replacement serves.
  ASSERT_TRUE(WaitFor([&] { return server_->LogHas("Child::signal(" + std::to_string(SIGHUP) + ")"); }, 30))
      << server_->LogTail();
  const double begin = Now();
  ASSERT_TRUE(client.Send(Chunk(body.substr(c.preview, kMore))));
  ASSERT_TRUE(client.ReadUntil(&text, 20, [](const std::string& t) { return BodyOffset(t) != std::string::npos; }))
      << "only " << text.size() << " bytes came:\n"
      << text.substr(0, 300);
  const std::string head = text.substr(0, text.find("\r\n\r\n"));
  EXPECT_TRUE(Has(head, "ICAP/1.0 200 OK") && Has(head, "Connection: close\r\n")) << head;
  const auto nothing = [](const std::string&) { return false; };
  for (size_t at = c.preview + kMore; at < c.size; at += kStep) {
    ASSERT_TRUE(client.Send(Chunk(body.substr(at, kStep))));
    client.ReadUntil(&text, 0.001, nothing);
  }
  ASSERT_TRUE(client.Send(std::string("0\r\n\r\n") + (c.next_request ? RespmodEchoed("next request") : "")));
  std::string answered;
  size_t end = 0;
  const bool whole = client.ReadUntil(&text, 60, [&](const std::string& t) {
    return Dechunk(t, BodyOffset(t), &answered, &end);
  });
  RecordProperty("seconds from the stop to the whole answer", std::to_string(Now() - begin));
  ASSERT_TRUE(whole) << text.size() << " bytes of the answer came, " << answered.size() << " of them body bytes:\n"
                     << text.substr(0, 300) << server_->LogTail();
  EXPECT_TRUE(answered == body) << answered.size() << " bytes of " << c.size << " came back, or other bytes";
  // Its verdict came later from the engine's queue, not at once: the body
  // went to the engine (and, with the error actions "deny", came back only
  // because the engine found it clean).
  const std::string log = server_->LogText();
  bool scanned = false;
  const std::string queued = "IcapObjectEngine::ProcessObject() url=";
  for (size_t at = log.find(queued); at != std::string::npos && !scanned; at = log.find(queued, at + 1)) {
    const std::string line = log.substr(at, log.find('\n', at) - at);
    scanned = line.size() >= 4 && line.compare(line.size() - 4, 4, " OUT") == 0;
  }
  EXPECT_TRUE(scanned) << server_->LogTail();
  // Then the connection ends in order, with nothing after the answer.
  client.ReadUntil(&text, 10, nothing);
  EXPECT_TRUE(client.eof() && !client.reset()) << (client.eof() ? "reset" : "not closed within 10 s");
  EXPECT_EQ(text.size(), end) << text.substr(end, 300);
  EXPECT_TRUE(WaitFor([&] { return Gone(child); }, 30)) << server_->LogTail();
  EXPECT_FALSE(server_->LogHas("is probably hang")) << server_->LogTail();
}

INSTANTIATE_TEST_SUITE_P(
    Scanned, GracefulStopOwedAnswer,
    ::testing::Values(OwedAnswer{"RestartPreview4096Body1MiB", false, 4096, 1 << 20, false},
                      OwedAnswer{"RestartPreview1024Body200KiBNextRequestPipelined", false, 1024, 200 << 10, true},
                      OwedAnswer{"RequestLimitPreview1024Body1MiB", true, 1024, 1 << 20, false},
                      OwedAnswer{"RequestLimitPreview4096Body200KiB", true, 4096, 200 << 10, false}),
    [](const ::testing::TestParamInfo<OwedAnswer>& info) { return std::string(info.param.name); });

// A client shaped like c-icap-client: OPTIONS, then a RESPMOD whose ICAP
// header goes first and whose preview (the whole test file, with "ieof")
// follows, and which reads only once the whole answer has come. The
// answer that closes the connection (a stop between the two parts, or the
// client's own "Connection: close") is the block page. Where the stop ends
// the connection, the answer lies whole in the client's socket without the
// connection's end: a client that reads the answer and the end at once
// takes the answer for cut short. The end comes once the client has ended
// its side, without a reset. Where the client asked for the end, the end
// follows the whole answer at once.
struct ClosingAnswer {
  const char* name;
  bool restart;  // SIGHUP between the two parts; else the client asks to close
};

void PrintTo(const ClosingAnswer& c, std::ostream* out) { *out << c.name; }

class GracefulStopClosingAnswer : public GracefulStop, public ::testing::WithParamInterface<ClosingAnswer> {};

TEST_P(GracefulStopClosingAnswer, TheBlockPageLiesWholeInTheClientsSocketBeforeTheEnd) {
  const std::string unavailable = vantordtest::EngineTestsUnavailable();
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  const ClosingAnswer& c = GetParam();
  vantordtest::ServerOptions options;
  options.maxchildren = 1;
  options.idlechildren = 1;
  options.previewsize = "4096";
  options.reportlevel = 10;  // the child's "Child::signal(1)" when SIGHUP reaches it
  Start(options, true);
  if (HasFatalFailure()) return;
  const pid_t child = server_->Children().front();
  const std::string body = testsupport::EicarTestString();
  const std::string request = "GET http://origin.test/closing HTTP/1.0\r\n\r\n";
  const std::string response = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  const std::string icap = "RESPMOD icap://127.0.0.1/av/respmod ICAP/1.0\r\nHost: 127.0.0.1\r\nAllow: 204\r\n" +
                           std::string(c.restart ? "" : "Connection: close\r\n") +
                           "Preview: " + std::to_string(body.size()) + "\r\nEncapsulated: req-hdr=0, res-hdr=" +
                           std::to_string(request.size()) + ", res-body=" +
                           std::to_string(request.size() + response.size()) + "\r\n\r\n";
  Connection client(server_->port());
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client.Send(kOptions));
  const std::string options_answer = client.Answer(20);
  ASSERT_TRUE(Has(options_answer, "ICAP/1.0 200 OK")) << options_answer;
  ASSERT_TRUE(client.Send(icap));
  if (c.restart) {
    server_->Signal(SIGHUP);
    ASSERT_TRUE(WaitFor([&] { return server_->LogHas("Child::signal(" + std::to_string(SIGHUP) + ")"); }, 30))
        << server_->LogTail();
  }
  ASSERT_TRUE(client.Send(request + response + Chunk(body) + "0; ieof\r\n\r\n"));

  // Nothing is read until the whole answer has come.
  std::string waiting;
  const double end = Now() + 20;
  while (Now() < end) {
    char buffer[8192];
    const ssize_t n = recv(client.fd(), buffer, sizeof buffer, MSG_PEEK | MSG_DONTWAIT);
    waiting.assign(buffer, n > 0 ? static_cast<size_t>(n) : 0);
    const size_t head = waiting.find("\r\n\r\n");
    if (head != std::string::npos && waiting.find("\r\n0\r\n\r\n", head) != std::string::npos) break;
    usleep(20 * 1000);
  }
  pollfd record = {client.fd(), POLLRDHUP, 0};
  ASSERT_GE(poll(&record, 1, c.restart ? 0 : 500), 0);
  if (c.restart) {
    EXPECT_FALSE(record.revents & POLLRDHUP) << "the connection's end came with the answer";
  } else {
    EXPECT_TRUE(record.revents & POLLRDHUP) << "the end the client asked for did not follow the answer at once";
  }
  std::string answer = client.Answer(5);
  ASSERT_TRUE(Has(answer, "\r\n0\r\n\r\n")) << answer << server_->LogTail();
  const std::string head = answer.substr(0, answer.find("\r\n\r\n"));
  EXPECT_TRUE(Has(head, "ICAP/1.0 200 OK") && Has(head, "Connection: close\r\n")) << head;
  EXPECT_TRUE(Has(answer, "HTTP/1.1 403 Forbidden") && Has(answer, "EICAR-Test-File")) << answer;

  // The client ends its side; the server's end follows, in order.
  ASSERT_EQ(0, shutdown(client.fd(), SHUT_WR));
  EXPECT_TRUE(client.Closed(10)) << "not closed within 10 s";
  EXPECT_FALSE(client.reset());
  if (c.restart) {
    EXPECT_TRUE(WaitFor([&] { return Gone(child); }, 30)) << server_->LogTail();
  }
}

INSTANTIATE_TEST_SUITE_P(Closing, GracefulStopClosingAnswer,
                         ::testing::Values(ClosingAnswer{"RestartBetweenHeaderAndPreview", true},
                                           ClosingAnswer{"ClientAsksToClose", false}),
                         [](const ::testing::TestParamInfo<ClosingAnswer>& info) { return std::string(info.param.name); });

// How one request on a connection of its own ended.
enum class Outcome { kAnswered, kRefused, kReset, kClosedUnanswered, kNoAnswer, kWrongAnswer };

const char* OutcomeText(Outcome outcome) {
  switch (outcome) {
    case Outcome::kAnswered:
      return "answered";
    case Outcome::kRefused:
      return "refused";
    case Outcome::kReset:
      return "reset";
    case Outcome::kClosedUnanswered:
      return "closed without its answer";
    case Outcome::kNoAnswer:
      return "no answer within 20 s";
    case Outcome::kWrongAnswer:
      return "another answer";
  }
  return "?";
}

// One request on a new connection, with the connection's end told apart:
// refused, reset, closed early, no answer; a whole answer is right when
// `right` says so of the answer and its dechunked body.
Outcome SendOneRequest(int port, const std::string& request,
                       const std::function<bool(const std::string&, const std::string&)>& right) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    close(fd);
    return error == ECONNREFUSED ? Outcome::kRefused : Outcome::kReset;
  }
  Outcome outcome = Outcome::kNoAnswer;
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    outcome = Outcome::kReset;
  } else {
    std::string text, answered;
    const double end = Now() + 20;
    while (Now() < end) {
      if (Dechunk(text, BodyOffset(text), &answered)) {
        outcome = right(text, answered) ? Outcome::kAnswered : Outcome::kWrongAnswer;
        break;
      }
      pollfd record = {fd, POLLIN, 0};
      if (poll(&record, 1, 200) <= 0) continue;
      char buffer[4096];
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n < 0) {
        outcome = errno == ECONNRESET ? Outcome::kReset : Outcome::kClosedUnanswered;
        break;
      }
      if (n == 0) {
        outcome = Outcome::kClosedUnanswered;
        break;
      }
      text.append(buffer, static_cast<size_t>(n));
    }
  }
  close(fd);
  return outcome;
}

// One RESPMOD as c-icap-client sends it, whose body comes back unchanged.
Outcome SendOneRequest(int port, const std::string& body) {
  return SendOneRequest(port, RespmodEchoed(body), [&body](const std::string& text, const std::string& answered) {
    return Passed(text) && answered == body;
  });
}

// The test file as squid sends a download of it: the HTTP request and
// response headers, a preview of 1024 bytes that holds the whole body and
// ends with "ieof", 204 allowed. Right: the block page, whole.
Outcome SendTestFileAsSquid(int port) {
  const std::string body = testsupport::EicarTestString();
  const std::string request = "GET http://origin.test/eicar.com HTTP/1.1\r\nHost: origin.test\r\n\r\n";
  const std::string response = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n";
  const std::string icap = "RESPMOD icap://127.0.0.1/av/respmod ICAP/1.0\r\nHost: 127.0.0.1\r\nAllow: 204\r\n"
                           "Preview: 1024\r\nEncapsulated: req-hdr=0, res-hdr=" +
                           std::to_string(request.size()) + ", res-body=" +
                           std::to_string(request.size() + response.size()) + "\r\n\r\n";
  return SendOneRequest(port, icap + request + response + Chunk(body) + "0; ieof\r\n\r\n",
                        [](const std::string& text, const std::string& answered) {
                          return text.compare(0, 15, "ICAP/1.0 200 OK") == 0 &&
                                 Has(text.substr(0, BodyOffset(text)), "403 Forbidden") &&
                                 answered == "infected: EICAR-Test-File";
                        });
}

// Clients that each send one request per connection, over and over, until
// stopped: clean bodies, or the test file as squid sends it; what became
// of every request is counted.
class RequestLoad {
 public:
  RequestLoad(int port, int clients, bool test_file = false) {
    for (int n = 0; n < clients; ++n) {
      threads_.emplace_back([this, port, n, test_file] {
        for (int round = 0; !done_; ++round) {
          const std::string body =
              "client " + std::to_string(n) + " round " + std::to_string(round) + " " + Pattern(100 + 300 * (round % 7));
          const Outcome outcome = test_file ? SendTestFileAsSquid(port) : SendOneRequest(port, body);
          std::lock_guard<std::mutex> hold(lock_);
          ++counts_[static_cast<int>(outcome)];
        }
      });
    }
  }
  ~RequestLoad() { Stop(); }
  void Stop() {
    done_ = true;
    for (std::thread& thread : threads_)
      if (thread.joinable()) thread.join();
  }
  int count(Outcome outcome) {
    std::lock_guard<std::mutex> hold(lock_);
    return counts_[static_cast<int>(outcome)];
  }
  std::string Summary() {
    std::lock_guard<std::mutex> hold(lock_);
    std::string text;
    for (int i = 0; i < 6; ++i)
      text += std::string(OutcomeText(static_cast<Outcome>(i))) + ": " + std::to_string(counts_[i]) + "\n";
    return text;
  }

 private:
  std::atomic<bool> done_{false};
  std::mutex lock_;
  int counts_[6] = {0, 0, 0, 0, 0, 0};
  std::vector<std::thread> threads_;
};

bool AnyNew(const std::vector<pid_t>& now, const std::vector<pid_t>& before) {
  return std::any_of(now.begin(), now.end(),
                     [&](pid_t p) { return std::find(before.begin(), before.end(), p) == before.end(); });
}

// A client that sent a long RESPMOD whose body comes back and reads the
// answer at `pace` bytes a second, in a thread of its own, until it is told
// to read at full speed. Its receive buffer is small, so the answer waits
// on the server's side: in the child while the child's socket cannot take
// it, else in the socket, unacknowledged.
class SlowReader {
 public:
  SlowReader(int port, size_t size, size_t pace)
      : body_(Pattern(size)), request_(RespmodEchoed(body_)), step_(std::max<size_t>(pace / 40, 1)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    const int buffer = 64 * 1024;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (!connected_) return;
    // The request's first bytes go at once, as a proxy sends them: a child
    // that stops right after it accepted the connection finds them waiting
    // and answers, where it closes a connection that has carried nothing
    // for a moment. The request is made before the connect: making 8 MiB
    // of it took 150-250 ms under the emulator, more under load, and a
    // child stopped meanwhile closed the silent connection.
    const ssize_t first = send(fd_, request_.data(), std::min<size_t>(request_.size(), 16 * 1024),
                               MSG_NOSIGNAL | MSG_DONTWAIT);
    const size_t sent = first > 0 ? static_cast<size_t>(first) : 0;
    sender_ = std::thread([this, sent] {
      const std::string& request = request_;
      size_t at = sent;
      while (at < request.size()) {
        const ssize_t n = send(fd_, request.data() + at, request.size() - at, MSG_NOSIGNAL);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
    });
    reader_ = std::thread([this] {
      char buffer[4096];
      for (;;) {
        const size_t step = fast_ ? sizeof buffer : std::min(step_, sizeof buffer);
        const ssize_t n = recv(fd_, buffer, step, 0);
        if (n <= 0) {
          reset_ = n < 0 && errno == ECONNRESET;
          break;
        }
        {
          std::lock_guard<std::mutex> hold(lock_);
          text_.append(buffer, static_cast<size_t>(n));
          // Decoded only once the last chunk may have come.
          const bool ends = text_.size() >= 5 && text_.compare(text_.size() - 5, 5, "0\r\n\r\n") == 0;
          std::string body;
          if (ends && Dechunk(text_, BodyOffset(text_), &body)) {
            whole_ = body == body_;
            done_ = true;
            break;
          }
        }
        if (!fast_) usleep(25 * 1000);
      }
      done_ = true;
    });
  }
  ~SlowReader() {
    fast_ = true;
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
    if (sender_.joinable()) sender_.join();
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) close(fd_);
  }
  bool connected() const { return connected_; }
  size_t received() {
    std::lock_guard<std::mutex> hold(lock_);
    return text_.size();
  }
  void ReadFast() { fast_ = true; }
  bool done() const { return done_; }
  bool whole() const { return whole_; }
  bool reset() const { return reset_; }

 private:
  std::string body_;
  std::string request_;
  size_t step_;  // bytes per read, 40 reads a second
  int fd_ = -1;
  bool connected_ = false;
  std::thread sender_, reader_;
  std::mutex lock_;
  std::string text_;
  std::atomic<bool> fast_{false}, done_{false}, whole_{false}, reset_{false};
};

class Restart : public GracefulStop {};

// The ICAP children that the manager's report says it started (its
// "starting child" lines) at or after the byte `from` of the report, in
// that order.
std::vector<pid_t> StartedChildren(const vantordtest::Vantord& server, uint64_t from = 0) {
  std::vector<pid_t> started;
  const std::string prefix = "Child mgr: starting child ";
  for (const testsupport::FileFollower::Line& line : server.LogLines(prefix)) {
    const size_t open = line.text.find('(', line.text.find(prefix));
    if (line.offset >= from && open != std::string::npos)
      started.push_back(static_cast<pid_t>(atoi(line.text.c_str() + open + 1)));
  }
  return started;
}

// Where the report's first line that holds `part` begins; UINT64_MAX when
// none does.
uint64_t FirstLineOf(const vantordtest::Vantord& server, const std::string& part) {
  const std::vector<testsupport::FileFollower::Line> lines = server.LogLines(part);
  return lines.empty() ? UINT64_MAX : lines[0].offset;
}

// The manager's ICAP children that run now.
std::vector<pid_t> IcapChildren(const vantordtest::Vantord& server) {
  const std::vector<pid_t> started = StartedChildren(server);
  std::vector<pid_t> children;
  for (pid_t pid : server.Children())
    if (std::find(started.begin(), started.end(), pid) != started.end()) children.push_back(pid);
  return children;
}

// Looks at the daemon every 20 ms in a thread of its own while it runs:
// the manager's children, and whether its pid file holds its pid (never
// missing, never empty or another number). Which children were ICAP
// children (not a process that a server start forks on its way) the
// manager's report says: its "starting child" lines name each one.
class DaemonSampler {
 public:
  explicit DaemonSampler(const vantordtest::Vantord& server) {
    const pid_t manager = server.manager();
    const std::string path = server.pid_path();
    thread_ = std::thread([this, &server, manager, path] {
      while (!done_) {
        const std::vector<pid_t> children = server.Children();
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        char text[32] = {0};
        const ssize_t got = fd < 0 ? -1 : read(fd, text, sizeof text - 1);
        if (fd >= 0) close(fd);
        {
          std::lock_guard<std::mutex> hold(lock_);
          samples_.push_back(children);
          if (fd < 0)
            ++pid_file_missing_;
          else if (got <= 0 || atoi(text) != manager)
            ++pid_file_wrong_;
        }
        usleep(20 * 1000);
      }
    });
  }
  ~DaemonSampler() { Stop(); }
  void Stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // The most ICAP children seen at once, by the manager's report.
  size_t MostChildren(const vantordtest::Vantord& server) {
    const std::vector<pid_t> started = StartedChildren(server);
    std::lock_guard<std::mutex> hold(lock_);
    size_t most = 0;
    for (const std::vector<pid_t>& sample : samples_)
      most = std::max<size_t>(most, std::count_if(sample.begin(), sample.end(), [&](pid_t pid) {
                                return std::find(started.begin(), started.end(), pid) != started.end();
                              }));
    return most;
  }
  std::string Summary() {
    std::lock_guard<std::mutex> hold(lock_);
    return std::to_string(samples_.size()) + " samples: pid file missing " +
           std::to_string(pid_file_missing_) + " times, empty or wrong " + std::to_string(pid_file_wrong_) +
           " times";
  }
  int pid_file_faults() {
    std::lock_guard<std::mutex> hold(lock_);
    return pid_file_missing_ + pid_file_wrong_;
  }

 private:
  std::atomic<bool> done_{false};
  std::mutex lock_;
  std::vector<std::vector<pid_t> > samples_;
  int pid_file_missing_ = 0;
  int pid_file_wrong_ = 0;
  std::thread thread_;
};

// SIGHUP 20 times, 1.5 s apart, while clients send request after request,
// each on a connection of its own: four with clean bodies and, where the
// bases' module code runs, four with the test file as squid sends it, to a
// server with real bases whose error action lets a body pass (`erroraction
// skip`, as the sample configuration has it). The listen socket stays open
// across every restart and children accept throughout, so no connection is
// refused or reset; every request gets its whole answer, a clean body back
// unchanged and the test file blocked every time, whatever moment of a
// restart it meets (a scan sent as the restart's load began was lost with
// the local scan server: its verdict ERROR passed the test file, and a
// child renewing its engine client meanwhile ended with the request it
// held). The restarts replace the children. Then a storm of SIGHUPs, each
// before the children of the one before serve: still nothing is lost.
// Throughout, the manager never has more than twice `maxchildren` ICAP
// children, the pid file always holds its pid, and the start and the end
// of each old generation's stop are reported at the level of the start
// line (the sample's level shows them).
TEST_F(Restart, SighupsUnderLoadRefuseResetAndDropNothing) {
  const int kRestarts = 20;
  const bool scanning = vantordtest::EngineTestsUnavailable().empty();
  vantordtest::ServerOptions options;
  options.maxchildren = 4;
  options.idlechildren = 2;
  options.erroraction = "skip";
  // Without bases (where their module code cannot run) every body passes
  // unscanned, as the bases-error action skip lets it.
  options.baseserroraction = scanning ? "deny" : "skip";
  // The report level of the trace lines (the harness's): the manager names
  // there each child it starts, which tells the ICAP children counted
  // apart from the processes that the engine service forks on its way. The
  // lines of each stop are start-and-stop lines (" I]") all the same.
  options.reportlevel = 9;
  {
    // Where the daemon runs with the leak checker (the sanitizer tree), a
    // child's leak check at its exit holds the child under a tracer of its
    // own; the signals that every restart sends to the process group (the
    // pause and resume around the bases load) can end that tracer and leave
    // the child stopped for good. A storm sends many: here the daemon runs
    // without the leak check.
    const char* before = getenv("ASAN_OPTIONS");
    const std::string saved = before ? before : "";
    setenv("ASAN_OPTIONS", (saved.empty() ? std::string() : saved + ":").append("detect_leaks=0").c_str(), 1);
    Start(options, scanning);
    if (before)
      setenv("ASAN_OPTIONS", saved.c_str(), 1);
    else
      unsetenv("ASAN_OPTIONS");
  }
  if (HasFatalFailure()) return;
  DaemonSampler sampler(*server_);
  RequestLoad load(server_->port(), 4);
  std::unique_ptr<RequestLoad> test_file;
  if (scanning) test_file.reset(new RequestLoad(server_->port(), 4, true));
  // An operator's storm: the next SIGHUP does not wait for the restart
  // before, which may still load the bases.
  // The signals keep to their times on the steady clock, whatever the
  // looks at the report between them take.
  const std::vector<pid_t> before = server_->Children();
  size_t started = 0;
  auto next = std::chrono::steady_clock::now();
  for (int restart = 1; restart <= kRestarts; ++restart) {
    next += std::chrono::milliseconds(1500);
    std::this_thread::sleep_until(next);
    started = server_->LogCount("vantord is started");
    server_->Signal(SIGHUP);
  }
  EXPECT_TRUE(WaitFor([&] { return server_->LogCount("vantord is started") > started; }, 60))
      << server_->LogTail();
  EXPECT_TRUE(WaitFor([&] { return AnyNew(server_->Children(), before); }, 20));
  usleep(1500 * 1000);
  const std::string generation_stopped = "All the child processes of the configuration before terminated";
  const size_t stopped_before_storm = server_->LogCount(generation_stopped);
  next = std::chrono::steady_clock::now();
  for (int restart = 0; restart < 12; ++restart) {
    server_->Signal(SIGHUP);
    next += std::chrono::milliseconds(250);
    std::this_thread::sleep_until(next);
  }
  // The storm settles: no restart for 3 s, and the last one's children
  // serve alone.
  started = 0;
  double unchanged_since = Now();
  EXPECT_TRUE(WaitFor(
      [&] {
        const size_t now_started = server_->LogCount("vantord is started");
        if (now_started != started) {
          started = now_started;
          unchanged_since = Now();
        }
        return Now() - unchanged_since > 3 && server_->Children().size() <= options.maxchildren &&
               server_->LogCount(generation_stopped) > stopped_before_storm;
      },
      90))
      << sampler.Summary() << "\n"
      << server_->LogTail();
  usleep(1500 * 1000);
  sampler.Stop();
  load.Stop();
  if (test_file) test_file->Stop();
  const size_t most = sampler.MostChildren(*server_);
  RecordProperty("most ICAP children at once", std::to_string(most));
  RecordProperty("daemon samples", sampler.Summary());
  EXPECT_GE(most, static_cast<size_t>(options.idlechildren)) << "no ICAP child counted";
  EXPECT_LE(most, 2 * options.maxchildren) << sampler.Summary();
  EXPECT_EQ(0, sampler.pid_file_faults()) << sampler.Summary();
  EXPECT_TRUE(server_->LogHas(" I] Stopping ")) << server_->LogTail();
  EXPECT_TRUE(server_->LogHas(" I] All the child processes of the configuration before terminated")) << server_->LogTail();
  for (RequestLoad* each : {&load, test_file.get()}) {
    if (each == nullptr) continue;
    SCOPED_TRACE(each == &load ? "clean bodies" : "the test file");
    const std::string summary = each->Summary();
    RecordProperty(each == &load ? "clean bodies answered" : "test files blocked",
                   std::to_string(each->count(Outcome::kAnswered)));
    EXPECT_GT(each->count(Outcome::kAnswered), 20) << summary;
    EXPECT_EQ(0, each->count(Outcome::kRefused)) << summary;
    EXPECT_EQ(0, each->count(Outcome::kReset)) << summary;
    EXPECT_EQ(0, each->count(Outcome::kClosedUnanswered)) << summary;
    EXPECT_EQ(0, each->count(Outcome::kNoAnswer)) << summary;
    EXPECT_EQ(0, each->count(Outcome::kWrongAnswer)) << summary << server_->LogTail();
  }
  EXPECT_FALSE(server_->LogHas("is probably hang")) << server_->LogTail();
  EXPECT_FALSE(server_->LogHas("has been terminated with signal")) << server_->LogTail();
  if (scanning) {
    // (Without bases every renewal says that none are loaded.)
    EXPECT_FALSE(server_->LogHas("refresh error")) << server_->LogTail();
    EXPECT_FALSE(server_->LogHas(" ERROR")) << server_->LogTail();
  }
}

// The local scan server's workers: the processes of its group that hold
// none of the listening sockets (its leader and its acceptor hold them).
std::vector<pid_t> LocalWorkers(const std::string& temp_folder, pid_t group) {
  const std::map<unsigned long, std::string> listening = vantordtest::ListeningSockets(temp_folder);
  std::vector<pid_t> workers;
  for (const pid_t pid : vantordtest::GroupMembers(group)) {
    bool listens = false;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    for (const std::string& name : vantordtest::FolderEntries(fds)) {
      char target[256];
      const ssize_t n = readlink((fds + "/" + name).c_str(), target, sizeof(target) - 1);
      if (n <= 0) continue;
      target[n] = '\0';
      unsigned long inode = 0;
      if (sscanf(target, "socket:[%lu]", &inode) == 1 && listening.count(inode) != 0) listens = true;
    }
    if (!listens) workers.push_back(pid);
  }
  return workers;
}

// Has the engine-manager daemon at `socket` load the bases of `folder`, as
// any client of the daemon of the server's user may: the load ends the
// local scan server at once, whatever the server's manager has its
// children do meanwhile. The daemon's answer: "ok", or why not.
std::string LoadThroughDaemon(const std::string& socket, const std::string& folder) {
  if (Comm_Proto_Trans(COMM_TRANSPORT_UNIX) == nullptr) Comm_Init();
  Comm_Instance* instance = nullptr;
  if (Comm_Instance_Create(&instance) != COMM_OK) return "no instance";
  if (Comm_Instance_Bind(instance, COMM_TRANSPORT_UNIX, 0, socket.c_str()) != COMM_OK) {
    Comm_Instance_Destroy(instance, 1);
    return "cannot bind to " + socket;
  }
  manager_client_handle* client = nullptr;
  if (manager_Client_Sync(&client) != COMM_OK || client->ops->add_instance(instance) != COMM_OK) {
    Comm_Instance_Destroy(instance, 1);
    if (client != nullptr) client->ops->destroy();
    return "no client";
  }
  LoadBasesRequest request = {const_cast<char*>(folder.c_str()), {0, 0, 0}, MOX_BASES_EXTENDED};
  LoadBasesReply reply;
  const int rc = client->LoadBases(&request, &reply);
  std::string outcome = rc != COMM_OK ? "call failed: " + std::to_string(rc)
                        : reply.error_code != 0 ? "load failed: " + std::to_string(reply.error_code)
                                                : "ok";
  RpcFree(reply);
  client->ops->destroy();
  return outcome;
}

// The same from a process of the server's user (the service's clients
// talk only to servers of their own user or root): true when the daemon
// loaded.
bool LoadAsServerUser(const vantordtest::Vantord& server, const std::string& socket) {
  const pid_t helper = fork();
  if (helper == -1) return false;
  if (helper == 0) {
    if (getuid() == 0 && server.uid() != 0 && setuid(server.uid()) != 0) _exit(2);
    const std::string outcome = LoadThroughDaemon(socket, server.dir().file("bases"));
    if (outcome != "ok") fprintf(stderr, "load through the daemon: %s\n", outcome.c_str());
    _exit(outcome == "ok" ? 0 : 1);
  }
  int status = -1;
  while (waitpid(helper, &status, 0) == -1 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// An old child owes the answer for the test file, whose scan waits in a
// worker of the local scan server (the test has stopped the worker), when
// SIGHUP comes; the restart's load waits for that scan. A load of the
// bases that the daemon takes meanwhile from another of its clients ends
// that local scan server with the scan owed on it. The scan is done by
// the new server: the test file is blocked (the error action would let it
// pass), and no scanning error is reported. The restart then goes on, and
// the test file sent through it, to old and new children, is blocked
// every time.
TEST_F(Restart, AScanOwedWhenALoadReplacesTheLocalServerIsDoneByTheNewOne) {
  const std::string unavailable = vantordtest::EngineTestsUnavailable();
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  vantordtest::ServerOptions options;
  options.maxchildren = 1;
  options.idlechildren = 1;
  options.erroraction = "skip";
  options.baseserroraction = "skip";
  options.reportlevel = 9;  // "AV scanning has been started"
  Start(options, true);
  if (HasFatalFailure()) return;
  const vantordtest::EngineGroups engine = vantordtest::FindEngine(server_->temp_folder(), server_->manager());
  ASSERT_GT(engine.local, 1);
  ASSERT_FALSE(engine.daemon_socket.empty());
  // The child's connection to the local scan server, and its worker.
  ASSERT_EQ(Outcome::kAnswered, SendTestFileAsSquid(server_->port()));
  const std::vector<pid_t> workers = LocalWorkers(server_->temp_folder(), engine.local);
  ASSERT_FALSE(workers.empty()) << "no worker of the local scan server";
  // The workers end with the server that the load ends: only one that is
  // still the process stopped here (not a later one given its number) is
  // continued at the end.
  struct Continue {
    std::vector<std::pair<pid_t, unsigned long long>> workers;
    ~Continue() {
      for (const auto& worker : workers)
        if (vantordtest::ProcessStartTicks(worker.first) == worker.second) kill(worker.first, SIGCONT);
    }
  } continue_workers;
  for (const pid_t worker : workers) {
    const unsigned long long ticks = vantordtest::ProcessStartTicks(worker);
    ASSERT_NE(0u, ticks);
    ASSERT_EQ(0, kill(worker, SIGSTOP));
    continue_workers.workers.emplace_back(worker, ticks);
  }

  const size_t started = server_->LogCount("AV scanning has been started");
  std::atomic<int> owed{-1};
  std::thread owed_client([&] { owed = static_cast<int>(SendTestFileAsSquid(server_->port())); });
  const bool sent = WaitFor([&] { return server_->LogCount("AV scanning has been started") > started; }, 20);
  usleep(300 * 1000);
  const bool answered_early = owed != -1;
  const size_t restarted = server_->LogCount("Groups validation");
  server_->Signal(SIGHUP);
  const bool restart_began = WaitFor([&] { return server_->LogCount("Groups validation") > restarted; }, 20);
  usleep(300 * 1000);
  const bool loaded = LoadAsServerUser(*server_, engine.daemon_socket);
  owed_client.join();
  ASSERT_TRUE(sent) << server_->LogTail();
  ASSERT_FALSE(answered_early) << "the scan was not owed on the stopped worker";
  EXPECT_TRUE(restart_began) << server_->LogTail();
  EXPECT_TRUE(loaded);
  EXPECT_EQ(Outcome::kAnswered, static_cast<Outcome>(owed.load()))
      << OutcomeText(static_cast<Outcome>(owed.load())) << "\n"
      << server_->LogTail();

  // The restart goes on: its own load, its children, the old child's end.
  ASSERT_TRUE(WaitFor([&] { return server_->LogCount("vantord is started") >= 2; }, 60)) << server_->LogTail();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Outcome::kAnswered, SendTestFileAsSquid(server_->port())) << i;
  EXPECT_EQ(0u, server_->LogCount("scanning error")) << server_->LogTail();
  EXPECT_FALSE(server_->LogHas(" ERROR")) << server_->LogTail();
}

// A client reads a 2 MiB answer at some 80 KB/s when SIGHUP comes; the
// answer has all left its child, but most of it is not yet acknowledged.
// The restart's new children answer fresh requests at once; the old child
// closes the connection as a graceful stop does, and its lingering close
// ends within its total time although the client keeps reading, so the old
// child is gone long before the slow client is done. The slow client still
// gets the whole answer, which the kernel goes on sending, and an orderly
// end.
TEST_F(Restart, ASlowReaderHoldsNoNewConnectionAndItsOldChildOnlyForAWhile) {
  vantordtest::ServerOptions options;
  options.maxchildren = 2;
  options.idlechildren = 1;
  Start(options);
  if (HasFatalFailure()) return;
  const std::vector<pid_t> old_children = server_->Children();
  SlowReader slow(server_->port(), 2 << 20, 80 * 1024);
  ASSERT_TRUE(slow.connected());
  ASSERT_TRUE(WaitFor([&] { return slow.received() > 32 * 1024; }, 20)) << "the answer did not begin";

  const double begin = Now();
  server_->Signal(SIGHUP);
  vantordtest::IcapClientRuns clients;
  clients.SetTimeLimit(20);
  usleep(500 * 1000);
  for (int i = 0; i < 4; ++i) clients.Launch(*server_, "fresh" + std::to_string(i), "fresh body");
  for (const auto& exchange : clients.Collect())
    EXPECT_TRUE(Answered(*exchange) && exchange->seconds < 5)
        << exchange->name << " after " << exchange->seconds << " s:\n"
        << exchange->headers;
  EXPECT_TRUE(AnyNew(server_->Children(), old_children)) << "the restart's children serve";
  RecordProperty("seconds from SIGHUP until fresh requests were answered", std::to_string(Now() - begin));

  EXPECT_TRUE(WaitFor([&] { return std::all_of(old_children.begin(), old_children.end(), Gone); }, 20))
      << server_->LogTail();
  RecordProperty("seconds from SIGHUP until the old child ended", std::to_string(Now() - begin));
  EXPECT_FALSE(slow.done()) << "the slow client was done: " << slow.received() << " bytes";
  slow.ReadFast();
  ASSERT_TRUE(WaitFor([&] { return slow.done(); }, 60)) << slow.received() << " bytes came";
  EXPECT_TRUE(slow.whole()) << "the slow answer came cut or changed: " << slow.received() << " bytes";
  EXPECT_FALSE(slow.reset());
  EXPECT_FALSE(server_->LogHas("is probably hang")) << server_->LogTail();
}

// The request limit with a single child that still sends a 6 MiB answer to
// a client reading some 40 KB/s: the stopping child is replaced at once,
// and the replacement answers a fresh request while the old child still
// owes the slow answer, which then comes whole.
TEST_F(Restart, AChildAtItsRequestLimitIsReplacedWhileItFinishes) {
  vantordtest::ServerOptions options;
  options.maxchildren = 1;
  options.idlechildren = 1;
  options.maxreqsperchild = 1;
  // Without bases only bodies passed by a filter count toward the limit.
  options.excludemimetype = "^text/plain";
  Start(options);
  if (HasFatalFailure()) return;
  const pid_t child = server_->Children().front();
  SlowReader slow(server_->port(), 6 << 20, 40 * 1024);
  ASSERT_TRUE(slow.connected());
  ASSERT_TRUE(WaitFor([&] { return slow.received() > 64 * 1024; }, 20)) << "the answer did not begin";
  // The limit is looked at every 5 seconds.
  ASSERT_TRUE(WaitFor([&] { return server_->LogHas("Maximal number of requests=1 reached"); }, 20))
      << server_->LogTail();
  vantordtest::IcapClientRuns clients;
  clients.SetTimeLimit(20);
  const vantordtest::ClientExchange next = clients.Send(*server_, "next", "next body");
  EXPECT_TRUE(Answered(next) && next.seconds < 5) << "after " << next.seconds << " s:\n" << next.headers;
  EXPECT_FALSE(slow.done()) << "the slow answer ended early: " << slow.received() << " bytes";
  EXPECT_FALSE(Gone(child)) << "the stopping child went before its answer";
  slow.ReadFast();
  ASSERT_TRUE(WaitFor([&] { return slow.done(); }, 60)) << slow.received() << " bytes came";
  EXPECT_TRUE(slow.whole());
  EXPECT_TRUE(WaitFor([&] { return Gone(child); }, 20)) << server_->LogTail();
}

// A child sent SIGHUP (by a restart, or at its request limit once its
// replacement serves) that still owes a slow reader an 8 MiB answer is
// stopped (SIGSTOP) for a moment and continued. It is not ended for the
// stop: a fresh request is answered by the new child meanwhile (the
// stopped one never counts as one that accepts), and once continued it
// takes its SIGHUP, sends the whole answer and exits 0.
struct OwingStop {
  const char* name;
  bool restart;  // else the child's request limit
};

void PrintTo(const OwingStop& c, std::ostream* out) { *out << c.name; }

class StoppedWhileOwing : public Restart, public ::testing::WithParamInterface<OwingStop> {};

TEST_P(StoppedWhileOwing, TheChildSentSighupDeliversTheWholeAnswerOnceContinued) {
  vantordtest::ServerOptions options;
  options.maxchildren = 1;
  options.idlechildren = 1;
  options.maxreqsperchild = GetParam().restart ? 0 : 1;
  // Without bases only bodies passed by a filter count toward the limit.
  options.excludemimetype = "^text/plain";
  Start(options);
  if (HasFatalFailure()) return;
  const pid_t child = server_->Children().front();
  SlowReader slow(server_->port(), 8 << 20, 40 * 1024);
  ASSERT_TRUE(slow.connected());
  ASSERT_TRUE(WaitFor([&] { return slow.received() > 64 * 1024; }, 20)) << "the answer did not begin";
  const auto count = [&](const std::string& text) { return server_->LogCount(text); };
  if (GetParam().restart) {
    server_->Signal(SIGHUP);
    ASSERT_TRUE(WaitFor([&] { return count("Stopping 1 child processes of the configuration before") == 1; }, 20))
        << server_->LogTail();
  } else {
    // The limit is looked at every 5 seconds.
    const std::string stopped = "Child " + std::to_string(child) + " at its request limit is stopped";
    ASSERT_TRUE(WaitFor([&] { return count(stopped) == 1; }, 20)) << server_->LogTail();
  }
  kill(child, SIGSTOP);
  // Stopped, or already ended for the stop.
  ASSERT_TRUE(WaitFor(
      [&] {
        const char state = vantordtest::ProcessState(child);
        return state == 'T' || state == 'Z' || state == 0;
      },
      5));
  // The stop wakes the manager at once; the new child answers meanwhile.
  vantordtest::IcapClientRuns clients;
  clients.SetTimeLimit(20);
  const vantordtest::ClientExchange next = clients.Send(*server_, "next", "next body");
  EXPECT_TRUE(Answered(next) && next.seconds < 5) << "after " << next.seconds << " s:\n" << next.headers;
  EXPECT_FALSE(WaitFor([&] { return vantordtest::ProcessState(child) != 'T'; }, 1)) << "ended for the stop\n"
                                                                                   << server_->LogTail();
  kill(child, SIGCONT);
  EXPECT_FALSE(slow.done()) << "the answer ended while the child was stopped: " << slow.received() << " bytes";
  slow.ReadFast();
  ASSERT_TRUE(WaitFor([&] { return slow.done(); }, 60)) << slow.received() << " bytes came";
  EXPECT_TRUE(slow.whole()) << slow.received() << " bytes came";
  const std::string exited = "Child process " + std::to_string(child) + " has been exited with exit code 0";
  EXPECT_TRUE(WaitFor([&] { return count(exited) == 1; }, 20)) << server_->LogTail();
  EXPECT_EQ(0u, count("Child mgr (" + std::to_string(child) + ") is stopped and cannot take its signal"));
}

INSTANTIATE_TEST_SUITE_P(SentSighup, StoppedWhileOwing,
                         ::testing::Values(OwingStop{"ByARestart", true}, OwingStop{"AtItsRequestLimit", false}),
                         [](const ::testing::TestParamInfo<OwingStop>& info) { return std::string(info.param.name); });

// A restart whose configuration moves the listen address: to another port
// (the old port closes once the old children have stopped), and from one
// address to all addresses on the same port (the old socket holds the port
// until the old children have closed their copies). Requests to the new
// address are answered.
TEST_F(Restart, AMovedListenAddressIsOpenedAndTheOldOneClosed) {
  for (const bool same_port : {false, true}) {
    SCOPED_TRACE(same_port ? "all addresses, same port" : "another port");
    vantordtest::ServerOptions options;
    options.maxchildren = 2;
    options.idlechildren = 1;
    Start(options);
    if (HasFatalFailure()) return;
    const int old_port = server_->port();
    ASSERT_EQ(Outcome::kAnswered, SendOneRequest(old_port, "before"));
    if (same_port) {
      options.port = old_port;
      options.listenhost = "0.0.0.0";
    } else {
      options.port = testsupport::FreeLoopbackPort();
    }
    options.timeout = 0;
    server_->Configure(options);
    server_->Signal(SIGHUP);
    ASSERT_TRUE(WaitFor([&] { return server_->LogCount("vantord is started") >= 2; }, 30))
        << server_->LogTail();
    EXPECT_EQ(Outcome::kAnswered, SendOneRequest(options.port, "after")) << server_->LogTail();
    if (!same_port) {
      EXPECT_TRUE(WaitFor([&] { return SendOneRequest(old_port, "old port") == Outcome::kRefused; }, 20))
          << "the old port still takes connections";
    }
    server_->Signal(SIGTERM);
    server_.reset();
  }
}

// More pipelined requests than a connection keeps unsent answers for (64)
// behind a body whose scan runs until its time limit (3 seconds; the error
// action "skip" passes the body then). The child stops reading while the
// answers wait and reads on once they drain; every answer comes whole,
// byte for byte, and in order. A SIGHUP while the child has stopped
// reading (its log says when) finds the connection busy: every request is
// still answered, only the last answer says "Connection: close", the
// connection then ends in order and the child is gone.
struct SlowPipeline {
  const char* name;
  int requests;
  bool restart;  // SIGHUP while reading is paused
};

void PrintTo(const SlowPipeline& c, std::ostream* out) { *out << c.name; }

class PipelineBehindASlowScan : public GracefulStop, public ::testing::WithParamInterface<SlowPipeline> {};

TEST_P(PipelineBehindASlowScan, EveryAnswerComesWholeAndInOrder) {
  const std::string unavailable = vantordtest::EngineTestsUnavailable();
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  const SlowPipeline& c = GetParam();
  vantordtest::ServerOptions options;
  options.maxchildren = 1;
  options.idlechildren = 1;
  options.maxscantime = 3;
  options.maxsenddelaytime = 1;
  options.erroraction = "skip";
  Start(options, true);
  if (HasFatalFailure()) return;
  const pid_t child = server_->Children().front();
  std::vector<std::string> bodies = {"LOOP" + std::string(2000, 'l')};  // a scan that runs until the limit
  for (int i = 1; i < c.requests; ++i) bodies.push_back("pipelined request " + std::to_string(i));
  const double begin = Now();
  Pipelined outcome;
  bool paused = true;
  if (c.restart) {
    std::thread client([&] { outcome = Pipeline(server_->port(), bodies, true); });
    paused = WaitFor([&] { return server_->LogHas("Reading paused"); }, 30);
    if (paused) server_->Signal(SIGHUP);
    client.join();
  } else {
    outcome = Pipeline(server_->port(), bodies, true);
  }
  RecordProperty("seconds to the last answer", std::to_string(Now() - begin));
  ASSERT_TRUE(paused) << server_->LogTail();
  EXPECT_TRUE(outcome.failure.empty()) << outcome.failure << "\n" << server_->LogTail();
  EXPECT_FALSE(outcome.closed_before_late_request) << server_->LogTail();
  EXPECT_FALSE(outcome.told_to_close) << "every request is answered";
  EXPECT_TRUE(server_->LogHas("Reading paused") && server_->LogHas("Reading resumed")) << server_->LogTail();
  EXPECT_TRUE(server_->LogHas(" ERROR\n")) << "the first scan ran until its limit\n" << server_->LogTail();
  if (!c.restart) return;
  EXPECT_TRUE(WaitFor([&] { return Gone(child); }, 30)) << server_->LogTail();
  EXPECT_FALSE(server_->LogHas("is probably hang")) << server_->LogTail();
}

INSTANTIATE_TEST_SUITE_P(
    Scanned, PipelineBehindASlowScan,
    ::testing::Values(SlowPipeline{"Pipelined70", 70, false},
                      SlowPipeline{"Pipelined100RestartWhileReadingIsPaused", 100, true}),
    [](const ::testing::TestParamInfo<SlowPipeline>& info) { return std::string(info.param.name); });


// The numbers of the notifiers' process groups (each notifier is a server
// in a session of its own), in the order they started.
std::vector<pid_t> NotifierGroups(const vantordtest::Vantord& server) {
  std::vector<pid_t> groups;
  const std::string prefix = "PROCESS pid = ", suffix = " Notify server has been started";
  for (const testsupport::FileFollower::Line& line : server.LogLines(suffix)) {
    const size_t begin = line.text.rfind(prefix, line.text.find(suffix));
    if (begin != std::string::npos) groups.push_back(std::stoi(line.text.substr(begin + prefix.size())));
  }
  return groups;
}

// The private folders of the notifiers, in the order they started.
std::vector<std::string> NotifierFolders(const vantordtest::Vantord& server) {
  std::vector<std::string> folders;
  const std::string prefix = "Notify server address=";
  for (const testsupport::FileFollower::Line& line : server.LogLines(prefix)) {
    const std::string address = line.text.substr(line.text.find(prefix) + prefix.size());
    folders.push_back(address.substr(0, address.rfind('/')));
  }
  return folders;
}

// SIGHUP while an old child still receives a body that proves to be the
// test file: the notification it owes runs the script of the configuration
// before, once, through the notifier of that configuration, while a request
// after the restart runs the new script. The old script runs on after the
// old generation has ended and its notifier was stopped: meanwhile the
// manager supervises as ever (the only child, killed then, is reaped and
// replaced, and a request is answered within seconds), and the old
// notifier keeps its folder, which holds the script's copy, until the
// script has ended; then its processes and its folder go. The new one's
// go with the daemon.
TEST_F(Restart, AnOldChildsNotificationIsServedByTheNotifierOfItsConfiguration) {
  const std::string unavailable = vantordtest::EngineTestsUnavailable();
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  server_.reset(new vantordtest::Vantord());
  // The scripts run as the daemon's user, who writes their record.
  const std::string folder = server_->dir().file("scripts");
  ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
  if (geteuid() == 0) {
    ASSERT_EQ(0, chown(folder.c_str(), server_->uid(), getegid()));
  }
  const std::string log = folder + "/notified";
  const auto notified = [&] { return testsupport::FileExists(log) ? testsupport::ReadFile(log) : std::string(); };
  // The old script runs until the test releases it.
  const std::string release = folder + "/release", old_done = folder + "/old-done";
  for (const char* tag : {"old", "new"}) {
    const std::string script = folder + "/" + tag + ".sh";
    std::string text = "#!/bin/sh\nprintf '%s %s\\n' " + std::string(tag) + " \"$1\" >> " + log + "\n";
    if (std::string(tag) == "old")
      text += "while [ ! -e " + release + " ]; do sleep 0.1; done\n: > " + old_done + "\n";
    testsupport::WriteFile(script, text);
    ASSERT_EQ(0, chmod(script.c_str(), 0755));
  }
  vantordtest::ServerOptions options;
  options.maxchildren = 1;
  options.idlechildren = 1;
  options.reportlevel = 10;  // the notifiers' start and the child's "Child::signal(1)"
  options.notifyscript = folder + "/old.sh %URL%";
  options.timeout = 0;
  server_->Configure(options);
  vantordtest::PrepareScanning(*server_);
  ASSERT_GT(server_->Start(), 0) << server_->StartError() << server_->LogTail();
  const std::vector<pid_t> old_children = server_->WaitChildren(1);
  ASSERT_FALSE(old_children.empty()) << server_->LogTail();
  ASSERT_TRUE(WaitFor([&] { return NotifierGroups(*server_).size() == 1; }, 30)) << server_->LogTail();
  const pid_t old_notifier = NotifierGroups(*server_)[0];
  ASSERT_FALSE(vantordtest::GroupMembers(old_notifier).empty());

  const std::string eicar = testsupport::EicarTestString();
  const auto request = [](const std::string& url, size_t size) {
    const std::string http = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                             std::to_string(size) + "\r\n\r\n";
    const std::string req = "GET " + url + " HTTP/1.1\r\nHost: origin.test\r\n\r\n";
    return "RESPMOD icap://127.0.0.1/av/respmod ICAP/1.0\r\nHost: 127.0.0.1\r\nAllow: 204\r\n"
           "Encapsulated: req-hdr=0, res-hdr=" +
           std::to_string(req.size()) + ", res-body=" + std::to_string(req.size() + http.size()) + "\r\n\r\n" +
           req + http;
  };
  // The old child holds a request whose body has only begun.
  Connection held(server_->port());
  ASSERT_TRUE(held.ok());
  ASSERT_TRUE(held.Send(request("http://origin.test/held", eicar.size()) + Chunk(eicar.substr(0, 10))));
  ASSERT_TRUE(WaitFor([&] { return server_->LogHas("New connection ip="); }, 10)) << server_->LogTail();

  options.notifyscript = folder + "/new.sh %URL%";
  options.port = server_->port();
  server_->Configure(options);
  server_->Signal(SIGHUP);
  ASSERT_TRUE(WaitFor([&] { return server_->LogHas("Child::signal(" + std::to_string(SIGHUP) + ")"); }, 60))
      << server_->LogTail();
  ASSERT_EQ(2u, NotifierGroups(*server_).size()) << server_->LogTail();
  const pid_t new_notifier = NotifierGroups(*server_)[1];

  // The rest of the body, after the restart: blocked and notified by the old script.
  ASSERT_TRUE(held.Send(Chunk(eicar.substr(10)) + "0\r\n\r\n"));
  const std::string blocked = held.Answer(30);
  EXPECT_TRUE(Has(blocked, "403")) << blocked;
  const std::string old_line = "old http://origin.test/held\n";
  EXPECT_TRUE(WaitFor([&] { return Has(notified(), old_line); }, 30))
      << notified() << server_->LogTail();

  // A request after the restart: the new script.
  Connection fresh(server_->port());
  ASSERT_TRUE(fresh.Send(request("http://origin.test/fresh", eicar.size()) + Chunk(eicar) + "0\r\n\r\n"));
  const std::string fresh_answer = fresh.Answer(30);
  EXPECT_TRUE(Has(fresh_answer, "403")) << fresh_answer;
  const std::string new_line = "new http://origin.test/fresh\n";
  EXPECT_TRUE(WaitFor([&] { return Has(notified(), new_line); }, 30))
      << notified() << server_->LogTail();

  // The old generation ends, and its notifier is stopped while its script
  // still runs.
  EXPECT_TRUE(WaitFor([&] { return std::all_of(old_children.begin(), old_children.end(), Gone); }, 60))
      << server_->LogTail();
  ASSERT_TRUE(WaitFor(
      [&] {
        return server_->LogHas("All the child processes of the configuration before terminated");
      },
      30))
      << server_->LogTail();
  ASSERT_EQ(2u, NotifierFolders(*server_).size()) << server_->LogTail();
  const std::string old_folder = NotifierFolders(*server_)[0];
  EXPECT_TRUE(testsupport::FileExists(old_folder));
  EXPECT_FALSE(vantordtest::GroupMembers(old_notifier).empty()) << "the old script has ended";

  // Meanwhile the only child dies: it is reaped and replaced at once, and
  // a request is answered within seconds.
  const std::vector<pid_t> current = server_->Children();
  ASSERT_EQ(1u, current.size());
  const double killed_at = Now();
  kill(current[0], SIGKILL);
  EXPECT_EQ(Outcome::kAnswered, SendOneRequest(server_->port(), "after the kill")) << server_->LogTail();
  const double answered_after = Now() - killed_at;
  RecordProperty("seconds from the kill to the answer", std::to_string(answered_after));
  EXPECT_LT(answered_after, 10) << server_->LogTail();
  EXPECT_TRUE(WaitFor([&] { return vantordtest::ProcessState(current[0]) == 0; }, 10)) << "left a zombie";
  EXPECT_TRUE(testsupport::FileExists(old_folder)) << "the folder went while the script ran";
  EXPECT_FALSE(testsupport::FileExists(old_done));

  // The script ends: the old notifier's processes and folder go.
  testsupport::WriteFile(release, "");
  EXPECT_TRUE(WaitFor([&] { return vantordtest::GroupMembers(old_notifier).empty(); }, 60)) << server_->LogTail();
  EXPECT_TRUE(WaitFor([&] { return !testsupport::FileExists(old_folder); }, 30)) << server_->LogTail();
  EXPECT_TRUE(testsupport::FileExists(old_done)) << "the old script did not run to its end";
  EXPECT_FALSE(server_->LogHas("killed after")) << server_->LogTail();
  EXPECT_FALSE(vantordtest::GroupMembers(new_notifier).empty());
  EXPECT_EQ(old_line + new_line, notified());
  EXPECT_FALSE(server_->LogHas("System error on notification send")) << server_->LogTail();

  server_->Signal(SIGTERM);
  EXPECT_TRUE(vantordtest::GroupMembers(new_notifier).empty()) << server_->LogTail();
  EXPECT_TRUE(vantordtest::GroupMembers(old_notifier).empty());
  server_.reset();
}

// An OPTIONS on a connection of its own every `interval` seconds, in a
// thread of its own, until stopped; one not answered within `limit`
// seconds is missed (the port had no child that accepted). The connection
// stays open until the next probe, or with `hold` false closes once
// answered (the child is idle between probes).
class OptionsProbes {
 public:
  OptionsProbes(int port, double interval, double limit = 3, bool hold = true) : begin_(Now()) {
    thread_ = std::thread([this, port, interval, limit, hold] {
      while (!done_) {
        const double sent = Now();
        std::unique_ptr<Connection> probe(new Connection(port));
        const bool sent_whole = probe->ok() && probe->Send(kOptions);
        const std::string answer = sent_whole ? probe->Answer(limit) : std::string();
        const bool refused = !probe->ok();
        if (!hold) probe.reset();
        {
          std::lock_guard<std::mutex> hold(lock_);
          if (Has(answer, "ICAP/1.0 200 OK")) {
            ++answered_;
          } else {
            char line[128];
            snprintf(line, sizeof line, "sent at +%.1f s: %s; ", sent - begin_,
                     refused ? "refused" : answer.empty() ? "no answer" : "another answer");
            missed_ += line;
          }
        }
        while (!done_ && Now() < sent + interval) usleep(20 * 1000);
      }
    });
  }
  ~OptionsProbes() { Stop(); }
  void Stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int answered() {
    std::lock_guard<std::mutex> hold(lock_);
    return answered_;
  }
  // The probes that were not answered; empty when none.
  std::string missed() {
    std::lock_guard<std::mutex> hold(lock_);
    return missed_;
  }

 private:
  const double begin_;
  std::atomic<bool> done_{false};
  std::mutex lock_;
  int answered_ = 0;
  std::string missed_;
  std::thread thread_;
};

// The children that accepted connections in the report's lines from its
// byte `mark` on (a LogSize), one for each connection, by their lines
// "PROCESS pid = <pid> New connection".
std::vector<pid_t> Accepting(const vantordtest::Vantord& server, uint64_t mark) {
  const std::string prefix = "PROCESS pid = ", suffix = " New connection ip=";
  std::vector<pid_t> held;
  for (const testsupport::FileFollower::Line& line : server.LogLines(suffix)) {
    const size_t begin = line.text.rfind(prefix, line.text.find(suffix));
    if (line.offset >= mark && begin != std::string::npos)
      held.push_back(static_cast<pid_t>(atoi(line.text.c_str() + begin + prefix.size())));
  }
  return held;
}

// Opens connections with `open` (which holds them) until each of
// `children` has accepted one; false when 16 connections did not do it.
// Children that all sleep in poll share a burst: the connections go in
// bursts, one for each child that has none yet.
bool HoldEach(const vantordtest::Vantord& server, const std::vector<pid_t>& children,
              const std::function<void()>& open) {
  const uint64_t mark = server.LogSize();
  const auto holding = [&] { return Accepting(server, mark); };
  for (size_t opened = 0;;) {
    const std::vector<pid_t> held = holding();
    const size_t missing = std::count_if(children.begin(), children.end(), [&](pid_t pid) {
      return std::find(held.begin(), held.end(), pid) == held.end();
    });
    if (missing == 0) return true;
    if (opened + missing > 16) return false;
    for (size_t i = 0; i < missing; ++i) open();
    opened += missing;
    if (!WaitFor([&] { return holding().size() >= held.size() + missing; }, 10)) return false;
  }
}

// A RESPMOD whose body is cut after its first `sent` bytes: the child that
// reads it waits for the rest.
std::string HalfSentRespmod(size_t sent = 50) {
  const std::string whole = Respmod(Pattern(1000));
  return whole.substr(0, whole.find("\r\n\r\n", whole.find("\r\n\r\n") + 4) + 4 + 5 + sent);
}

// Holds each of `children` with a connection of its own that half sends a
// request (see HoldEach), one at a time: a child that serves connections
// takes a new one before children that sleep in poll wake, so one that
// another child accepts is closed again, and the next is tried a moment
// later (a child just started may not accept yet). False when 30 s of
// tries did not do it.
bool ClaimEach(const vantordtest::Vantord& server, const std::vector<pid_t>& children,
               std::vector<std::unique_ptr<Connection> >* held) {
  std::vector<pid_t> missing = children;
  for (const double end = Now() + 30; Now() < end && !missing.empty();) {
    const uint64_t mark = server.LogSize();
    std::unique_ptr<Connection> connection(new Connection(server.port()));
    if (!connection->ok() || !connection->Send(HalfSentRespmod())) return false;
    std::vector<pid_t> accepted;
    if (!WaitFor([&] { return !(accepted = Accepting(server, mark)).empty(); }, 10)) return false;
    const auto it = std::find(missing.begin(), missing.end(), accepted[0]);
    if (it == missing.end()) {
      usleep(100 * 1000);
      continue;
    }
    missing.erase(it);
    held->push_back(std::move(connection));
  }
  return missing.empty();
}

// Ends the probes and the sampler of a restart test: every probe was
// answered (more than `answered` of them), never more than `most` ICAP
// children ran at once, and no child was taken for hung.
void ExpectAChildAcceptedThroughout(const vantordtest::Vantord& server, OptionsProbes& probes,
                                    DaemonSampler& sampler, int answered, size_t most) {
  probes.Stop();
  sampler.Stop();
  EXPECT_TRUE(probes.missed().empty()) << probes.missed() << "\n" << server.LogTail();
  EXPECT_GT(probes.answered(), answered);
  const size_t seen = sampler.MostChildren(server);
  ::testing::Test::RecordProperty("most ICAP children at once", std::to_string(seen));
  EXPECT_LE(seen, most) << sampler.Summary();
  EXPECT_FALSE(server.LogHas("is probably hang")) << server.LogTail();
}

// The report says once that the restart waits for room, and once that
// the wait ended.
void ExpectOneRestartWaitForRoom(const vantordtest::Vantord& server) {
  const std::string log = server.LogText();
  EXPECT_EQ(1u, vantordtest::CountOf(log, "The restart waits for room")) << server.LogTail();
  EXPECT_EQ(1u, vantordtest::CountOf(log, "The wait for room for a new child process ended")) << server.LogTail();
  EXPECT_LT(log.find("The restart waits for room"), log.find("The wait for room for a new child process ended"));
}

// `maxchildren 1`: a request half sent to the only child, SIGHUP; once the
// new child serves, a request half sent to it, SIGHUP. The first old
// child owes its request until the network time-out ends it (14 s, longer
// than the 10 s a restart's new children have to begin serving; no
// partial answer begins meanwhile to restart it), and the
// two old children fill twice `maxchildren`: the last restart cannot
// start its child until then, and the child that accepts goes on until
// that child serves. An OPTIONS every second is always answered, and
// there are never more than 2 children.
TEST_F(Restart, TwoRestartsOverHalfSentRequestsKeepAChildAccepting) {
  vantordtest::ServerOptions options;
  options.maxchildren = 1;
  options.idlechildren = 1;
  options.maxsenddelaytime = 100;
  Start(options, false, 14);
  if (HasFatalFailure()) return;
  DaemonSampler sampler(*server_);
  const char* stopping = "Stopping 1 child processes of the configuration before";
  const auto count = [&](const char* text) { return server_->LogCount(text); };
  const std::vector<pid_t> owing = IcapChildren(*server_);
  ASSERT_EQ(1u, owing.size());
  std::vector<std::unique_ptr<Connection> > held;
  const auto half_send = [&] {
    held.emplace_back(new Connection(server_->port()));
    ASSERT_TRUE(held.back()->Send(HalfSentRespmod()));
  };
  ASSERT_TRUE(HoldEach(*server_, owing, half_send)) << server_->LogTail();
  server_->Signal(SIGHUP);
  ASSERT_TRUE(WaitFor([&] { return count(stopping) == 1; }, 30)) << "the new child serves\n" << server_->LogTail();
  std::vector<pid_t> accepting = IcapChildren(*server_);
  accepting.erase(std::remove(accepting.begin(), accepting.end(), owing[0]), accepting.end());
  ASSERT_EQ(1u, accepting.size());
  ASSERT_TRUE(HoldEach(*server_, accepting, half_send)) << server_->LogTail();
  // The time-out counts from the last body bytes a child got: one more byte
  // to the first old child, so that it owes its request for the whole 14 s
  // from here, however long the first restart took.
  const std::string more = HalfSentRespmod(51);
  ASSERT_TRUE(held.front()->Send(more.substr(more.size() - 1)));
  const double begin = Now();
  server_->Signal(SIGHUP);
  OptionsProbes probes(server_->port(), 1);
  // The first old child ends at its time-out; the last restart's child
  // starts then and serves, and the one that accepted meanwhile stops.
  EXPECT_TRUE(WaitFor([&] { return count(stopping) == 2; }, 45)) << server_->LogTail();
  EXPECT_TRUE(Gone(owing[0])) << "the one that accepted stopped before the first old child ended";
  RecordProperty("seconds from the second SIGHUP to the last restart's child serving", std::to_string(Now() - begin));
  usleep(1000 * 1000);
  ExpectAChildAcceptedThroughout(*server_, probes, sampler, 10, 2);
  EXPECT_EQ(3u, StartedChildren(*server_).size());
  ExpectOneRestartWaitForRoom(*server_);
}

// A pool of 4 children, all kept idle, with slow readers of 8 MiB
// answers (and half-sent uploads) on every child of two generations in
// turn, a SIGHUP after each: the old children fill twice `maxchildren`,
// the first generation's as stopping children that owe their answers, the
// second's still accepting. The last restart starts no child until the
// first generation's clients go; its children then start at once, and
// the second generation stops once one of them serves. An OPTIONS every half second is always
// answered, and there are never more than 8 ICAP children.
TEST_F(Restart, SlowReadersOnTwoGenerationsKeepAChildAcceptingWithinTwiceTheMaximum) {
  vantordtest::ServerOptions options;
  options.maxchildren = 4;
  // Every child of a generation starts before the test's connections come,
  // and none is ever a surplus idle one that the manager stops: a child
  // stopped just as it takes a connection may close it and end, as does
  // one whose only connection was a claim that landed on it and was closed
  // again, and the old children would then leave room at the last
  // restart.
  options.idlechildren = 4;
  Start(options);
  if (HasFatalFailure()) return;
  DaemonSampler sampler(*server_);
  std::vector<std::unique_ptr<SlowReader> > readers[2];
  std::vector<std::unique_ptr<Connection> > uploads[2];
  const auto count = [&](const char* text) { return server_->LogCount(text); };
  const char* started = "vantord is started";
  std::vector<pid_t> before;
  for (int generation = 0; generation < 2; ++generation) {
    SCOPED_TRACE("generation " + std::to_string(generation + 1));
    const auto read_slowly = [&] {
      readers[generation].emplace_back(new SlowReader(server_->port(), 8 << 20, 40 * 1024));
      ASSERT_TRUE(readers[generation].back()->connected());
    };
    // The generation's 4 children run, idle, first.
    ASSERT_TRUE(server_->WaitPool(options.idlechildren, before)) << server_->LogTail();
    // Two slow readers; half-sent uploads hold the generation's other
    // children (a child that sends to a reader takes new connections
    // before children that sleep in poll wake).
    const uint64_t mark = server_->LogSize();
    for (int i = 0; i < 2; ++i) read_slowly();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(WaitFor([&] { return Accepting(*server_, mark).size() >= 2; }, 10));
    const auto own = [&] {
      std::vector<pid_t> pids;
      for (pid_t pid : IcapChildren(*server_))
        if (std::find(before.begin(), before.end(), pid) == before.end()) pids.push_back(pid);
      return pids;
    };
    std::vector<pid_t> unheld;
    const std::vector<pid_t> held = Accepting(*server_, mark);
    for (pid_t pid : own())
      if (std::find(held.begin(), held.end(), pid) == held.end()) unheld.push_back(pid);
    ASSERT_TRUE(ClaimEach(*server_, unheld, &uploads[generation])) << server_->LogTail();
    ASSERT_EQ(4u, own().size()) << server_->LogTail();
    before = IcapChildren(*server_);
    const size_t starts = count(started);
    const size_t stops = count("Stopping 4 child processes of the configuration before");
    server_->Signal(SIGHUP);
    ASSERT_TRUE(WaitFor([&] { return count(started) > starts; }, 60)) << server_->LogTail();
    if (generation == 0) {
      ASSERT_TRUE(WaitFor([&] { return count("Stopping 4 child processes of the configuration before") > stops; }, 30))
          << "the second generation serves\n" << server_->LogTail();
    }
  }
  // The last restart: no room for its children; the second generation goes
  // on accepting well past the 10 s that new children have to begin
  // serving.
  OptionsProbes probes(server_->port(), 0.5);
  usleep(15 * 1000 * 1000);
  EXPECT_EQ(before.size(), IcapChildren(*server_).size()) << "children started beyond twice the maximum";
  // The first generation's readers go: its children end, and the last
  // restart's children start and serve.
  const size_t stops = count("Stopping 4 child processes of the configuration before");
  readers[0].clear();
  uploads[0].clear();
  EXPECT_TRUE(WaitFor([&] { return count("Stopping 4 child processes of the configuration before") > stops; }, 30))
      << server_->LogTail();
  usleep(1000 * 1000);
  ExpectAChildAcceptedThroughout(*server_, probes, sampler, 20, 2 * options.maxchildren);
  EXPECT_TRUE(AnyNew(IcapChildren(*server_), before)) << server_->LogTail();
  ExpectOneRestartWaitForRoom(*server_);
}

// `maxchildren 2` with six uploads held, partly sent, on both children:
// SIGHUP with `maxchildren 1`. The two old children that accept fill the
// new twice `maxchildren` by themselves: one of them (the one with fewer
// uploads) stops, and the other accepts past the 10 s that new children
// have to begin serving. The uploads then end: each is answered, the
// stopped child ends, the new child starts and serves, and the other old
// child stops. An OPTIONS every half second is always answered, and there
// are never more than 2 children.
TEST_F(Restart, FewerChildrenWithHeldUploadsKeepAChildAccepting) {
  vantordtest::ServerOptions options;
  options.maxchildren = 2;
  options.idlechildren = 2;
  Start(options);
  if (HasFatalFailure()) return;
  DaemonSampler sampler(*server_);
  const std::vector<pid_t> old_children = IcapChildren(*server_);
  ASSERT_EQ(2u, old_children.size());
  std::vector<std::unique_ptr<Connection> > uploads;
  const std::string half = HalfSentRespmod();
  const auto upload = [&] {
    uploads.emplace_back(new Connection(server_->port()));
    ASSERT_TRUE(uploads.back()->Send(half));
  };
  ASSERT_TRUE(ClaimEach(*server_, old_children, &uploads)) << server_->LogTail();
  while (uploads.size() < 6) {
    upload();
    if (HasFatalFailure()) return;
  }
  options.maxchildren = 1;
  options.idlechildren = 1;
  options.port = server_->port();
  options.timeout = 0;
  server_->Configure(options);
  server_->Signal(SIGHUP);
  OptionsProbes probes(server_->port(), 0.5);
  usleep(14 * 1000 * 1000);
  EXPECT_EQ(old_children, IcapChildren(*server_)) << server_->LogTail();
  EXPECT_TRUE(server_->LogHas("Stopping 1 of 2 accepting child processes of the configuration before to make room for a new one"))
      << server_->LogTail();
  const std::string rest = Respmod(Pattern(1000)).substr(half.size());
  for (const auto& each : uploads) {
    EXPECT_TRUE(each->Send(rest));
    const std::string answer = each->Answer(20);
    EXPECT_TRUE(Passed(answer)) << answer;
  }
  EXPECT_TRUE(WaitFor([&] { return std::all_of(old_children.begin(), old_children.end(), Gone); }, 30))
      << server_->LogTail();
  usleep(1000 * 1000);
  ExpectAChildAcceptedThroughout(*server_, probes, sampler, 20, 2);
  EXPECT_EQ(1u, IcapChildren(*server_).size()) << server_->LogTail();
  ExpectOneRestartWaitForRoom(*server_);
}

const char kLimitWaits[] = "A child process at its request limit waits for room for its replacement";
const char kRoomWaitEnded[] = "The wait for room for a new child process ended";

// The report's line that the manager stopped the child at its request
// limit `pid`.
std::string LimitStopped(pid_t pid) { return "Child " + std::to_string(pid) + " at its request limit is stopped"; }

// `maxchildren 1`, `idlechildren 1`, `maxreqsperchild 1`: a slow reader
// (8 MiB at some 40 KB/s) holds the first child, which then stops, by a
// restart or at its own request limit once its replacement serves; a
// second slow reader lands on the replacement, which reaches its limit.
// The two fill twice `maxchildren`, and the wait for room begins.
class LimitWait : public Restart {
 protected:
  // Starts `program` and brings the wait about; an OPTIONS goes every half
  // second from then on.
  void Begin(bool restart, const std::string& program = vantordtest::VantordPath()) {
    vantordtest::ServerOptions options;
    options.maxchildren = 1;
    options.idlechildren = 1;
    // The first child stops by the restart: it has no limit of its own (one
    // looked at before the SIGHUP, as on a loaded machine, would start its
    // replacement in the configuration before). The next configuration has.
    options.maxreqsperchild = restart ? 0 : 1;
    // Without bases only bodies passed by a filter count toward the limit.
    options.excludemimetype = "^text/plain";
    // The readers' uploads may wait behind their answers longer than the
    // usual network time limit.
    options.timeout = 120;
    Start(options, false, options.timeout, program);
    if (HasFatalFailure()) return;
    sampler_.reset(new DaemonSampler(*server_));
    probes_.reset(new OptionsProbes(server_->port(), 0.5));
    const std::vector<pid_t> first = IcapChildren(*server_);
    ASSERT_EQ(1u, first.size());
    first_ = first[0];
    one_.reset(new SlowReader(server_->port(), 8 << 20, 40 * 1024));
    ASSERT_TRUE(one_->connected());
    ASSERT_TRUE(WaitFor([&] { return one_->received() > 64 * 1024; }, 20)) << "the answer did not begin";
    if (restart) {
      options.maxreqsperchild = 1;
      options.port = server_->port();
      server_->Configure(options);
      server_->Signal(SIGHUP);
      ASSERT_TRUE(
          WaitFor([&] { return count("Stopping 1 child processes of the configuration before") == 1; }, 30))
          << server_->LogTail();
    } else {
      // The limit is looked at every 5 seconds.
      ASSERT_TRUE(WaitFor([&] { return count(LimitStopped(first_)) == 1; }, 20)) << server_->LogTail();
    }
    std::vector<pid_t> second = IcapChildren(*server_);
    second.erase(std::remove(second.begin(), second.end(), first_), second.end());
    ASSERT_EQ(1u, second.size()) << server_->LogTail();
    second_ = second[0];
    const std::string second_reached =
        "PROCESS pid = " + std::to_string(second_) + " Maximal number of requests=1 reached";
    two_.reset(new SlowReader(server_->port(), 8 << 20, 40 * 1024));
    ASSERT_TRUE(two_->connected());
    ASSERT_TRUE(WaitFor([&] { return two_->received() > 64 * 1024; }, 20)) << "the answer did not begin";
    ASSERT_TRUE(WaitFor([&] { return count(second_reached) == 1; }, 20)) << server_->LogTail();
    ASSERT_TRUE(WaitFor([&] { return count(kLimitWaits) == 1; }, 10)) << server_->LogTail();
  }
  size_t count(const std::string& text) const { return server_->LogCount(text); }

  std::unique_ptr<DaemonSampler> sampler_;
  std::unique_ptr<OptionsProbes> probes_;
  std::unique_ptr<SlowReader> one_, two_;
  pid_t first_ = 0, second_ = 0;
};

// The one at its limit goes on accepting (the wait for room is logged),
// and the first one ends once its reader is done; the next replacement
// then starts and serves, the wait's end is logged, and the child at its
// limit stops, and ends once its own reader is done. An OPTIONS every
// half second is always answered, and there are never more than 2
// children.
struct LimitWithoutRoom {
  const char* name;
  bool restart;  // the first child stops by a SIGHUP to the daemon
};

void PrintTo(const LimitWithoutRoom& c, std::ostream* out) { *out << c.name; }

class RequestLimitWithoutRoom : public LimitWait, public ::testing::WithParamInterface<LimitWithoutRoom> {};

TEST_P(RequestLimitWithoutRoom, TheChildAtItsLimitAcceptsUntilItsReplacementServes) {
  Begin(GetParam().restart);
  if (HasFatalFailure()) return;
  // Both readers hold their children: the one at its limit accepts.
  usleep(2 * 1000 * 1000);
  std::vector<pid_t> both = {first_, second_};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(both, IcapChildren(*server_)) << server_->LogTail();
  EXPECT_EQ(0u, count(LimitStopped(second_))) << server_->LogTail();
  EXPECT_EQ(0u, count(kRoomWaitEnded)) << server_->LogTail();

  // The first reader is done: its child ends, the next replacement serves,
  // and the child at its limit stops, but goes on until its answer is sent.
  one_->ReadFast();
  ASSERT_TRUE(WaitFor([&] { return one_->done(); }, 60)) << one_->received() << " bytes came";
  EXPECT_TRUE(one_->whole());
  EXPECT_TRUE(WaitFor([&] { return Gone(first_); }, 20)) << server_->LogTail();
  EXPECT_TRUE(WaitFor([&] { return count(LimitStopped(second_)) == 1; }, 20)) << server_->LogTail();
  EXPECT_EQ(1u, count(kRoomWaitEnded)) << server_->LogTail();
  EXPECT_FALSE(two_->done()) << "the answer of the child at its limit ended early: " << two_->received()
                             << " bytes";
  EXPECT_FALSE(Gone(second_)) << "the child at its limit went before its answer";
  two_->ReadFast();
  ASSERT_TRUE(WaitFor([&] { return two_->done(); }, 60)) << two_->received() << " bytes came";
  EXPECT_TRUE(two_->whole());
  EXPECT_TRUE(WaitFor([&] { return Gone(second_); }, 20)) << server_->LogTail();
  usleep(1000 * 1000);
  ExpectAChildAcceptedThroughout(*server_, *probes_, *sampler_, 10, 2);
  EXPECT_EQ(1u, count(kLimitWaits)) << server_->LogTail();
  EXPECT_EQ(1u, count(kRoomWaitEnded)) << server_->LogTail();
}

INSTANTIATE_TEST_SUITE_P(OneChild, RequestLimitWithoutRoom,
                         ::testing::Values(LimitWithoutRoom{"AfterARestart", true},
                                           LimitWithoutRoom{"AfterTheFirstChildsLimit", false}),
                         [](const ::testing::TestParamInfo<LimitWithoutRoom>& info) {
                           return std::string(info.param.name);
                         });

// After a restart as above, with the test engine's program, whose
// children hang where the test asks (VantordMarker.cpp); between the two
// phases a request takes the replacement to its own limit.
// - The replacement that the first child's end lets start stops itself
//   right after its first sign of life, before its loop runs: the child at
//   its limit goes on accepting (every probe is answered, it is not
//   stopped) until the replacement runs on and has accepted; only then is
//   it stopped.
// - That replacement, at its limit in its turn while the second child
//   still owes its slow answer, hangs (stops itself) and is taken for
//   hung: the wait for room begins again, and since a stopped child
//   cannot take its SIGTERM it is ended at once; its slots make the room,
//   and the next replacement starts while the second child still owes its
//   answer: the wait's end is logged then.
TEST_F(LimitWait, HangingChildrenKeepAChildAcceptingAndTheWaitUntilAReplacementStarts) {
  Begin(true, vantordtest::MarkerVantordPath());
  if (HasFatalFailure()) return;
  // The next child (it starts once the first has ended) freezes.
  testsupport::WriteFile(server_->pid_path() + ".freeze", "");
  one_->ReadFast();
  ASSERT_TRUE(WaitFor([&] { return one_->done(); }, 60)) << one_->received() << " bytes came";
  EXPECT_TRUE(one_->whole());
  pid_t third = 0;
  ASSERT_TRUE(WaitFor(
      [&] {
        for (pid_t pid : IcapChildren(*server_))
          if (pid != first_ && pid != second_ && vantordtest::ProcessState(pid) == 'T') third = pid;
        return third != 0;
      },
      20))
      << server_->LogTail();
  EXPECT_TRUE(Gone(first_));
  EXPECT_EQ(1u, count(kRoomWaitEnded)) << "the replacement started\n" << server_->LogTail();
  const int answered = probes_->answered();
  usleep(2500 * 1000);
  EXPECT_GE(probes_->answered(), answered + 3) << "the child at its limit accepts";
  EXPECT_EQ(0u, count(LimitStopped(second_))) << "stopped before its replacement accepts\n"
                                              << server_->LogTail();
  kill(third, SIGCONT);
  EXPECT_TRUE(WaitFor([&] { return count(LimitStopped(second_)) == 1; }, 10)) << server_->LogTail();
  // The replacement reaches its own limit. The child at its limit may
  // still take a connection before it has taken its SIGHUP: the request
  // goes again until the replacement has passed one.
  const std::string third_passed = "PROCESS pid = " + std::to_string(third) + " ip=- url= MIME filtered";
  for (int tries = 0; tries < 10 && count(third_passed) == 0; ++tries) {
    Connection request(server_->port());
    ASSERT_TRUE(request.ok() && request.Send(Respmod(Pattern(1000))));
    EXPECT_TRUE(Passed(request.Answer(20)));
    WaitFor([&] { return count(third_passed) != 0; }, 1);
  }
  ASSERT_EQ(1u, count(third_passed)) << server_->LogTail();
  ExpectAChildAcceptedThroughout(*server_, *probes_, *sampler_, 10, 2);
  // At its limit, it hangs.
  testsupport::WriteFile(server_->pid_path() + ".hang", "");
  const std::string third_hangs = "Child mgr (" + std::to_string(third) + ") is probably hang";
  ASSERT_TRUE(WaitFor([&] { return count(third_hangs) == 1; }, 20)) << server_->LogTail();
  // The end is logged just before the replacement's start line: the look
  // waits for that line.
  uint64_t ended = UINT64_MAX;
  EXPECT_TRUE(WaitFor(
      [&] {
        const std::vector<testsupport::FileFollower::Line> lines = server_->LogLines(kRoomWaitEnded);
        ended = lines.empty() ? UINT64_MAX : lines.back().offset;
        return lines.size() == 2 && !StartedChildren(*server_, ended).empty();
      },
      20))
      << "the end comes as the replacement starts\n"
      << server_->LogTail();
  ASSERT_NE(UINT64_MAX, ended);
  EXPECT_LT(FirstLineOf(*server_, third_hangs), ended);
  EXPECT_LT(FirstLineOf(*server_, "Child mgr (" + std::to_string(third) + ") is stopped and cannot take its signal"),
            ended)
      << server_->LogTail();
  EXPECT_TRUE(WaitFor([&] { return Gone(third); }, 10));
  EXPECT_FALSE(Gone(second_)) << "the replacement came while the second child still owes its answer";
  two_->ReadFast();
  ASSERT_TRUE(WaitFor([&] { return two_->done(); }, 60)) << two_->received() << " bytes came";
  EXPECT_TRUE(two_->whole());
  EXPECT_TRUE(WaitFor([&] { return Gone(second_); }, 20)) << server_->LogTail();
  // One beginning and one end of each wait.
  EXPECT_EQ(2u, count(kLimitWaits)) << server_->LogTail();
  EXPECT_EQ(2u, count(kRoomWaitEnded)) << server_->LogTail();
}

// The sample's pool (4 children, 2 idle) with `maxreqsperchild 1`: a slow
// reader (8 MiB at some 40 KB/s) every second holds a child, which
// reaches its limit and stops once another child of the pool serves,
// until the stopping children and those at their limit fill twice
// `maxchildren` and the wait for room begins. An OPTIONS every half
// second is always answered throughout, there are never more than 8 ICAP
// children, and once the readers are done every child that reached its
// limit ends; the wait's beginning and end are logged once each.
TEST_F(Restart, SlowReadersOnChildrenAtTheirRequestLimitKeepAChildAcceptingWithinTwiceTheMaximum) {
  vantordtest::ServerOptions options;
  options.maxchildren = 4;
  options.idlechildren = 2;
  options.maxreqsperchild = 1;
  options.excludemimetype = "^text/plain";
  options.timeout = 120;
  Start(options);
  if (HasFatalFailure()) return;
  DaemonSampler sampler(*server_);
  OptionsProbes probes(server_->port(), 0.5);
  const auto count = [&](const std::string& text) { return server_->LogCount(text); };
  std::vector<std::unique_ptr<SlowReader> > readers;
  // A reader a second at the most, and the next only once a child has
  // taken the one before and begun its answer: on a loaded host the
  // children that replace those at their limit start slowly, and readers
  // waiting in the listen queue hold no child.
  while (count(kLimitWaits) == 0 && readers.size() < 40) {
    readers.emplace_back(new SlowReader(server_->port(), 8 << 20, 40 * 1024));
    ASSERT_TRUE(readers.back()->connected());
    SlowReader& last = *readers.back();
    ASSERT_TRUE(WaitFor([&] { return count(kLimitWaits) != 0 || last.received() != 0; }, 60))
        << "no child took slow reader " << readers.size() << "\n"
        << server_->LogTail();
    WaitFor([&] { return count(kLimitWaits) != 0; }, 1);
  }
  RecordProperty("slow readers until the wait for room", std::to_string(readers.size()));
  ASSERT_EQ(1u, count(kLimitWaits)) << server_->LogTail();
  usleep(2 * 1000 * 1000);
  for (const auto& reader : readers) reader->ReadFast();
  // Every reader's request reached its child at once (however soon that
  // child was stopped after it accepted the connection): each is answered
  // whole, none ends without an answer.
  for (const auto& reader : readers) {
    ASSERT_TRUE(WaitFor([&] { return reader->done(); }, 60)) << reader->received() << " bytes came";
    EXPECT_FALSE(reader->received() == 0 && !reader->reset()) << "closed without an answer\n" << server_->LogTail();
    EXPECT_TRUE(reader->whole()) << reader->received() << " bytes came" << (reader->reset() ? ", reset" : "");
  }
  std::vector<pid_t> reached;
  const std::string log = server_->LogText(), prefix = "PROCESS pid = ";
  for (size_t at = log.find(" Maximal number of requests=1 reached"); at != std::string::npos;
       at = log.find(" Maximal number of requests=1 reached", at + 1))
    reached.push_back(static_cast<pid_t>(atoi(log.c_str() + log.rfind(prefix, at) + prefix.size())));
  RecordProperty("children that reached their limit", std::to_string(reached.size()));
  EXPECT_TRUE(WaitFor([&] { return std::all_of(reached.begin(), reached.end(), Gone); }, 30)) << server_->LogTail();
  EXPECT_TRUE(WaitFor([&] { return count(kRoomWaitEnded) == 1; }, 10)) << server_->LogTail();
  usleep(1000 * 1000);
  ExpectAChildAcceptedThroughout(*server_, probes, sampler, 10, 2 * options.maxchildren);
  EXPECT_EQ(1u, count(kLimitWaits)) << server_->LogTail();
  EXPECT_EQ(1u, count(kRoomWaitEnded)) << server_->LogTail();
}

// The sample's pool size (`maxchildren 2`, `idlechildren 1`) with the test
// engine's program, whose children hang where the test asks
// (VantordMarker.cpp), an OPTIONS every half second throughout.
class HangBeforeServing : public Restart {
 protected:
  void Begin(unsigned maxreqsperchild = 0) {
    vantordtest::ServerOptions options;
    options.maxchildren = 2;
    options.idlechildren = 1;
    options.maxreqsperchild = maxreqsperchild;
    // Without bases only bodies passed by a filter count toward the limit.
    if (maxreqsperchild != 0) options.excludemimetype = "^text/plain";
    Start(options, false, 0, vantordtest::MarkerVantordPath());
    if (HasFatalFailure()) return;
    // A child just started may not be idle yet at the manager's next turn,
    // which then starts another: the pool settles at one.
    ASSERT_TRUE(server_->WaitPool(1, {})) << server_->LogTail();
    sampler_.reset(new DaemonSampler(*server_));
    const std::vector<pid_t> first = IcapChildren(*server_);
    ASSERT_EQ(1u, first.size());
    first_ = first[0];
    // Closed once answered: a child is idle between probes.
    probes_.reset(new OptionsProbes(server_->port(), 0.5, 3, false));
  }
  size_t count(const std::string& text) const { return server_->LogCount(text); }
  // The children other than `known` that have stopped themselves, once
  // there is one (within 20 s).
  std::vector<pid_t> Stopped(const std::vector<pid_t>& known) {
    std::vector<pid_t> stopped;
    WaitFor(
        [&] {
          stopped.clear();
          for (pid_t pid : IcapChildren(*server_))
            if (std::find(known.begin(), known.end(), pid) == known.end() &&
                vantordtest::ProcessState(pid) == 'T')
              stopped.push_back(pid);
          return !stopped.empty();
        },
        20);
    return stopped;
  }
  // Every child that starts within `seconds` from now stops itself before
  // its first sign of life; waits until then (when the manager takes a
  // child for hung, its replacement starts later, and serves).
  void StallFor(int seconds, const std::function<void()>& meanwhile) {
    const double end = Now() + seconds;
    testsupport::WriteFile(server_->pid_path() + ".stall", std::to_string(time(nullptr) + seconds));
    meanwhile();
    while (Now() < end + 1) usleep(100 * 1000);
  }
  // Where the report's first line that says one of `children` is taken
  // for hung begins; UINT64_MAX when none does.
  uint64_t FirstHang(const std::vector<pid_t>& children) const {
    uint64_t first = UINT64_MAX;
    for (pid_t pid : children) first = std::min(first, FirstLineOf(*server_, Hangs(pid)));
    return first;
  }
  static std::string Hangs(pid_t pid) { return "Child mgr (" + std::to_string(pid) + ") is probably hang"; }
  // The first child ends; the stalled children, let go on, end too; a
  // second later the probes and the sampler end as below (more than 20
  // probes answered).
  void EndFirstAndStalled(const std::vector<pid_t>& stalled) {
    EXPECT_TRUE(WaitFor([&] { return Gone(first_); }, 20)) << server_->LogTail();
    for (pid_t pid : stalled) kill(pid, SIGCONT);
    EXPECT_TRUE(WaitFor([&] { return std::all_of(stalled.begin(), stalled.end(), Gone); }, 20))
        << server_->LogTail();
    usleep(1000 * 1000);
    ExpectAChildAcceptedThroughout(20);
  }
  // Ends the probes and the sampler: every probe was answered (more than
  // `answered`), and never more than twice `maxchildren` ICAP children ran.
  void ExpectAChildAcceptedThroughout(int answered) {
    probes_->Stop();
    sampler_->Stop();
    EXPECT_TRUE(probes_->missed().empty()) << probes_->missed() << "\n" << server_->LogTail();
    EXPECT_GT(probes_->answered(), answered);
    EXPECT_LE(sampler_->MostChildren(*server_), 4u) << sampler_->Summary();
  }

  std::unique_ptr<DaemonSampler> sampler_;
  std::unique_ptr<OptionsProbes> probes_;
  pid_t first_ = 0;
};

const char kStoppingOld[] = "Stopping 1 child processes of the configuration before";

// A restart whose new child stops itself before its first sign of life (an
// idle child by then, so no other starts beside it). The old child goes on
// accepting (every probe is answered, it is not stopped) however long the
// new one takes; the new one is taken for hung, timed from its fork, and
// its replacement starts at once and serves: only then is the old child
// stopped. Stopped, the child cannot take its SIGTERM: it is ended at once.
TEST_F(HangBeforeServing, ARestartsOldChildAcceptsUntilAReplacementOfTheHungNewChildServes) {
  Begin();
  if (HasFatalFailure()) return;
  StallFor(8, [&] { server_->Signal(SIGHUP); });
  const std::vector<pid_t> stalled = Stopped({first_});
  ASSERT_FALSE(stalled.empty()) << server_->LogTail();
  EXPECT_EQ(0u, count(kStoppingOld)) << server_->LogTail();
  ASSERT_TRUE(WaitFor([&] { return FirstHang(stalled) != UINT64_MAX; }, 40))
      << server_->LogTail();
  ASSERT_TRUE(WaitFor([&] { return count(kStoppingOld) == 1; }, 20)) << server_->LogTail();
  const uint64_t hang = FirstHang(stalled);
  EXPECT_LT(hang, FirstLineOf(*server_, kStoppingOld)) << "stopped while no new child accepted\n"
                                                       << server_->LogTail();
  const std::vector<pid_t> replacements = StartedChildren(*server_, hang);
  ASSERT_FALSE(replacements.empty()) << server_->LogTail();
  EXPECT_FALSE(Gone(replacements[0])) << "the replacement serves";
  EndFirstAndStalled(stalled);
}

// A restart whose new child serves; a connection held on it makes the
// manager start another, which stops itself before its loop runs (after
// its first sign of life: an idle child). Once the held request is
// answered the two idle children are one too many: the one that does not
// accept is sent SIGHUP, once, never the one that serves, which goes on
// accepting. Stopped, the child cannot take its SIGHUP: it is ended at once.
TEST_F(HangBeforeServing, ASurplusIdleChildThatDoesNotAcceptGoesBeforeTheOneThatServes) {
  Begin();
  if (HasFatalFailure()) return;
  server_->Signal(SIGHUP);
  ASSERT_TRUE(WaitFor([&] { return count(kStoppingOld) == 1; }, 30)) << server_->LogTail();
  ASSERT_TRUE(server_->WaitPool(1, {first_})) << server_->LogTail();
  std::vector<pid_t> serving = IcapChildren(*server_);
  serving.erase(std::remove(serving.begin(), serving.end(), first_), serving.end());
  ASSERT_EQ(1u, serving.size()) << server_->LogTail();
  testsupport::WriteFile(server_->pid_path() + ".freeze", "");
  std::vector<std::unique_ptr<Connection> > held;
  ASSERT_TRUE(ClaimEach(*server_, serving, &held)) << server_->LogTail();
  const std::vector<pid_t> stopped = Stopped({first_, serving[0]});
  ASSERT_EQ(1u, stopped.size()) << server_->LogTail();
  const pid_t frozen = stopped[0];
  const std::string half = HalfSentRespmod();
  ASSERT_TRUE(held[0]->Send(Respmod(Pattern(1000)).substr(half.size())));
  EXPECT_TRUE(Passed(held[0]->Answer(20)));
  held.clear();
  const auto surplus = [](pid_t pid) {
    return "There are too many idle processes, process with pid=" + std::to_string(pid) + " will be killed";
  };
  EXPECT_TRUE(WaitFor([&] { return count(surplus(frozen)) == 1; }, 15)) << server_->LogTail();
  // Two more turns.
  usleep(10 * 1000 * 1000);
  EXPECT_EQ(1u, count(surplus(frozen))) << "sent SIGHUP once\n" << server_->LogTail();
  EXPECT_EQ(0u, count(surplus(serving[0]))) << server_->LogTail();
  EXPECT_FALSE(Gone(serving[0]));
  kill(frozen, SIGCONT);
  EXPECT_TRUE(WaitFor([&] { return Gone(frozen); }, 20)) << server_->LogTail();
  ExpectAChildAcceptedThroughout(20);
}

// A child at its request limit whose replacement stops itself before its
// first sign of life (an idle child by then): the child at its limit goes
// on accepting; the replacement is taken for hung, timed from its fork,
// and the next replacement starts at once and serves: the child at its
// limit is stopped then and ends. Meanwhile the manager sleeps between its
// turns (it does not look again and again for a replacement that serves).
TEST_F(HangBeforeServing, AChildAtItsLimitAcceptsUntilAReplacementOfItsHungReplacementServes) {
  Begin(1);
  if (HasFatalFailure()) return;
  StallFor(12, [&] {
    Connection request(server_->port());
    ASSERT_TRUE(request.ok() && request.Send(Respmod(Pattern(1000))));
    EXPECT_TRUE(Passed(request.Answer(20)));
  });
  const std::vector<pid_t> stalled = Stopped({first_});
  ASSERT_FALSE(stalled.empty()) << server_->LogTail();
  // The manager's voluntary context switches over 3 s while it waits.
  const auto switches = [&] {
    const std::string status = testsupport::ReadFile("/proc/" + std::to_string(server_->manager()) + "/status");
    const size_t at = status.find("voluntary_ctxt_switches:");
    return at == std::string::npos ? -1L : atol(status.c_str() + at + strlen("voluntary_ctxt_switches:"));
  };
  const long before = switches();
  usleep(3 * 1000 * 1000);
  const long waking = switches() - before;
  RecordProperty("manager's voluntary context switches in 3 s", std::to_string(waking));
  EXPECT_LT(waking, 15) << "the manager polls";
  EXPECT_EQ(0u, count(LimitStopped(first_))) << server_->LogTail();
  ASSERT_TRUE(WaitFor([&] { return FirstHang(stalled) != UINT64_MAX; }, 50))
      << server_->LogTail();
  const std::string stopped = LimitStopped(first_);
  ASSERT_TRUE(WaitFor([&] { return count(stopped) == 1; }, 20)) << server_->LogTail();
  EXPECT_LT(FirstHang(stalled), FirstLineOf(*server_, stopped)) << server_->LogTail();
  EndFirstAndStalled(stalled);
}

// Semaphore operations of the test process on a set of the server's.
bool SemaphoreStep(int id, short delta, int milliseconds) {
  struct sembuf op;
  op.sem_num = 0;
  op.sem_op = delta;
  op.sem_flg = SEM_UNDO;
  const timespec limit = {milliseconds / 1000, (milliseconds % 1000) * 1000000L};
  return semtimedop(id, &op, 1, &limit) == 0;
}

// The sample's pool size (`maxchildren 2`, `idlechildren 1`) with the
// product, its children stopped (SIGSTOP) where the operator may stop
// them; an OPTIONS every half second, answered within 3 s or missed.
class StoppedChild : public LimitWait {
 protected:
  // The product over real bases: the tests run i386 module code.
  void BeginPool(bool scanning) {
    if (scanning) {
      const std::string unavailable = vantordtest::EngineTestsUnavailable();
      if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    }
    vantordtest::ServerOptions options;
    options.maxchildren = 2;
    options.idlechildren = 1;
    Start(options, scanning, 120);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(server_->WaitPool(1, {})) << server_->LogTail();
    const std::vector<pid_t> first = IcapChildren(*server_);
    ASSERT_EQ(1u, first.size());
    first_ = first[0];
  }
  void TearDown() override {
    // Whatever the outcome, nothing stays stopped.
    if (server_)
      for (pid_t pid : IcapChildren(*server_)) kill(pid, SIGCONT);
    LimitWait::TearDown();
  }
  // One OPTIONS on a connection of its own is answered within 3 s.
  bool Answers() const {
    Connection probe(server_->port());
    return probe.ok() && probe.Send(kOptions) && Has(probe.Answer(3), "ICAP/1.0 200 OK");
  }
  // The test takes the lock of a board of the server, makes the children
  // want it (an OPTIONS), gives it back once one waits and stops both of
  // `children` at once, so that the one the kernel handed the lock to is
  // stopped holding it (tried again until one is). The manager and the
  // other child do not wait for it without bound: the holder is ended
  // (SIGKILL gives the lock back; the report names it by `logged` of its
  // number and says why), the port answers again well within 25 s, and
  // every probe is answered from then on.
  void StopAHolderAndExpectItsEnd(const std::vector<pid_t>& children, const std::function<pid_t(pid_t)>& logged) {
    // Read now: the holder may be gone by the time it is known.
    std::vector<pid_t> names;
    for (pid_t pid : children) names.push_back(logged(pid));
    std::vector<pid_t> ours = children;
    ours.push_back(server_->manager());
    const std::vector<int> sets = vantordtest::SemaphoresUsedBy(ours, server_->started_at());
    ASSERT_FALSE(sets.empty());
    pid_t holder = 0;
    int attempts = 0;
    for (; holder == 0 && attempts < 40; ++attempts) {
      const int set = sets[attempts % sets.size()];
      if (!SemaphoreStep(set, -1, 2000)) continue;
      std::unique_ptr<Connection> probe(new Connection(server_->port()));
      probe->Send(kOptions);
      WaitFor([&] { return semctl(set, 0, GETNCNT) > 0; }, 1);
      SemaphoreStep(set, 1, 0);
      for (pid_t pid : children) kill(pid, SIGSTOP);
      // Stopped, or already ended for holding the lock stopped.
      const auto stopped_or_ended = [](pid_t pid) {
        const char state = vantordtest::ProcessState(pid);
        return state == 'T' || state == 'Z' || state == 0;
      };
      WaitFor([&] { return std::all_of(children.begin(), children.end(), stopped_or_ended); }, 5);
      const pid_t last = static_cast<pid_t>(semctl(set, 0, GETPID));
      if (semctl(set, 0, GETVAL) == 0 && std::find(children.begin(), children.end(), last) != children.end()) {
        holder = last;
      } else {
        // The holder may have been ended already, before this look (and
        // the lock taken again since): nothing else ends a child that is
        // stopped here.
        WaitFor(
            [&] {
              for (pid_t pid : children)
                if (vantordtest::ProcessState(pid) == 'Z' || Gone(pid)) holder = pid;
              return holder != 0;
            },
            1);
      }
      for (pid_t pid : children)
        if (pid != holder) kill(pid, SIGCONT);
    }
    RecordProperty("attempts until a child was stopped holding a lock", std::to_string(attempts));
    ASSERT_NE(0, holder) << "no child was stopped holding a lock";
    const std::string name =
        std::to_string(names[std::find(children.begin(), children.end(), holder) - children.begin()]);
    const double stopped = Now();
    ASSERT_TRUE(WaitFor([&] { return Answers(); }, 25)) << server_->LogTail();
    RecordProperty("seconds until the port answered again", std::to_string(Now() - stopped));
    EXPECT_TRUE(WaitFor([&] { return Gone(holder); }, 10)) << server_->LogTail();
    const std::string killed = "Child process " + name + " has been terminated with signal 9";
    EXPECT_TRUE(WaitFor([&] { return count(killed) == 1; }, 10)) << "attempts " << attempts << "\n"
                                                                   << server_->LogTail();
    EXPECT_NE(0u, count("Child mgr (" + name + ") is stopped holding a score board's lock, KILL signal"))
        << server_->LogTail();
    // The pool goes on: every probe is answered from then on.
    probes_.reset(new OptionsProbes(server_->port(), 0.5, 3, false));
    usleep(3 * 1000 * 1000);
    probes_->Stop();
    EXPECT_TRUE(probes_->missed().empty()) << probes_->missed() << "\n" << server_->LogTail();
    EXPECT_GT(probes_->answered(), 3);
  }
  // OPTIONS, each answered, until the child `pid` has accepted one (30 s
  // at the most).
  bool AcceptsOne(pid_t pid) const {
    const uint64_t mark = server_->LogSize();
    return WaitFor(
        [&] {
          if (!Answers()) return false;
          const std::vector<pid_t> accepted = Accepting(*server_, mark);
          return std::find(accepted.begin(), accepted.end(), pid) != accepted.end();
        },
        30);
  }
};

// A child is stopped while it holds a score board's lock: the test takes
// the lock of a board, makes the children want it (an OPTIONS), gives it
// back once one waits and stops the children at once, so that the one the
// kernel handed the lock to is stopped holding it (tried again until one
// is). The manager and the other child do not wait for it without bound:
// the holder is ended (SIGKILL gives the lock back), and the port answers
// again well within 25 s.
TEST_F(StoppedChild, AChildStoppedHoldingItsScoreBoardsLockIsEndedAndThePortAnswersAgain) {
  BeginPool(true);
  if (HasFatalFailure() || IsSkipped()) return;
  // Two children: a connection held on the first (a request half sent)
  // makes the manager start the second.
  std::unique_ptr<Connection> held(new Connection(server_->port()));
  ASSERT_TRUE(held->ok() && held->Send(HalfSentRespmod()));
  ASSERT_TRUE(WaitFor([&] { return IcapChildren(*server_).size() == 2; }, 30)) << server_->LogTail();
  const std::vector<pid_t> children = IcapChildren(*server_);
  ASSERT_EQ(2u, children.size());
  // The second serves.
  for (pid_t pid : children) {
    if (pid != first_) {
      ASSERT_TRUE(AcceptsOne(pid)) << server_->LogTail();
    }
  }
  StopAHolderAndExpectItsEnd(children, [](pid_t pid) { return pid; });
}

// `maxchildren 1`, `maxreqsperchild 1`: the first child, at its limit,
// stops and owes a slow answer; the second reaches its limit and waits for
// room (LimitWait). Stopped then, it is taken for hung and sent SIGTERM,
// which it cannot take while stopped: it ends at once, and its replacement
// starts within seconds of the SIGTERM, not after the hung-child check's
// second grace.
TEST_F(StoppedChild, AChildAtItsLimitStoppedWhileItWaitsForRoomEndsAtItsSigterm) {
  Begin(false);
  if (HasFatalFailure()) return;
  kill(second_, SIGSTOP);
  const std::string hangs = "Child mgr (" + std::to_string(second_) + ") is probably hang";
  ASSERT_TRUE(WaitFor([&] { return count(hangs) == 1; }, 60)) << server_->LogTail();
  const double sigterm = Now();
  EXPECT_TRUE(WaitFor(
      [&] { return Gone(second_) && !StartedChildren(*server_, FirstLineOf(*server_, hangs)).empty(); },
      10))
      << server_->LogTail();
  RecordProperty("seconds from the SIGTERM to the replacement", std::to_string(Now() - sigterm));
  EXPECT_FALSE(server_->LogHas("Child mgr (" + std::to_string(second_) + ") is definitely hang"));
  // The replacement serves.
  EXPECT_TRUE(WaitFor([&] { return Answers(); }, 20)) << server_->LogTail();
  one_->ReadFast();
  EXPECT_TRUE(WaitFor([&] { return one_->done(); }, 60)) << one_->received() << " bytes came";
  EXPECT_TRUE(one_->whole());
}

// The second child accepts, then is stopped while idle; the first one's
// slow reader is done, which leaves one idle child too many. The stopped
// child does not count as one that accepts: the surplus stop takes it
// (and ends it, since it cannot take SIGHUP while stopped), never the first
// child, the last that really accepts; every probe is answered.
TEST_F(StoppedChild, TheSurplusStopSparesTheLastChildThatReallyAccepts) {
  BeginPool(false);
  if (HasFatalFailure() || IsSkipped()) return;
  // The first child has served more connections than the second will.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(Answers());
  std::unique_ptr<SlowReader> reader(new SlowReader(server_->port(), 8 << 20, 40 * 1024));
  ASSERT_TRUE(reader->connected());
  ASSERT_TRUE(WaitFor([&] { return reader->received() > 64 * 1024; }, 20)) << "the answer did not begin";
  ASSERT_TRUE(WaitFor([&] { return IcapChildren(*server_).size() == 2; }, 30)) << server_->LogTail();
  std::vector<pid_t> others = IcapChildren(*server_);
  others.erase(std::remove(others.begin(), others.end(), first_), others.end());
  ASSERT_EQ(1u, others.size());
  const pid_t second = others[0];
  // The second child has accepted a connection, answered it and is idle
  // again.
  ASSERT_TRUE(AcceptsOne(second)) << server_->LogTail();
  const std::string prefix = "PROCESS pid = " + std::to_string(second);
  ASSERT_TRUE(WaitFor(
      [&] {
        const std::vector<testsupport::FileFollower::Line> set = server_->LogLines(prefix + " set IDLE flag"),
                                                          unset = server_->LogLines(prefix + " unset IDLE flag");
        return !set.empty() && (unset.empty() || unset.back().offset < set.back().offset);
      },
      10))
      << server_->LogTail();
  kill(second, SIGSTOP);
  ASSERT_TRUE(WaitFor([&] { return vantordtest::ProcessState(second) == 'T'; }, 5));
  probes_.reset(new OptionsProbes(server_->port(), 0.5, 3, false));
  reader->ReadFast();
  ASSERT_TRUE(WaitFor([&] { return reader->done(); }, 60)) << reader->received() << " bytes came";
  EXPECT_TRUE(reader->whole());
  // The reader closes: the first child is idle too.
  reader.reset();
  const auto surplus = [](pid_t pid) {
    return "There are too many idle processes, process with pid=" + std::to_string(pid) + " will be killed";
  };
  EXPECT_TRUE(WaitFor([&] { return count(surplus(second)) == 1 || count(surplus(first_)) == 1; }, 15))
      << server_->LogTail();
  // Two more turns.
  usleep(10 * 1000 * 1000);
  probes_->Stop();
  EXPECT_EQ(0u, count(surplus(first_))) << server_->LogTail();
  EXPECT_FALSE(Gone(first_));
  EXPECT_TRUE(probes_->missed().empty()) << probes_->missed() << "\n" << server_->LogTail();
  EXPECT_GT(probes_->answered(), 10);
}


// The number of a process (in the test's pid namespace) in its own pid
// namespace, by the last field of its "NSpid:" line; 0 when it has gone.
pid_t InnerPid(pid_t pid) {
  std::string status;
  try {
    status = testsupport::ReadFile("/proc/" + std::to_string(pid) + "/status");
  } catch (const std::exception&) {
    return 0;
  }
  const size_t at = status.find("\nNSpid:");
  if (at == std::string::npos) return 0;
  const std::string line = status.substr(at + 7, status.find('\n', at + 1) - at - 7);
  const size_t last = line.find_last_of(" \t");
  return static_cast<pid_t>(atoi(line.c_str() + (last == std::string::npos ? 0 : last + 1)));
}

// vantord in a pid namespace of its own that shares the host's /proc
// (`unshare --pid --fork`, without --mount-proc), its processes numbered
// from a base where /proc names no process, so that a number read in /proc
// names another process or none. Two children, both idle.
class SharedProcNamespace : public StoppedChild {
 protected:
  void SetUp() override {
    StoppedChild::SetUp();
    if (IsSkipped()) return;
    if (geteuid() != 0) GTEST_SKIP() << "a pid namespace and its numbering need root";
    if (testsupport::RunCommand("unshare --pid --fork true >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "unshare --pid --fork does not work here";
  }
  void TearDown() override {
    if (server_)
      for (pid_t pid : server_->Children()) kill(pid, SIGCONT);
    StoppedChild::TearDown();
    // The namespace's first process ends every process left in it.
    if (init_ > 0) kill(init_, SIGKILL);
    if (unshare_ > 0) waitpid(unshare_, nullptr, 0);
  }
  // The first of `count` numbers after `base` that no process has in
  // /proc; 0 when none of the bases tried has them free.
  static pid_t FreeNumbers(int count) {
    const long last = atol(testsupport::ReadFile("/proc/sys/kernel/ns_last_pid").c_str());
    const long most = atol(testsupport::ReadFile("/proc/sys/kernel/pid_max").c_str());
    // Below the last number given out, the host gives none again until its
    // numbers wrap; above it, far from it.
    for (const long base : {20000L, last / 2, last + (most - last) / 2}) {
      if (base < 1000 || base + count >= most) continue;
      bool free = true;
      for (long pid = base + 1; free && pid <= base + count; ++pid)
        free = !testsupport::FileExists("/proc/" + std::to_string(pid));
      if (free) return static_cast<pid_t>(base);
    }
    return 0;
  }
  // With `scanning`, over real bases: the engine service then runs its
  // local scan server too (i386 module code).
  void BeginInNamespace(bool scanning = false) {
    if (scanning) {
      const std::string unavailable = vantordtest::EngineTestsUnavailable();
      if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    }
    vantordtest::ServerOptions options;
    options.maxchildren = 2;
    options.idlechildren = 2;
    options.timeout = 120;
    server_.reset(new vantordtest::Vantord());
    server_->Configure(options);
    if (scanning) vantordtest::PrepareScanning(*server_);
    base_ = FreeNumbers(numbers_);
    if (base_ == 0) GTEST_SKIP() << "no range of free process numbers";
    std::vector<std::string> words = {"unshare", "--pid", "--fork", "sh", "-c",
                                      // The first process reaps nothing: with SIGCHLD ignored the
                                      // kernel reaps the processes left to it.
                                      "echo \"$1\" > /proc/sys/kernel/ns_last_pid || exit 3; shift; \"$@\" || exit 4; "
                                      "trap '' CHLD; exec sleep 3600",
                                      "sh", std::to_string(base_)};
    for (const std::string& word : testsupport::LaunchWords(vantordtest::VantordPath())) words.push_back(word);
    words.push_back("-c");
    words.push_back("vantord.conf");
    const time_t started = time(nullptr);
    unshare_ = fork();
    if (unshare_ == 0) {
      const int null_fd = open("/dev/null", O_RDWR);
      dup2(null_fd, 0);
      dup2(null_fd, 1);
      dup2(null_fd, 2);
      if (chdir(server_->dir().path().c_str()) != 0) _exit(127);
      std::vector<char*> argv;
      for (std::string& word : words) argv.push_back(&word[0]);
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    ASSERT_GT(unshare_, 0);
    std::string text;
    ASSERT_TRUE(WaitFor([&] { return !(text = server_->ReadPidFile()).empty(); }, 30)) << server_->LogTail();
    const pid_t inner = static_cast<pid_t>(atoi(text.c_str()));
    ASSERT_GT(inner, base_) << "the namespace's numbering did not begin at the base";
    // The namespace's first process, and the manager among the processes
    // of its namespace (other tests may run servers numbered alike), by
    // their numbers here.
    for (pid_t pid : vantordtest::AllProcesses())
      if (vantordtest::ParentOf(pid) == unshare_) init_ = pid;
    ASSERT_GT(init_, 0);
    const std::string ours = PidNamespace(init_);
    ASSERT_FALSE(ours.empty());
    pid_t manager = 0;
    for (pid_t pid : vantordtest::AllProcesses())
      if (PidNamespace(pid) == ours && InnerPid(pid) == inner) manager = pid;
    ASSERT_GT(manager, 0) << "the manager " << inner << " of the namespace is not found";
    server_->SetManager(manager, started);
    ASSERT_TRUE(server_->WaitPool(2, {})) << server_->LogTail();
  }
  // The pid namespace of a process, as its link names it; empty when it
  // has gone.
  static std::string PidNamespace(pid_t pid) {
    char link[64];
    const ssize_t length = readlink(("/proc/" + std::to_string(pid) + "/ns/pid").c_str(), link, sizeof link - 1);
    return length > 0 ? std::string(link, static_cast<size_t>(length)) : std::string();
  }
  // The children's numbers in the namespace name no process in /proc.
  void ExpectNumbersNameNone(const std::vector<pid_t>& children) {
    for (pid_t pid : children) {
      const pid_t inner = InnerPid(pid);
      EXPECT_GT(inner, base_);
      EXPECT_NE(inner, pid);
      EXPECT_FALSE(testsupport::FileExists("/proc/" + std::to_string(inner))) << inner;
    }
  }

  // How many free numbers the namespace's processes are given.
  int numbers_ = 400;
  // The processes of the server's namespace other than its first one, the
  // manager and the manager's children: the engine service's (its daemon,
  // local scan server and notify server, with their workers).
  std::vector<pid_t> ServiceProcesses() const {
    const std::string ours = PidNamespace(init_);
    std::vector<pid_t> found;
    for (pid_t pid : vantordtest::AllProcesses()) {
      if (pid == init_ || pid == server_->manager() || PidNamespace(pid) != ours) continue;
      const pid_t parent = vantordtest::ParentOf(pid);
      if (parent > 0 && parent != server_->manager()) found.push_back(pid);
    }
    return found;
  }
  // Restarts, each once its pool has settled: then as many of the engine
  // service's processes and listening sockets as before them (the
  // processes and sockets of the configurations before have ended), and a
  // stop that leaves none of either. At first there are at least
  // `servers`; with a local scan server among them, a restart after the
  // daemon was killed leaves none of the old ones either.
  void ExpectRestartsAndAStopToLeaveNothing(size_t servers) {
    const std::string folder = server_->temp_folder();
    const size_t processes = ServiceProcesses().size();
    const size_t sockets = vantordtest::ListeningSockets(folder).size();
    RecordProperty("engine service processes", std::to_string(processes));
    RecordProperty("listening sockets", std::to_string(sockets));
    ASSERT_GE(processes, servers) << server_->LogTail();
    ASSERT_GE(sockets, servers) << server_->LogTail();
    const auto restart = [&] {
      const std::vector<pid_t> old_children = server_->Children();
      server_->Signal(SIGHUP);
      ASSERT_TRUE(WaitFor([&] { return std::all_of(old_children.begin(), old_children.end(), Gone); }, 15))
          << server_->LogTail();
      ASSERT_TRUE(server_->WaitPool(2, {})) << server_->LogTail();
      ASSERT_TRUE(Answers()) << server_->LogTail();
      EXPECT_TRUE(WaitFor(
          [&] {
            return ServiceProcesses().size() == processes && vantordtest::ListeningSockets(folder).size() == sockets;
          },
          10))
          << ServiceProcesses().size() << " processes, " << vantordtest::ListeningSockets(folder).size()
          << " sockets\n"
          << server_->LogTail();
    };
    for (int count = 1; count <= 3 && !HasFatalFailure(); ++count) {
      SCOPED_TRACE("restart " + std::to_string(count));
      restart();
    }
    if (servers > 2 && !HasFatalFailure()) {
      // The daemon killed (the process whose number in the namespace
      // begins the name of the local scan server's socket, which it made):
      // the restart ends the local scan server it left, found through the
      // server's socket, and starts a new daemon with its own.
      SCOPED_TRACE("a restart after the daemon was killed");
      pid_t daemon = 0;
      const std::multimap<pid_t, std::string> holders =
          vantordtest::SocketHolders(vantordtest::ListeningSockets(folder));
      for (pid_t pid : ServiceProcesses()) {
        char prefix[32];
        snprintf(prefix, sizeof prefix, "/ke%x", static_cast<unsigned>(InnerPid(pid)));
        for (const auto& holder : holders)
          if (holder.first != pid && holder.second.find(prefix) != std::string::npos) daemon = pid;
      }
      ASSERT_GT(daemon, 1) << server_->LogTail();
      ASSERT_EQ(0, kill(daemon, SIGKILL));
      // Ended (the namespace's first process may leave it unreaped).
      ASSERT_TRUE(WaitFor([&] { return vantordtest::ParentOf(daemon) < 0; }, 10));
      restart();
    }
    if (HasFatalFailure()) return;
    server_->Signal(SIGTERM);
    EXPECT_TRUE(server_->WaitGone(30)) << server_->LogTail();
    EXPECT_TRUE(WaitFor([&] { return ServiceProcesses().empty(); }, 10)) << ServiceProcesses().size();
    EXPECT_TRUE(vantordtest::ListeningSockets(folder).empty());
    EXPECT_TRUE(vantordtest::ServiceFoldersIn(folder).empty());
    EXPECT_FALSE(server_->LogHas("Cannot end the local scan server")) << server_->LogTail();
  }

  pid_t base_ = 0;
  pid_t unshare_ = 0;
  pid_t init_ = 0;
};

// A restart (SIGHUP): the new children serve, and the old ones are retired
// within the second, as where /proc is the namespace's own.
TEST_F(SharedProcNamespace, ARestartRetiresTheOldChildrenAtOnce) {
  BeginInNamespace();
  if (HasFatalFailure() || IsSkipped()) return;
  const std::vector<pid_t> old_children = server_->Children();
  ASSERT_EQ(2u, old_children.size());
  ExpectNumbersNameNone(old_children);
  ASSERT_TRUE(Answers()) << server_->LogTail();
  const double begin = Now();
  server_->Signal(SIGHUP);
  EXPECT_TRUE(WaitFor([&] { return std::all_of(old_children.begin(), old_children.end(), Gone); }, 15))
      << server_->LogTail();
  const double ended = Now() - begin;
  RecordProperty("seconds until the old children ended", std::to_string(ended));
  EXPECT_LT(ended, 5) << server_->LogTail();
  EXPECT_EQ(1u, count("Stopping 2 child processes of the configuration before")) << server_->LogTail();
  EXPECT_TRUE(Answers()) << server_->LogTail();
}

// The engine service's daemon and notify server (no bases: no local scan
// server) are stopped at each restart and at the stop, as where /proc is
// the namespace's own.
TEST_F(SharedProcNamespace, RestartsAndAStopLeaveNoProcessOfTheEngineService) {
  BeginInNamespace();
  if (HasFatalFailure() || IsSkipped()) return;
  // The daemon and the notify server.
  ExpectRestartsAndAStopToLeaveNothing(2);
}

// The same with bases, whose load at each restart stops the local scan
// server and starts another.
class SharedProcNamespaceScans : public SharedProcNamespace {};

TEST_F(SharedProcNamespaceScans, RestartsAndAStopLeaveNoProcessOfTheEngineService) {
  BeginInNamespace(true);
  if (HasFatalFailure() || IsSkipped()) return;
  // The local scan server too.
  ExpectRestartsAndAStopToLeaveNothing(3);
}

// A child stopped while it holds a score board's lock is ended there too
// (see StoppedChild above).
TEST_F(SharedProcNamespace, AChildStoppedHoldingItsScoreBoardsLockIsEnded) {
  BeginInNamespace();
  if (HasFatalFailure() || IsSkipped()) return;
  const std::vector<pid_t> children = server_->Children();
  ASSERT_EQ(2u, children.size());
  ExpectNumbersNameNone(children);
  StopAHolderAndExpectItsEnd(children, InnerPid);
}

// The wall clock stepped under a running server (the preload library
// WallShift.c steps what its processes read of it) moves none of its waits:
// the manager's supervision, the children's signs of life and the
// statistics minute count on the monotonic clock. A step of an hour either
// way would otherwise take every child for hung, cut the answers its
// children owe, end a restart's old children at once, close the minute at
// once, or spare a stopped child for an hour.
class SteppedWallClock : public Restart {
 protected:
  void StartStepped(vantordtest::ServerOptions options) {
    server_.reset(new vantordtest::Vantord());
    options.timeout = 0;
    server_->Configure(options);
    shift_path_ = server_->dir().file("wall-shift");
    Shift(0);
    const std::string library = testsupport::InBuildTree(WALL_SHIFT_LIBRARY);
    // Where the i386 program runs under the emulator, the variable must
    // reach the emulated program only: the emulator's own loader cannot
    // load the library.
    const char* emulate = getenv("VANTOR_EMULATE_I386");
    const bool emulated =
        sizeof(void*) == 4 &&
        ((emulate != nullptr && *emulate != '\0' && strcmp(emulate, "0") != 0) ||
         testsupport::RunCommand(testsupport::RunProgramScript() + " --host-runs-i386 >/dev/null 2>&1") != 0);
    server_->SetEnv(emulated ? "QEMU_SET_ENV" : "LD_PRELOAD", emulated ? "LD_PRELOAD=" + library : library);
    server_->SetEnv("VANTOR_WALL_SHIFT_FILE", shift_path_);
    // The sanitizers' runtime would have to load first.
    const char* asan = getenv("ASAN_OPTIONS");
    server_->SetEnv("ASAN_OPTIONS", std::string(asan ? asan : "") + (asan && *asan ? ":" : "") +
                                        "verify_asan_link_order=0");
    ASSERT_GT(server_->Start(), 0) << server_->StartError() << server_->LogTail();
    ASSERT_FALSE(server_->WaitChildren(options.idlechildren).empty()) << server_->LogTail();
  }
  // Steps the server's wall clock by `seconds` on top of the steps before.
  void Step(int32_t seconds) { Shift(shift_ + seconds); }
  // Writes the counter file (SIGUSR2; the manager turns once more after
  // it) and returns one of its values.
  std::string Counter(const std::string& name) {
    const std::string path = server_->dir().file("log/counters.txt");
    unlink(path.c_str());
    kill(server_->manager(), SIGUSR2);
    std::string text;
    WaitFor(
        [&] {
          text = testsupport::FileExists(path) ? testsupport::ReadFile(path) : std::string();
          return text.find("total_processes") != std::string::npos;
        },
        10);
    // The manager's copy of SIGUSR2 to its group comes back to it: a
    // second one sent before that would merge with it.
    usleep(300 * 1000);
    const size_t at = text.find(name + "\t");
    return at == std::string::npos ? std::string()
                                   : text.substr(at + name.size() + 1, text.find('\n', at) - at - name.size() - 1);
  }
  // How far the server's wall clock reads from the test's: the stamp of the
  // report's last line that holds `text` (by default that of the last
  // SIGUSR2, Counter) against the test's clock now, in seconds; so it is
  // asked right after the line was written.
  long WallOffset(const std::string& text = "Received SIGUSR2") {
    const std::string log = server_->LogText();
    const size_t signal = log.rfind(text);
    const size_t line = signal == std::string::npos ? signal : log.rfind('\n', signal);
    tm stamp{};
    if (line == std::string::npos || !strptime(log.c_str() + line + 1, "[%d-%m-%Y %H:%M:%S", &stamp)) return 0;
    stamp.tm_isdst = -1;
    return static_cast<long>(mktime(&stamp) - time(nullptr));
  }
  // The children that ended since `before` was listed.
  std::vector<pid_t> Ended(const std::vector<pid_t>& before) {
    std::vector<pid_t> ended;
    for (pid_t pid : before)
      if (Gone(pid)) ended.push_back(pid);
    return ended;
  }

 private:
  void Shift(int32_t seconds) {
    shift_ = seconds;
    const int fd = open(shift_path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << shift_path_;
    EXPECT_EQ(static_cast<ssize_t>(sizeof seconds), pwrite(fd, &seconds, sizeof seconds, 0));
    close(fd);
  }

  std::string shift_path_;
  int32_t shift_ = 0;
};

// An hour forward while a client reads an 8 MiB answer slowly, before and
// after a restart: no child is taken for hung (not the one that owes the
// answer, not the restart's old one after its SIGHUP, not the new ones),
// the answer comes whole, and the per-minute statistics do not close at
// the next turn.
TEST_F(SteppedWallClock, AnHourForwardEndsNoChildCutsNoAnswerAndClosesNoMinute) {
  vantordtest::ServerOptions options;
  options.maxchildren = 2;
  options.idlechildren = 1;
  // Without bases only bodies passed by a filter count as requests.
  options.excludemimetype = "^text/plain";
  const double begin = Now();
  StartStepped(options);
  if (HasFatalFailure()) return;
  const std::vector<pid_t> children = server_->Children();
  SlowReader slow(server_->port(), 8 << 20, 40 * 1024);
  ASSERT_TRUE(slow.connected());
  ASSERT_TRUE(WaitFor([&] { return slow.received() > 64 * 1024; }, 20)) << "the answer did not begin";
  ASSERT_TRUE(WaitFor([&] { return Counter("total_requests") == "1"; }, 10));
  ASSERT_EQ("0", Counter("requests_per_min"));

  Step(3600);
  // The first SIGUSR2 makes the manager turn (its statistics step, the
  // hung-child check) after it wrote the file, the second shows the step.
  Counter("requests_per_min");
  const std::string per_minute = Counter("requests_per_min");
  ASSERT_NEAR(3600, WallOffset(), 5) << "the server's wall clock was not stepped\n" << server_->LogTail();
  // The minute has not passed since the start (a host so slow that it has
  // would close it rightly).
  if (Now() - begin < 55) {
    EXPECT_EQ("0", per_minute) << "the statistics minute closed early";
  }
  // And the turn that the wait ends.
  EXPECT_FALSE(WaitFor([&] { return !Ended(children).empty(); }, 6)) << server_->LogTail();

  // A restart: its old child still owes the answer after its SIGHUP.
  server_->Signal(SIGHUP);
  const auto handed_over = [&] {
    for (const char* count : {"Stopping 1 ", "Stopping 2 "})
      if (server_->LogHas(count + std::string("child processes of the configuration before"))) return true;
    return false;
  };
  ASSERT_TRUE(WaitFor(handed_over, 20)) << server_->LogTail();
  Step(3600);
  Counter("requests_per_min");
  ASSERT_NEAR(7200, WallOffset(), 5);
  EXPECT_FALSE(WaitFor([&] { return !Ended(children).empty(); }, 6)) << server_->LogTail();
  EXPECT_FALSE(slow.done()) << "the answer ended early: " << slow.received() << " bytes";
  slow.ReadFast();
  ASSERT_TRUE(WaitFor([&] { return slow.done(); }, 60)) << slow.received() << " bytes came";
  EXPECT_TRUE(slow.whole()) << "the slow answer came cut or changed: " << slow.received() << " bytes";
  EXPECT_FALSE(server_->LogHas("is probably hang")) << server_->LogTail();
  EXPECT_TRUE(WaitFor([&] { return Ended(children) == children; }, 20)) << "the old child ends once it is done";
}

// An hour back, then a child is stopped (SIGSTOP): its sign of life grows
// old on the monotonic clock as without the step, and the hung-child check
// ends it after the grace of one child (10 s) and its next turn.
TEST_F(SteppedWallClock, AnHourBackStillEndsAStoppedChildInItsUsualTime) {
  vantordtest::ServerOptions options;
  options.maxchildren = 1;
  options.idlechildren = 1;
  StartStepped(options);
  if (HasFatalFailure()) return;
  const pid_t child = server_->Children().front();
  Step(-3600);
  Counter("total_requests");
  ASSERT_NEAR(-3600, WallOffset(), 5) << "the server's wall clock was not stepped";
  kill(child, SIGSTOP);
  const double stopped = Now();
  EXPECT_TRUE(WaitFor([&] { return Gone(child); }, 30)) << server_->LogTail();
  RecordProperty("seconds until the stopped child ended", std::to_string(Now() - stopped));
  EXPECT_TRUE(server_->LogHas("is probably hang")) << server_->LogTail();
  if (!Gone(child)) kill(child, SIGCONT);
}

// An hour forward while the manager waits in its stop phase: a SIGHUP
// whose new configuration fails its check leaves the old child to finish
// the 8 MiB answer that a client reads slowly, and the manager waits up to
// its minute for it. That minute counts the monotonic clock: the step
// neither takes the child for hung (a SIGTERM at the wait's next wake, 5 s
// at most) nor cuts its answer, and the server ends once the answer is
// whole. The stamp of the stop phase's last report line shows that the
// manager read the stepped clock.
TEST_F(SteppedWallClock, AnHourForwardInTheStopPhaseLetsTheOldChildFinishItsAnswer) {
  vantordtest::ServerOptions options;
  options.maxchildren = 1;
  options.idlechildren = 1;
  // The body passes the filter and comes back as it went.
  options.excludemimetype = "^text/plain";
  StartStepped(options);
  if (HasFatalFailure()) return;
  const std::vector<pid_t> children = server_->Children();
  ASSERT_EQ(1u, children.size());
  SlowReader slow(server_->port(), 8 << 20, 40 * 1024);
  ASSERT_TRUE(slow.connected());
  ASSERT_TRUE(WaitFor([&] { return slow.received() > 64 * 1024; }, 20)) << "the answer did not begin";

  // A configuration that fails its check: no manager follows, the old one
  // waits for its child.
  std::string text = testsupport::ReadFile(server_->config_path());
  const std::string idle = "idlechildren = 1\n";
  ASSERT_NE(std::string::npos, text.find(idle));
  text.replace(text.find(idle), idle.size(), "idlechildren = 2\n");
  testsupport::WriteFile(server_->config_path(), text);
  server_->Signal(SIGHUP);
  ASSERT_TRUE(WaitFor([&] { return server_->LogHas("Waiting for child processes terminated"); }, 20))
      << server_->LogTail();
  ASSERT_TRUE(server_->LogHas("MaxChildren < IdleChildren")) << server_->LogTail();

  Step(3600);
  // Past the wait's next wake, where the wall clock's minute would be over.
  EXPECT_FALSE(WaitFor([&] { return !Ended(children).empty() || server_->LogHas("is probably hang"); }, 8))
      << server_->LogTail();
  EXPECT_FALSE(slow.done()) << "the answer ended early: " << slow.received() << " bytes";
  slow.ReadFast();
  ASSERT_TRUE(WaitFor([&] { return slow.done(); }, 40)) << slow.received() << " bytes came";
  EXPECT_TRUE(slow.whole()) << "the slow answer came cut or changed: " << slow.received() << " bytes";
  EXPECT_TRUE(WaitFor([&] { return Ended(children) == children; }, 20)) << "the old child ends once it is done";
  ASSERT_TRUE(server_->WaitGone(20)) << "the server ends with its last child\n" << server_->LogTail();
  EXPECT_NEAR(3600, WallOffset("All the child processes terminated"), 5)
      << "the server's wall clock was not stepped\n" << server_->LogTail();
  EXPECT_FALSE(server_->LogHas("is probably hang")) << server_->LogTail();
}

// Where no range of numbers is free (forced here: more numbers than the
// kernel gives), the fixture skips, and its end signals nothing: no server
// was found, and a signal to "the manager" must not become one to the
// process group of the test (kill(0, ...) would end ctest and the tests
// beside it). The fixture runs in a child that leads a group of its own,
// which such a signal would end.
TEST_F(SharedProcNamespace, WithoutFreeNumbersTheFixtureSkipsAndSignalsNothing) {
  struct Run : SharedProcNamespace {
    void TestBody() override {}
    std::string Said() {
      numbers_ = 1 << 30;
      BeginInNamespace();
      const bool skipped = IsSkipped();
      TearDown();
      return skipped ? "skipped" : "did not skip";
    }
  };
  const std::string said = testsupport::InChild([] {
    if (setpgid(0, 0) != 0) return std::string("no group of its own");
    Run run;
    std::string said = run.Said();
    // The harness's own calls refuse such numbers too: this process's
    // group, by 0 or by its negative number.
    if (testsupport::SignalProcess(0, SIGTERM) || testsupport::SignalProcess(-getpid(), SIGTERM) ||
        testsupport::SignalGroup(0, SIGTERM) || testsupport::SignalGroup(-getpid(), SIGTERM))
      said += ", a signal was sent";
    return said;
  });
  EXPECT_EQ("skipped", said);
}

}  // namespace
