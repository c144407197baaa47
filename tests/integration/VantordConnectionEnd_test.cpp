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
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>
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

// Sends `request` on a fresh connection (then ends its side when
// `half_close`) and reads until the connection ends, for at most `seconds`.
Reading Exchange(int port, const std::string& request, bool half_close, double seconds) {
  Reading reading;
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (fd >= 0) close(fd);
    return reading;
  }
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
  ASSERT_GT(server.Start(), 0) << server.StartError() << server.LogText();
  ASSERT_FALSE(server.WaitChildren(options.idlechildren).empty()) << server.LogText();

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

}  // namespace
}  // namespace connectionend
