// The statistics of the daemon (with the test engine in its children, which
// records every body it passes as clean): a child's per-object records
// reach a statistics collector (a listening socket of the test) and the
// statistics file, and SIGUSR2 writes the counter file with the object and
// its traffic, whose totals are the bytes the clients exchanged.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/integration/VantordHarness.h"
#include "tests/support/TestSupport.h"

namespace {

using vantordtest::WaitFor;

class Collector {
 public:
  Collector() : listen_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), conn_(-1), port_(0) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(listen_, 4) == 0 &&
        getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      port_ = ntohs(address.sin_port);
  }
  ~Collector() {
    if (conn_ >= 0) close(conn_);
    close(listen_);
  }
  int port() const { return port_; }
  // Accepts the connection once it is there and takes what has arrived.
  const std::string& Poll() {
    pollfd p = {conn_ >= 0 ? conn_ : listen_, POLLIN, 0};
    if (poll(&p, 1, 0) != 1) return text_;
    if (conn_ < 0) {
      conn_ = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      return text_;
    }
    char bytes[4096];
    const ssize_t n = read(conn_, bytes, sizeof bytes);
    if (n > 0) text_.append(bytes, static_cast<size_t>(n));
    return text_;
  }

 private:
  int listen_;
  int conn_;
  int port_;
  std::string text_;
};

std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (size_t end = line.find('\t'); end != std::string::npos; end = line.find('\t', start)) {
    fields.push_back(line.substr(start, end - start));
    start = end + 1;
  }
  fields.push_back(line.substr(start));
  return fields;
}

std::string Value(const std::string& counters, const std::string& name) {
  const size_t at = counters.find(name + "\t");
  if (at == std::string::npos) return "";
  const size_t start = at + name.size() + 1;
  return counters.substr(start, counters.find('\n', start) - start);
}

TEST(VantordStatistics, RecordsAndCounters) {
  Collector collector;
  ASSERT_NE(0, collector.port());
  vantordtest::Vantord server(vantordtest::MarkerVantordPath());
  vantordtest::ServerOptions options;
  options.maxchildren = 1;
  options.idlechildren = 1;
  options.avstatisticsfile = server.dir().file("log/av.log");
  options.avstatisticsaddress = "127.0.0.1:" + std::to_string(collector.port());
  server.Configure(options);
  ASSERT_GT(server.Start(), 0) << server.StartError() << server.LogTail();
  ASSERT_EQ(1u, server.WaitChildren(1).size()) << server.LogTail();

  const std::string body = server.dir().file("body");
  testsupport::WriteFile(body, std::string(3000, 'x'));
  const std::string command = "c-icap-client -i 127.0.0.1 -p " + std::to_string(server.port()) +
                              " -s av/respmod -x 'X-Client-IP: 10.9.8.7' -resp http://origin.test/stats -f " + body + " -o " +
                              server.dir().file("answer") + " > " + server.dir().file("client.out") + " 2>&1";
  ASSERT_EQ(0, testsupport::RunCommand(command)) << testsupport::ReadFile(server.dir().file("client.out"));

  // The child connects 10 seconds after its start and flushes every 10
  // seconds.
  ASSERT_TRUE(WaitFor([&] { return collector.Poll().find('\n') != std::string::npos; }, 40))
      << collector.Poll() << server.LogTail();
  const std::string line = collector.Poll().substr(0, collector.Poll().find('\n'));
  const std::vector<std::string> fields = Fields(line);
  ASSERT_EQ(5u, fields.size()) << line;
  EXPECT_EQ("3000", fields[1]);
  EXPECT_EQ("OK", fields[2]);
  EXPECT_EQ("10.9.8.7", fields[3]);
  EXPECT_EQ("http://origin.test/stats", fields[4]);
  ASSERT_TRUE(WaitFor([&] { return testsupport::FileExists(options.avstatisticsfile); }, 15));
  EXPECT_EQ(line + "\n", testsupport::ReadFile(options.avstatisticsfile));

  const std::string counters_path = server.dir().file("log/counters.txt");
  unlink(counters_path.c_str());
  server.Signal(SIGUSR2);
  std::string counters;
  ASSERT_TRUE(WaitFor(
      [&] {
        counters = testsupport::FileExists(counters_path) ? testsupport::ReadFile(counters_path) : "";
        return !counters.empty() && counters.back() == '\n' && Value(counters, "idle_processes") != "";
      },
      10));
  size_t lines = 0;
  for (char c : counters) lines += c == '\n';
  EXPECT_EQ(13u, lines) << counters;
  EXPECT_EQ("1", Value(counters, "total_requests"));
  EXPECT_EQ("0.003", Value(counters, "clean_traffic"));  // 3000 bytes
  EXPECT_EQ("0.000", Value(counters, "infected_traffic"));
  const std::string processed = Value(counters, "processed_traffic");
  ASSERT_EQ(5u, processed.size()) << counters;
  EXPECT_EQ("0.00", processed.substr(0, 4));
  EXPECT_NE("0.000", processed);
  EXPECT_EQ("1", Value(counters, "total_processes"));
}

// A persistent ICAP connection that sends whole RESPMOD bodies and reads each
// answer to its last chunk; counts the bytes both ways.
class IcapClient {
 public:
  explicit IcapClient(int port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~IcapClient() {
    if (fd_ >= 0) close(fd_);
  }
  // One exchange; false when the connection failed or the answer is no 200.
  bool Respmod(int port, size_t body_size) {
    if (fd_ < 0) return false;
    char hex[32];
    snprintf(hex, sizeof hex, "%zx", body_size);
    const std::string http = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_size) + "\r\n\r\n";
    const std::string request = "RESPMOD icap://127.0.0.1:" + std::to_string(port) +
                                "/av/respmod ICAP/1.0\r\nHost: 127.0.0.1\r\nEncapsulated: res-hdr=0, res-body=" +
                                std::to_string(http.size()) + "\r\n\r\n" + http + hex + "\r\n" +
                                std::string(body_size, 'x') + "\r\n0\r\n\r\n";
    for (size_t put = 0; put < request.size();) {
      const ssize_t n = write(fd_, request.data() + put, request.size() - put);
      if (n <= 0) return false;
      put += static_cast<size_t>(n);
    }
    sent_ += static_cast<long long>(request.size());
    std::string answer;
    char bytes[65536];
    // The answer's body is the echoed 'x's: the last chunk follows the end
    // of a data chunk.
    const std::string last_chunk = "x\r\n0\r\n\r\n";
    while (answer.size() < last_chunk.size() ||
           answer.compare(answer.size() - last_chunk.size(), last_chunk.size(), last_chunk) != 0) {
      pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, 30000) != 1) return false;
      const ssize_t n = read(fd_, bytes, sizeof bytes);
      if (n <= 0) return false;
      answer.append(bytes, static_cast<size_t>(n));
    }
    received_ += static_cast<long long>(answer.size());
    last_ = answer.substr(0, 200);
    return answer.compare(0, 15, "ICAP/1.0 200 OK") == 0;
  }
  long long sent() const { return sent_; }
  long long received() const { return received_; }
  // The start of the last answer.
  const std::string& last() const { return last_; }

 private:
  int fd_;
  long long sent_ = 0;
  long long received_ = 0;
  std::string last_;
};

std::string Megabytes(long long bytes) {
  char text[64];
  snprintf(text, sizeof text, "%.3f", static_cast<double>(bytes) / 1048576.0);
  return text;
}

// The counter file's totals are what the clients sent and received: each
// child adds its traffic up itself and folds it into the manager's record
// before it waits, so nothing is lost, and a child killed while it waits
// takes none of it along.
TEST(VantordStatistics, CounterTotalsAreTheClientsTraffic) {
  vantordtest::Vantord server(vantordtest::MarkerVantordPath());
  vantordtest::ServerOptions options;
  options.maxchildren = 2;
  options.idlechildren = 2;
  options.reportlevel = 1;
  server.Configure(options);
  ASSERT_GT(server.Start(), 0) << server.StartError() << server.LogTail();
  ASSERT_EQ(2u, server.WaitChildren(2).size()) << server.LogTail();

  std::vector<std::unique_ptr<IcapClient>> clients;
  for (int i = 0; i < 4; ++i) clients.emplace_back(new IcapClient(server.port()));
  long long bodies = 0;
  int requests = 0;
  for (int round = 0; round < 5; ++round) {
    for (size_t i = 0; i < clients.size(); ++i) {
      const size_t size = 20000 + 7919 * static_cast<size_t>(round * 4 + static_cast<int>(i));
      ASSERT_TRUE(clients[i]->Respmod(server.port(), size)) << clients[i]->last() << server.LogTail();
      bodies += static_cast<long long>(size);
      ++requests;
    }
  }
  long long traffic = 0;
  for (const auto& client : clients) traffic += client->sent() + client->received();

  const std::string counters_path = server.dir().file("log/counters.txt");
  std::string counters;
  const auto totals_match = [&] {
    unlink(counters_path.c_str());
    server.Signal(SIGUSR2);
    WaitFor(
        [&] {
          counters = testsupport::FileExists(counters_path) ? testsupport::ReadFile(counters_path) : "";
          return !counters.empty() && counters.back() == '\n' && Value(counters, "idle_processes") != "";
        },
        5);
    return Value(counters, "processed_traffic") == Megabytes(traffic) &&
           Value(counters, "total_requests") == std::to_string(requests) &&
           Value(counters, "clean_traffic") == Megabytes(bodies);
  };
  EXPECT_TRUE(WaitFor(totals_match, 20)) << "expected " << Megabytes(traffic) << " MB, " << requests
                                         << " requests, " << Megabytes(bodies) << " MB clean; got\n"
                                         << counters;

  // Both children wait now; one is killed and its share stays counted.
  const std::vector<pid_t> children = server.Children();
  ASSERT_EQ(2u, children.size());
  ASSERT_EQ(0, kill(children[0], SIGKILL));
  ASSERT_TRUE(WaitFor(
      [&] {
        const std::vector<pid_t> now = server.Children();
        return now.size() == 2 && now[0] != children[0] && now[1] != children[0];
      },
      30))
      << server.LogTail();
  EXPECT_TRUE(WaitFor(totals_match, 20)) << "after the kill, expected " << Megabytes(traffic) << " MB, " << requests
                                         << " requests; got\n"
                                         << counters;
}

}  // namespace
