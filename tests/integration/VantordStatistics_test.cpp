// The statistics of the daemon (with the test engine in its children, which
// records every body it passes as clean): a child's per-object records
// reach a statistics collector (a listening socket of the test) and the
// statistics file, and SIGUSR2 writes the counter file with the object and
// its traffic.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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
  ASSERT_GT(server.Start(), 0) << server.StartError() << server.LogText();
  ASSERT_EQ(1u, server.WaitChildren(1).size()) << server.LogText();

  const std::string body = server.dir().file("body");
  testsupport::WriteFile(body, std::string(3000, 'x'));
  const std::string command = "c-icap-client -i 127.0.0.1 -p " + std::to_string(server.port()) +
                              " -s av/respmod -x 'X-Client-IP: 10.9.8.7' -resp http://origin.test/stats -f " + body + " -o " +
                              server.dir().file("answer") + " > " + server.dir().file("client.out") + " 2>&1";
  ASSERT_EQ(0, testsupport::RunCommand(command)) << testsupport::ReadFile(server.dir().file("client.out"));

  // The child connects 10 seconds after its start and flushes every 10
  // seconds.
  ASSERT_TRUE(WaitFor([&] { return collector.Poll().find('\n') != std::string::npos; }, 40))
      << collector.Poll() << server.LogText();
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

}  // namespace
