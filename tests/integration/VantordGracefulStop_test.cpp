// A child's graceful stop (SIGHUP to the daemon, or the child's request
// limit) while clients hold connections open as ICAP clients keep them in
// their pools: one on which nothing was sent, one whose OPTIONS was
// answered, one whose RESPMOD was answered, and one whose first request is
// only partly sent. The stopping child closes the idle ones at once,
// answers the partly sent request in full (saying "Connection: close") and
// ends within seconds; fresh requests meanwhile get their answers from the
// other children. The real c-icap-client sends the fresh requests; raw
// sockets hold the pooled connections.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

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
      eof_ = true;
      return false;
    }
    into->append(buffer, static_cast<size_t>(n));
    return true;
  }

  int fd_;
  bool eof_ = false;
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
  void Start(vantordtest::ServerOptions options) {
    server_.reset(new vantordtest::Vantord());
    options.timeout = 0;  // no network time-out: only the stop may close a connection
    server_->Configure(options);
    ASSERT_GT(server_->Start(), 0) << server_->StartError() << server_->LogText();
    ASSERT_FALSE(server_->WaitChildren(options.idlechildren).empty()) << server_->LogText();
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
  const size_t accepted = vantordtest::CountOf(server_->LogText(), "New connection ip=");
  Connection just_opened(server_->port());
  ASSERT_TRUE(WaitFor([&] { return vantordtest::CountOf(server_->LogText(), "New connection ip=") > accepted; }, 10));

  const double begin = Now();
  server_->Signal(SIGHUP);
  EXPECT_TRUE(just_opened.Closed(5)) << "the connection accepted just before the stop";
  pooled.ExpectStopped();
  EXPECT_TRUE(WaitFor([&] { return std::all_of(old_children.begin(), old_children.end(), Gone); }, 20))
      << server_->LogText();
  const double ended = Now() - begin;
  RecordProperty("seconds until the old children ended", std::to_string(ended));
  EXPECT_LT(ended, 10) << server_->LogText();
  EXPECT_TRUE(WaitFor([&] { return vantordtest::CountOf(server_->LogText(), "vantord is started") >= 2; }, 20))
      << server_->LogText();
  vantordtest::IcapClientRuns clients;
  for (int i = 0; i < 4; ++i) clients.Launch(*server_, "fresh" + std::to_string(i), "fresh body");
  for (const auto& exchange : clients.Collect())
    EXPECT_TRUE(Answered(*exchange) && exchange->seconds < 10)
        << exchange->name << " after " << exchange->seconds << " s:\n"
        << exchange->headers;
  EXPECT_FALSE(Has(server_->LogText(), "is probably hang")) << server_->LogText();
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
  ASSERT_TRUE(WaitFor([&] { return Has(server_->LogText(), reached); }, 30)) << server_->LogText();
  const double begin = Now();
  pooled.ExpectStopped();
  EXPECT_TRUE(WaitFor([&] { return Gone(child); }, 20)) << server_->LogText();
  const double ended = Now() - begin;
  RecordProperty("seconds until the child ended", std::to_string(ended));
  // Well before the hung-child check would end it (10 seconds for one child).
  EXPECT_LT(ended, 8) << server_->LogText();
  const vantordtest::ClientExchange next = clients.Send(*server_, "next", "next body");
  EXPECT_TRUE(Answered(next)) << next.headers;
  EXPECT_LT(next.seconds, 8) << next.headers;
  EXPECT_FALSE(Has(server_->LogText(), "is probably hang")) << server_->LogText();
}

}  // namespace
