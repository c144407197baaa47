// One child process on 127.0.0.1, driven by the real c-icap-client and by
// raw sockets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "icapserver/server/Manager.h"
#include "tests/icapserver/server/ChildHarness.h"

namespace {

using childtest::ChildOptions;
using childtest::ChildProcess;
using childtest::RunIcapClient;
using IcapServer::ACCEPTS_FLAG;
using IcapServer::CONNECTIONS_ACTIVE;
using IcapServer::CONNECTIONS_TOTAL;
using IcapServer::IDLE_FLAG;
using IcapServer::LIMIT_FLAG;
using IcapServer::REQUESTS_TOTAL;
using IcapServer::STOPPING_FLAG;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::vector<std::string> Args(const ChildProcess& child, const std::vector<std::string>& more) {
  std::vector<std::string> args = {"-i", "127.0.0.1", "-p", std::to_string(child.port()), "-v"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// A body of `size` bytes that is not one repeated byte.
std::string Pattern(size_t size, const std::string& tail = "") {
  std::string body;
  body.reserve(size + tail.size());
  for (size_t i = 0; body.size() < size; ++i) body += static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return body + tail;
}

// A raw TCP connection to the child.
class RawPeer {
 public:
  // A small receive buffer keeps most of a long answer in the server.
  explicit RawPeer(int port, int receive_buffer = 0) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    if (receive_buffer > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in address = sockaddr_in();
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawPeer() { close(fd_); }
  bool connected() const { return connected_; }
  void Send(const std::string& data) { ASSERT_EQ(static_cast<ssize_t>(data.size()), write(fd_, data.data(), data.size())); }
  // Appends what can be read now without waiting, at most `limit` bytes.
  void ReadSome(std::string& got, size_t limit = 1 << 20) {
    for (size_t taken = 0; taken < limit;) {
      pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, 0) <= 0) return;
      char buffer[4096];
      ssize_t n = read(fd_, buffer, std::min(sizeof buffer, limit - taken));
      if (n <= 0) return;
      got.append(buffer, static_cast<size_t>(n));
      taken += static_cast<size_t>(n);
    }
  }
  // Reads until the peer closes or `seconds` pass; true when it closed.
  bool ReadToEnd(int seconds, std::string& got) {
    for (int waited = 0; waited < seconds * 10;) {
      pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, 100) == 0) {
        ++waited;
        continue;
      }
      char buffer[4096];
      ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n <= 0) return true;
      got.append(buffer, static_cast<size_t>(n));
    }
    return false;
  }

 private:
  int fd_;
  bool connected_;
};

const char kHalfRequest[] =
    "RESPMOD icap://127.0.0.1/av/respmod ICAP/1.0\r\n"
    "Host: 127.0.0.1\r\n";

TEST(ChildIcapTest, OptionsOfBothServices) {
  ChildProcess child;
  const struct {
    const char* service;
    const char* method;
  } cases[] = {{"av/respmod", "Methods: RESPMOD"}, {"av/reqmod", "Methods: REQMOD"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service);
    std::string out;
    ASSERT_EQ(0, RunIcapClient(child.dir(), Args(child, {"-s", c.service}), out)) << out;
    for (const char* field : {"ICAP/1.0 200 OK", "ISTag: \"VIZEVAZE\"", c.method, "Allow: 204", "Preview: 1024",
                              "Max-Connections: 5000", "Options-TTL: 300", "Encapsulated: null-body=0"})
      EXPECT_TRUE(Has(out, field)) << field << "\n" << out;
  }
}

// A clean body in both services, with and without preview: 204 when the
// client allows it, else 200 with the body as it was sent.
TEST(ChildIcapTest, CleanBodiesPassedWith204OrIntact) {
  ChildProcess child;
  const std::string body = Pattern(5000);
  const std::string in = child.dir().file("in.bin");
  testsupport::WriteFile(in, body);
  const struct {
    const char* name;
    std::vector<std::string> args;
    bool expect204;
  } cases[] = {
      {"respmod preview 204", {"-s", "av/respmod"}, true},
      {"respmod no preview 204", {"-s", "av/respmod", "-nopreview"}, true},
      {"respmod preview no204", {"-s", "av/respmod", "-no204"}, false},
      {"respmod no preview no204", {"-s", "av/respmod", "-nopreview", "-no204"}, false},
      {"reqmod preview 204", {"-s", "av/reqmod", "-req", "http://example.test/upload"}, true},
      {"reqmod no preview no204", {"-s", "av/reqmod", "-req", "http://example.test/upload", "-nopreview", "-no204"},
       false},
  };
  int answers = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out_file = child.dir().file(std::string("out") + std::to_string(answers++));
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-f", in, "-o", out_file});
    std::string out;
    ASSERT_EQ(0, RunIcapClient(child.dir(), Args(child, args), out)) << out;
    if (c.expect204) {
      EXPECT_TRUE(Has(out, "ICAP/1.0 204")) << out;
    } else {
      EXPECT_TRUE(Has(out, "ICAP/1.0 200 OK")) << out;
      ASSERT_TRUE(testsupport::FileExists(out_file)) << out;
      EXPECT_TRUE(testsupport::ReadFile(out_file) == body) << out;
    }
  }
}

TEST(ChildIcapTest, MarkedBodiesBlockedOrChanged) {
  ChildProcess child;
  const std::string blocked = child.dir().file("blocked.txt");
  testsupport::WriteFile(blocked, Pattern(3000, childtest::kDeleteMarker));
  const std::string changed = child.dir().file("changed.txt");
  const std::string changed_body = Pattern(3000, childtest::kChangeMarker);
  testsupport::WriteFile(changed, changed_body);

  for (const char* service : {"av/respmod", "av/reqmod"}) {
    SCOPED_TRACE(service);
    const std::string page = child.dir().file(std::string("page") + (Has(service, "req") ? "-req" : "-resp"));
    std::vector<std::string> args = {"-s", service, "-f", blocked, "-o", page};
    if (std::string(service) == "av/reqmod") args.insert(args.end(), {"-req", "http://example.test/up"});
    std::string out;
    ASSERT_EQ(0, RunIcapClient(child.dir(), Args(child, args), out)) << out;
    EXPECT_TRUE(Has(out, "ICAP/1.0 200 OK")) << out;
    EXPECT_TRUE(Has(out, "403 Forbidden")) << out;
    EXPECT_EQ("Blocked by the test engine", testsupport::ReadFile(page));
  }

  std::string out;
  ASSERT_EQ(0, RunIcapClient(child.dir(),
                             Args(child, {"-s", "av/respmod", "-f", changed, "-o", child.dir().file("cured")}), out))
      << out;
  std::string expected = changed_body;
  expected.replace(expected.find(childtest::kChangeMarker), std::string(childtest::kChangeMarker).size(),
                   childtest::kChangedText);
  EXPECT_TRUE(Has(out, "Content-Length: " + std::to_string(expected.size()))) << out;
  EXPECT_TRUE(testsupport::ReadFile(child.dir().file("cured")) == expected);
}

// Every part of an uploaded form is scanned by itself; a marked file part
// blocks the upload.
TEST(ChildIcapTest, UploadPartsScannedOneByOne) {
  ChildProcess child;
  const std::string form =
      "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nplain field\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"v.txt\"\r\nContent-Type: text/plain\r\n\r\n" +
      Pattern(2000, childtest::kDeleteMarker) + "\r\n--XyZ--\r\n";
  testsupport::WriteFile(child.dir().file("form"), form);
  std::string out;
  ASSERT_EQ(0, RunIcapClient(child.dir(),
                             Args(child, {"-s", "av/reqmod", "-req", "http://example.test/upload", "-method", "POST",
                                          "-hx", "Content-Type: multipart/form-data; boundary=XyZ", "-f",
                                          child.dir().file("form"), "-o", child.dir().file("page"), "-no204"}),
                             out))
      << out;
  EXPECT_TRUE(Has(out, "403 Forbidden")) << out;
  EXPECT_EQ("Blocked by the test engine", testsupport::ReadFile(child.dir().file("page")));
  EXPECT_EQ(2, child.Counter(REQUESTS_TOTAL));
}

TEST(ChildIcapTest, SeveralMegabytesAnsweredIntact) {
  ChildProcess child;
  const std::string body = Pattern(3 * 1024 * 1024 + 17);
  const std::string in = child.dir().file("big.bin");
  testsupport::WriteFile(in, body);
  std::string out;
  ASSERT_EQ(0, RunIcapClient(child.dir(),
                             Args(child, {"-s", "av/respmod", "-no204", "-f", in, "-o", child.dir().file("big.out")}),
                             out, 300))
      << out;
  EXPECT_TRUE(testsupport::ReadFile(child.dir().file("big.out")) == body);
  EXPECT_EQ(1, child.Counter(REQUESTS_TOTAL));
}

// The score board follows the connections: the total counts every accept,
// the active count and the idle flag the open ones. The counter and the flag
// live on two boards and the child writes them one after the other, so each
// state is waited for as a whole.
TEST(ChildIcapTest, ScoreBoardCountsConnections) {
  ChildProcess child;
  const auto reaches = [&child](long long active, bool idle) {
    return ChildProcess::WaitFor(
        [&] { return child.Counter(CONNECTIONS_ACTIVE) == active && child.Flag(IDLE_FLAG) == idle; }, 30);
  };
  EXPECT_TRUE(child.Flag(IDLE_FLAG));
  EXPECT_EQ(0, child.Counter(CONNECTIONS_TOTAL));
  {
    RawPeer first(child.port());
    ASSERT_TRUE(first.connected());
    ASSERT_TRUE(reaches(1, false)) << "active " << child.Counter(CONNECTIONS_ACTIVE);
    RawPeer second(child.port());
    ASSERT_TRUE(second.connected());
    ASSERT_TRUE(reaches(2, false)) << "active " << child.Counter(CONNECTIONS_ACTIVE);
  }
  ASSERT_TRUE(reaches(0, true)) << "active " << child.Counter(CONNECTIONS_ACTIVE);
  EXPECT_EQ(2, child.Counter(CONNECTIONS_TOTAL));
  std::string out;
  ASSERT_EQ(0, RunIcapClient(child.dir(), Args(child, {"-s", "av/respmod"}), out)) << out;
  ASSERT_TRUE(reaches(0, true)) << "active " << child.Counter(CONNECTIONS_ACTIVE);
  EXPECT_EQ(3, child.Counter(CONNECTIONS_TOTAL));
  EXPECT_NE(0, child.Counter(IcapServer::LAST_UPDATE_TIME));
}

// With `counterstatisticsfile` set, the traffic reaches the manager's
// counters: everything read and everything written, added in by the child
// before it waits for more.
TEST(ChildIcapTest, TrafficCountedForTheManager) {
  ChildOptions options;
  options.counterstatisticsfile = "counters";
  ChildProcess child(options);
  RawPeer peer(child.port());
  const std::string request =
      "OPTIONS icap://127.0.0.1/av/respmod ICAP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  peer.Send(request);
  std::string answer;
  ASSERT_TRUE(peer.ReadToEnd(30, answer));
  ASSERT_TRUE(Has(answer, "ICAP/1.0 200 OK")) << answer;
  const long long received = static_cast<long long>(request.size());
  const long long sent = static_cast<long long>(answer.size());
  const auto counted = [&] {
    return child.ManagerCounter(IcapServer::TRAFFIC_RECEIVED) == received &&
           child.ManagerCounter(IcapServer::TRAFFIC_SENT) == sent &&
           child.ManagerCounter(IcapServer::TRAFFIC_MINUTE) == received + sent;
  };
  EXPECT_TRUE(ChildProcess::WaitFor(counted, 30))
      << child.ManagerCounter(IcapServer::TRAFFIC_RECEIVED) << " " << child.ManagerCounter(IcapServer::TRAFFIC_SENT);
}

// A peer that sends half a message and goes quiet is dropped after the
// configured time-out; without one it is kept.
TEST(ChildIcapTest, IdlePeerTimedOut) {
  ChildOptions options;
  options.timeout = 1;
  ChildProcess child(options);
  RawPeer peer(child.port());
  peer.Send(kHalfRequest);
  std::string got;
  EXPECT_TRUE(peer.ReadToEnd(30, got));
  EXPECT_EQ("", got);
  EXPECT_TRUE(ChildProcess::WaitFor([&] { return child.Counter(CONNECTIONS_ACTIVE) == 0; }, 30));
}

// One child keeps at most `maxconnections` open; the next peer is closed at
// once and the open one still served.
TEST(ChildIcapTest, ConnectionsBeyondTheLimitClosed) {
  ChildOptions options;
  options.maxconnections = 1;
  ChildProcess child(options);
  RawPeer first(child.port());
  ASSERT_TRUE(ChildProcess::WaitFor([&] { return child.Counter(CONNECTIONS_ACTIVE) == 1; }, 30));
  RawPeer second(child.port());
  std::string got;
  EXPECT_TRUE(second.ReadToEnd(30, got));
  EXPECT_EQ("", got);
  first.Send("OPTIONS icap://127.0.0.1/av/reqmod ICAP/1.0\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(first.ReadToEnd(30, got));
  EXPECT_TRUE(Has(got, "ICAP/1.0 200 OK")) << got;
  EXPECT_TRUE(Has(child.LogText(), "Too many connections")) << child.LogText();
}

// The RESPMOD request of `body` as one ICAP stream, chunked in one chunk.
std::string Respmod(const std::string& body, const std::string& icap_fields = "") {
  char size[32];
  snprintf(size, sizeof size, "%zx", body.size());
  const std::string http = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  return "RESPMOD icap://127.0.0.1/av/respmod ICAP/1.0\r\nHost: 127.0.0.1\r\n" + icap_fields +
         "Encapsulated: res-hdr=0, res-body=" + std::to_string(http.size()) + "\r\n\r\n" + http + size + "\r\n" +
         body + "\r\n0\r\n\r\n";
}

// SIGHUP while a long answer is being sent: the child takes no new
// connection, finishes the answer, closes and exits 0.
TEST(ChildIcapTest, HangupFinishesTheAnswerBeingSent) {
  ChildOptions options;
  options.reportlevel = 10;
  ChildProcess child(options);
  const std::string body = Pattern(4 * 1024 * 1024);
  RawPeer peer(child.port(), 8192);
  peer.Send(Respmod(body));
  std::string got;
  // The answer has begun; most of it waits for this peer to read.
  ASSERT_TRUE(ChildProcess::WaitFor(
      [&] {
        peer.ReadSome(got, 1024);
        return got.size() > 1000;
      },
      60));
  child.Signal(SIGHUP);
  ASSERT_TRUE(ChildProcess::WaitFor([&] { return Has(child.LogText(), "Child::signal(1)"); }, 30))
      << child.LogText();
  RawPeer late(child.port());
  EXPECT_TRUE(peer.ReadToEnd(120, got));
  EXPECT_TRUE(Has(got, "ICAP/1.0 200 OK")) << got.substr(0, 500);
  EXPECT_TRUE(Has(got, body.substr(body.size() - 3000)));
  EXPECT_EQ("0\r\n\r\n", got.substr(got.size() - 5));
  int status = 0;
  ASSERT_TRUE(child.Wait(60, status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(1, child.Counter(CONNECTIONS_TOTAL));
}

// A scan still running when SIGHUP comes holds the child until its answer
// is written; meanwhile the child keeps its last-update time fresh, so that
// the manager's hung-child check does not end it before the answer is out.
TEST(ChildIcapTest, HangupWaitsForAPendingScan) {
  ChildOptions options;
  options.reportlevel = 10;
  ChildProcess child(options);
  RawPeer peer(child.port());
  const std::string body = Pattern(5000, childtest::kSlowMarker);
  peer.Send(Respmod(body));
  ASSERT_TRUE(ChildProcess::WaitFor([&] { return child.Counter(REQUESTS_TOTAL) == 1; }, 30));
  child.Signal(SIGHUP);
  ASSERT_TRUE(ChildProcess::WaitFor([&] { return Has(child.LogText(), "Child::signal(1)"); }, 30))
      << child.LogText();
  int status = 0;
  EXPECT_FALSE(child.Wait(1, status));
  const long long stopped_at = static_cast<long long>(IcapServer::Manager::Clock());
  EXPECT_TRUE(ChildProcess::WaitFor([&] { return child.Counter(IcapServer::LAST_UPDATE_TIME) > stopped_at; }, 15))
      << "last update " << child.Counter(IcapServer::LAST_UPDATE_TIME) << ", stop at " << stopped_at;
  child.ReleaseVerdicts();
  std::string got;
  EXPECT_TRUE(peer.ReadToEnd(30, got)) << child.LogText();
  EXPECT_TRUE(Has(got, "ICAP/1.0 200 OK")) << got;
  EXPECT_TRUE(Has(got, body)) << got;
  ASSERT_TRUE(child.Wait(60, status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// In partial answer mode the send-delay timer starts the answer while the
// body still comes (the proxy sends no more until the answer begins); the
// scan of the body once in whole, and its verdict, complete it.
TEST(ChildIcapTest, PartialAnswerStartsAfterTheSendDelay) {
  ChildOptions options;
  options.answermode = MoxConfig::Config::ANSWER_PARTIAL;
  options.maxsenddelaytime = 1;
  ChildProcess child(options);
  RawPeer peer(child.port());
  const std::string body = Pattern(300000, childtest::kSlowMarker);
  const std::string request = Respmod(body);
  peer.Send(request.substr(0, request.size() - 5));
  std::string got;
  ASSERT_TRUE(ChildProcess::WaitFor(
      [&] {
        peer.ReadSome(got);
        return Has(got, "ICAP/1.0 200 OK");
      },
      30));
  peer.Send(request.substr(request.size() - 5));
  // The counter reaches the score board on the child's own turn, which on a
  // loaded machine may come a little after the first answer bytes.
  EXPECT_TRUE(ChildProcess::WaitFor([&] { return child.Counter(REQUESTS_TOTAL) == 1; }, 30));
  EXPECT_FALSE(Has(got, "\r\n0\r\n\r\n"));
  child.ReleaseVerdicts();
  ASSERT_TRUE(ChildProcess::WaitFor(
      [&] {
        peer.ReadSome(got);
        return got.size() > body.size() && got.compare(got.size() - 5, 5, "0\r\n\r\n") == 0;
      },
      30));
  std::string decoded;
  size_t at = got.find("\r\n\r\n", got.find("HTTP/1.1")) + 4;
  while (at < got.size()) {
    const size_t line_end = got.find("\r\n", at);
    const size_t chunk = strtoul(got.substr(at, line_end - at).c_str(), nullptr, 16);
    if (chunk == 0) break;
    decoded += got.substr(line_end + 2, chunk);
    at = line_end + 2 + chunk + 2;
  }
  EXPECT_TRUE(decoded == body);
}

// The whole answers at the front of `text`, each as its head (ICAP and HTTP
// header blocks) and its body decoded from the chunked form; an answer cut
// short ends the list.
struct WholeAnswer {
  std::string head;
  std::string body;
};
std::vector<WholeAnswer> WholeAnswers(const std::string& text) {
  std::vector<WholeAnswer> answers;
  size_t from = 0;
  for (;;) {
    const size_t icap_end = text.find("\r\n\r\n", from);
    if (icap_end == std::string::npos) return answers;
    const std::string icap = text.substr(from, icap_end - from);
    const size_t field = icap.find("res-body=");
    if (field == std::string::npos) return answers;
    size_t at = icap_end + 4 + strtoul(icap.c_str() + field + 9, nullptr, 10);
    WholeAnswer answer;
    answer.head = text.substr(from, std::min(at, text.size()) - from);
    for (;;) {
      const size_t line_end = text.find("\r\n", at);
      if (line_end == std::string::npos) return answers;
      const size_t chunk = strtoul(text.substr(at, line_end - at).c_str(), nullptr, 16);
      if (chunk == 0) {
        if (text.compare(line_end, 4, "\r\n\r\n") != 0) return answers;
        from = line_end + 4;
        break;
      }
      if (text.size() < line_end + 2 + chunk + 2) return answers;
      answer.body += text.substr(line_end + 2, chunk);
      at = line_end + 2 + chunk + 2;
    }
    answers.push_back(answer);
  }
}

// SIGHUP right after the child accepted its connections: every request
// whose bytes had reached the child before the stop, however few (a first
// line, the first 16 KiB of a long upload), is answered whole, and the rest
// of it is read after the stop. A connection that has carried nothing for
// a moment ends in order without a byte, as an idle one: that is the end a
// client sees whose request comes only later.
TEST(ChildIcapTest, HangupRightAfterTheAcceptsAnswersEveryRequestThatHadArrived) {
  ChildOptions options;
  options.reportlevel = 10;
  ChildProcess child(options);
  const std::string small = Pattern(3000), big = Pattern(2 << 20);
  const std::string whole = Respmod(small), upload = Respmod(big);
  const size_t line = whole.find("\r\n") + 2;
  const struct {
    const char* name;
    std::string before;  // sent at once, before the stop
    std::string after;   // sent once the stop has begun
    const std::string* body;  // echoed in the answer; null: none is owed
  } cases[] = {
      {"a whole request", whole, "", &small},
      {"the first line of a request", whole.substr(0, line), whole.substr(line), &small},
      {"the first 16 KiB of a long upload", upload.substr(0, 16384), upload.substr(16384), &big},
      {"nothing", "", "", nullptr},
  };
  std::vector<std::unique_ptr<RawPeer> > peers;
  for (const auto& c : cases) {
    peers.emplace_back(new RawPeer(child.port()));
    ASSERT_TRUE(peers.back()->connected()) << c.name;
    if (!c.before.empty()) peers.back()->Send(c.before);
  }
  ASSERT_TRUE(ChildProcess::WaitFor([&] { return child.Counter(CONNECTIONS_TOTAL) == 4; }, 30)) << child.LogText();
  child.Signal(SIGHUP);
  ASSERT_TRUE(ChildProcess::WaitFor([&] { return Has(child.LogText(), "Child::signal(1)"); }, 30))
      << child.LogText();
  for (size_t i = 0; i < peers.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    if (!cases[i].after.empty()) peers[i]->Send(cases[i].after);
    std::string got;
    EXPECT_TRUE(peers[i]->ReadToEnd(60, got)) << child.LogText();
    if (cases[i].body == nullptr) {
      EXPECT_EQ("", got);
      continue;
    }
    const std::vector<WholeAnswer> answers = WholeAnswers(got);
    ASSERT_EQ(1u, answers.size()) << got.size() << " bytes came: " << got.substr(0, 500);
    EXPECT_EQ(0u, answers[0].head.find("ICAP/1.0 200 OK")) << answers[0].head;
    EXPECT_TRUE(answers[0].body == *cases[i].body) << answers[0].body.size() << " bytes of body";
  }
  int status = 0;
  ASSERT_TRUE(child.Wait(60, status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A client pipelines more requests than a connection keeps unsent answers
// for (64) behind a body whose verdict waits. The child stops reading the
// connection while the answers wait, keeps it meanwhile although it waits
// for neither a read nor a write, and reads on once the answers drain:
// every request is answered whole and in order. SIGHUP during that pause
// finds the connection busy: the child answers every request, the last
// answer says "Connection: close", and the child then ends.
TEST(ChildIcapTest, PipelinedPastTheQueueLimitBehindAWaitingVerdict) {
  const int kRequests = 100;
  for (bool hangup : {false, true}) {
    SCOPED_TRACE(hangup ? "SIGHUP during the pause" : "no stop");
    ChildOptions options;
    options.reportlevel = 10;
    ChildProcess child(options);
    RawPeer peer(child.port());
    std::vector<std::string> bodies = {Pattern(3000, childtest::kSlowMarker)};
    for (int i = 1; i < kRequests; ++i) bodies.push_back("pipelined request " + std::to_string(i));
    std::string stream;
    for (const std::string& body : bodies) stream += Respmod(body);
    peer.Send(stream);
    // The bodies of 65 requests reached the engine: the queue is full and
    // the child has stopped reading.
    ASSERT_TRUE(ChildProcess::WaitFor([&] { return child.Counter(REQUESTS_TOTAL) >= 65; }, 30))
        << child.LogText();
    EXPECT_EQ(65, child.Counter(REQUESTS_TOTAL)) << "requests past the queue limit were taken";
    if (hangup) {
      child.Signal(SIGHUP);
      ASSERT_TRUE(ChildProcess::WaitFor([&] { return Has(child.LogText(), "Child::signal(1)"); }, 30))
          << child.LogText();
    }
    child.ReleaseVerdicts();
    std::string got;
    bool ended = false;
    ChildProcess::WaitFor(
        [&] {
          ended = peer.ReadToEnd(1, got);
          return ended || WholeAnswers(got).size() == bodies.size();
        },
        60);
    const std::vector<WholeAnswer> answers = WholeAnswers(got);
    ASSERT_EQ(bodies.size(), answers.size())
        << (ended ? "the connection ended" : "no end") << " after these bytes:\n"
        << got.substr(0, 400) << child.LogText();
    for (size_t i = 0; i < answers.size(); ++i) {
      SCOPED_TRACE("answer " + std::to_string(i));
      EXPECT_EQ(0u, answers[i].head.find("ICAP/1.0 200 OK")) << answers[i].head;
      EXPECT_TRUE(answers[i].body == bodies[i]) << answers[i].body.substr(0, 100);
      EXPECT_EQ(hangup && i + 1 == answers.size(), Has(answers[i].head, "Connection: close\r\n"))
          << answers[i].head;
    }
    const std::string log = child.LogText();
    EXPECT_TRUE(Has(log, "Reading paused") && Has(log, "Reading resumed")) << log;
    if (!hangup) {
      // The connection goes on as before.
      bodies.push_back("after the pause");
      peer.Send(Respmod(bodies.back()));
      EXPECT_TRUE(ChildProcess::WaitFor(
          [&] {
            peer.ReadSome(got);
            return WholeAnswers(got).size() == bodies.size();
          },
          30));
      EXPECT_EQ(bodies.back(), WholeAnswers(got).back().body);
      continue;
    }
    EXPECT_TRUE(peer.ReadToEnd(30, got)) << "closed after the last answer";
    int status = 0;
    ASSERT_TRUE(child.Wait(60, status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

// SIGTERM ends the child at once: the pending answer is not awaited.
TEST(ChildIcapTest, TerminateEndsAtOnce) {
  ChildProcess child;
  RawPeer peer(child.port());
  peer.Send(Respmod(Pattern(100, childtest::kSlowMarker)));
  ASSERT_TRUE(ChildProcess::WaitFor([&] { return child.Counter(REQUESTS_TOTAL) == 1; }, 30));
  child.Signal(SIGTERM);
  int status = 0;
  ASSERT_TRUE(child.Wait(20, status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::string got;
  EXPECT_TRUE(peer.ReadToEnd(10, got));
  EXPECT_FALSE(Has(got, "ICAP/1.0 200")) << got;
}

// A fatal signal never looks like a normal end: without a core folder the
// default action ends the child; with one a backtrace is written there
// first and the child ends by SIGSEGV.
TEST(ChildIcapTest, FatalSignalsEndByTheSignal) {
  {
    ChildProcess child;
    child.Signal(SIGABRT);
    int status = 0;
    ASSERT_TRUE(child.Wait(30, status));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status;
  }
  testsupport::TempDir core;
  ChildOptions options;
  options.corepath = core.file("core");
  ChildProcess child(options);
  child.Signal(SIGQUIT);
  int status = 0;
  ASSERT_TRUE(child.Wait(30, status));
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status;
  EXPECT_TRUE(testsupport::FileExists(options.corepath + "/" + std::to_string(child.pid()) + "/backtrace"));
}

// The signals around a bases reload pause and resume the checking queue;
// SIGUSR2 makes the next line reopen the report log.
TEST(ChildIcapTest, ReloadAndRotationSignals) {
  ChildProcess child;
  child.Signal(SIGINT);
  ASSERT_TRUE(ChildProcess::WaitFor([&] { return Has(child.LogText(), "SLEEP=ON"); }, 30)) << child.LogText();
  child.Signal(SIGCONT);
  ASSERT_TRUE(ChildProcess::WaitFor([&] { return Has(child.LogText(), "SLEEP=OFF"); }, 30)) << child.LogText();
  child.Signal(SIGUSR1);  // ignored
  const std::string log = child.dir().file("report.log");
  ASSERT_EQ(0, rename(log.c_str(), (log + ".1").c_str()));
  child.Signal(SIGUSR2);
  // Lines written once the signal is applied land in a new file.
  EXPECT_TRUE(ChildProcess::WaitFor(
      [&] {
        RawPeer peer(child.port());
        return ChildProcess::WaitFor([&] { return Has(child.LogText(), "New connection"); }, 1);
      },
      30));
  int status = 0;
  EXPECT_FALSE(child.Wait(0, status));
}

// At the highest trace level the raw traffic is dumped, with credentials
// masked.
TEST(ChildIcapTest, TrafficDumpMasksCredentials) {
  ChildOptions options;
  options.reportlevel = 11;
  ChildProcess child(options);
  RawPeer peer(child.port());
  const std::string http =
      "GET http://example.test/ HTTP/1.1\r\nHost: example.test\r\nCookie: session=s3cr3t-c00kie\r\n"
      "Authorization: Basic dXNlcjpwYXNzd29yZA==\r\n\r\n";
  peer.Send("REQMOD icap://127.0.0.1/av/reqmod ICAP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
            "Encapsulated: req-hdr=0, null-body=" +
            std::to_string(http.size()) + "\r\n\r\n" + http);
  std::string got;
  ASSERT_TRUE(peer.ReadToEnd(30, got));
  EXPECT_TRUE(Has(got, "s3cr3t-c00kie")) << got;  // the answer passes the request on
  const std::string text = child.LogText();
  EXPECT_TRUE(Has(text, "ReadDone()")) << text;
  EXPECT_TRUE(Has(text, "AsyncWrite()")) << text;
  EXPECT_TRUE(Has(text, "Cookie: *")) << text;
  EXPECT_FALSE(Has(text, "s3cr3t-c00kie")) << text;
  EXPECT_FALSE(Has(text, "dXNlcjpwYXNzd29yZA")) << text;
}

// The child marks itself as accepting once its loop runs over the listen
// sockets, with no connection made: the manager stops a child at its
// request limit, or the old children of a restart, only then.
TEST(ChildIcapTest, TheLoopMarksTheChildAcceptingWithoutAConnection) {
  ChildProcess child{ChildOptions()};
  EXPECT_TRUE(ChildProcess::WaitFor([&] { return child.Flag(ACCEPTS_FLAG); }, 30)) << child.LogText();
  EXPECT_FALSE(Has(child.LogText(), "New connection")) << child.LogText();
}

// With `maxreqsperchild` 1 the child marks itself at its limit after one
// object and goes on accepting (the port may have no other child) until
// the manager (here the test) tells it to stop; it then ends.
TEST(ChildIcapTest, RequestLimitMarksTheChildWhichAcceptsUntilItIsStopped) {
  ChildOptions options;
  options.maxreqsperchild = 1;
  ChildProcess child(options);
  const std::string in = child.dir().file("in.txt");
  testsupport::WriteFile(in, Pattern(100));
  std::string out;
  ASSERT_EQ(0, RunIcapClient(child.dir(), Args(child, {"-s", "av/respmod", "-f", in}), out)) << out;
  // The limit is looked at every 5 seconds.
  ASSERT_TRUE(ChildProcess::WaitFor([&] { return child.Flag(LIMIT_FLAG); }, 30)) << child.LogText();
  EXPECT_TRUE(Has(child.LogText(), "Maximal number of requests=1 reached,shutdown")) << child.LogText();
  EXPECT_FALSE(child.Flag(STOPPING_FLAG));
  ASSERT_EQ(0, RunIcapClient(child.dir(), Args(child, {"-s", "av/respmod", "-f", in}), out))
      << "a child at its limit accepts: " << out;
  int status = 0;
  EXPECT_FALSE(child.Wait(1, status)) << "ended by itself";
  child.Signal(SIGHUP);
  ASSERT_TRUE(child.Wait(30, status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
