// vantord when its engine service fails under load: the local scan server
// killed, then stopped (SIGSTOP), then the engine-manager daemon killed,
// each with bodies in flight and a second connection to the same child.
// Every body gets an ICAP answer within the time limit and a few seconds,
// the second connection is answered, and after a bases reload (SIGUSR1) or
// a restart (SIGHUP) the test file is blocked again. The real
// c-icap-client sends the bodies; the bases carry i386 module code, so only
// the i386 tree runs these tests.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tests/integration/EngineProcesses.h"
#include "tests/integration/IcapClientRuns.h"
#include "tests/integration/VantordHarness.h"
#include "tests/support/TestSupport.h"

namespace {

using vantordtest::CountOf;
using vantordtest::Has;
using vantordtest::Now;
using vantordtest::WaitFor;
typedef vantordtest::ClientExchange Exchange;

const unsigned kFaultsMaxScanTime = 4;
// What an answer may take beyond the time limit: the queue's turn comes
// within a second of it, and the machine is loaded.
const double kSlack = 8;

using vantordtest::EngineGroups;

class EngineFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string unavailable = vantordtest::EngineTestsUnavailable();
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  }
  void TearDown() override {
    if (!server_) return;
    vantordtest::ContinueGroups(stopped_);
    server_->Signal(SIGTERM);
    Collect();
  }

  void Start() {
    server_.reset(new vantordtest::Vantord());
    vantordtest::ServerOptions options;
    // One child: the second connection meets the child that holds the bodies.
    options.maxchildren = 1;
    options.idlechildren = 1;
    options.maxscantime = kFaultsMaxScanTime;
    options.reportlevel = 9;  // the start of each scan is logged
    options.erroraction = "deny";
    options.baseserroraction = "deny";
    server_->Configure(options);
    vantordtest::PrepareScanning(*server_);
    ASSERT_GT(server_->Start(), 0) << server_->StartError() << server_->LogText();
    ASSERT_FALSE(server_->WaitChildren(1).empty()) << server_->LogText();
  }

  // One exchange: a body, or an OPTIONS request when `content` is empty.
  Exchange Run(const std::string& name, const std::string& content) {
    return clients_.Send(*server_, name, content);
  }
  // The same without waiting; Collect waits for every launched exchange.
  void Launch(const std::string& name, const std::string& content) {
    clients_.Launch(*server_, name, content);
  }
  std::vector<std::shared_ptr<Exchange> > Collect() { return clients_.Collect(); }
  Exchange SendNow(const std::string& name, const std::string& content) { return Run(name, content); }
  // Waits until the scan of the body sent under `name` has started.
  bool ScanStarted(const std::string& name) {
    return WaitFor(
        [&] {
          return Has(server_->LogText(), "AV scanning has been started, url=http://origin.test/" + name);
        },
        60);
  }

  // The engine service's processes now.
  EngineGroups Engine() { return vantordtest::FindEngine(server_->temp_folder(), server_->manager()); }

  // Asks for a bases reload (SIGUSR1) and waits for its end; true when it
  // loaded the bases.
  bool Reload() {
    const char* done = "Reloading of antivirus databases has been finished";
    const char* failed = "Error loading antivirus bases";
    const std::string log = server_->LogText();
    const size_t done_before = CountOf(log, done), failed_before = CountOf(log, failed);
    server_->Signal(SIGUSR1);
    bool loaded = false;
    WaitFor(
        [&] {
          const std::string now = server_->LogText();
          loaded = CountOf(now, done) > done_before;
          return loaded || CountOf(now, failed) > failed_before;
        },
        120);
    return loaded;
  }

  // The test file is blocked: scanning works.
  void ExpectScanning(const std::string& name) {
    Exchange blocked = SendNow(name, testsupport::EicarTestString());
    EXPECT_TRUE(Has(blocked.headers, "403 Forbidden")) << blocked.headers << server_->LogText();
    EXPECT_EQ("infected: EICAR-Test-File", blocked.body);
  }

  // Every exchange got an ICAP answer in time; one table row per fault.
  void Check(const std::string& fault, const std::vector<std::shared_ptr<Exchange> >& done) {
    double slowest = 0, second_connection = -1;
    int answered = 0, bodies = 0;
    for (const auto& exchange : done) {
      SCOPED_TRACE(exchange->name);
      const bool options = exchange->name.compare(0, 7, "options") == 0;
      if (!options) ++bodies;
      const bool icap = exchange->status == 0 && Has(exchange->headers, "ICAP/1.0 ");
      EXPECT_TRUE(icap) << exchange->headers;
      EXPECT_LE(exchange->seconds, kFaultsMaxScanTime + kSlack) << exchange->headers;
      if (icap && !options) ++answered;
      if (!options && exchange->seconds > slowest) slowest = exchange->seconds;
      if (options && icap) second_connection = exchange->seconds;
    }
    char row[256];
    snprintf(row, sizeof(row), "| %s | %d | %d | %.1f | %.1f |", fault.c_str(), bodies, answered, slowest,
             second_connection);
    table_.push_back(row);
  }

  std::unique_ptr<vantordtest::Vantord> server_;
  std::vector<pid_t> stopped_;
  std::vector<std::string> table_;
  vantordtest::IcapClientRuns clients_;
};

TEST_F(EngineFaults, EveryBodyIsAnsweredAndScanningComesBack) {
  Start();
  ExpectScanning("warm");
  const std::string loop = "LOOP" + std::string(2000, 'l');  // a scan that runs until the limit
  const std::string clean(3000, 'c');

  {
    SCOPED_TRACE("local scan server killed");
    const EngineGroups engine = Engine();
    ASSERT_GT(engine.local, 1) << server_->LogText();
    Launch("kill-loop1", loop);
    Launch("kill-loop2", loop);
    ASSERT_TRUE(ScanStarted("kill-loop1") && ScanStarted("kill-loop2")) << server_->LogText();
    ASSERT_EQ(0, kill(-engine.local, SIGKILL));
    Launch("kill-after", testsupport::EicarTestString());
    Launch("options-kill", "");
    const auto done = Collect();
    Check("local scan server SIGKILL", done);
    // The lost scans end in error (deny); a body sent afterwards reaches a
    // new local scan server.
    for (const auto& exchange : done) {
      if (exchange->name.compare(0, 9, "kill-loop") == 0) {
        EXPECT_TRUE(Has(exchange->headers, "403 Forbidden")) << exchange->headers;
        EXPECT_EQ("error page", exchange->body);
      } else if (exchange->name == "kill-after") {
        EXPECT_TRUE(Has(exchange->headers, "403 Forbidden")) << exchange->headers << server_->LogText();
        EXPECT_EQ("infected: EICAR-Test-File", exchange->body);
      }
    }
    EXPECT_GT(Engine().local, 1);
    ASSERT_TRUE(Reload()) << server_->LogText();
    ExpectScanning("after-kill");
  }

  {
    SCOPED_TRACE("local scan server stopped");
    const EngineGroups engine = Engine();
    ASSERT_GT(engine.local, 1) << server_->LogText();
    ASSERT_EQ(0, kill(-engine.local, SIGSTOP));
    stopped_.push_back(engine.local);
    Launch("stop-clean", clean);
    Launch("stop-eicar", testsupport::EicarTestString());
    ASSERT_TRUE(ScanStarted("stop-clean") && ScanStarted("stop-eicar")) << server_->LogText();
    // The child is not held by the stopped server: a second connection is
    // answered while the bodies still wait for their scans.
    Exchange options = SendNow("options-stop", "");
    EXPECT_EQ(0, options.status) << options.headers;
    EXPECT_TRUE(Has(options.headers, "ICAP/1.0 200")) << options.headers;
    auto done = Collect();
    for (const auto& exchange : done) EXPECT_LT(options.ended, exchange->ended) << exchange->name;
    done.push_back(std::make_shared<Exchange>(options));
    Check("local scan server SIGSTOP", done);
    for (const auto& exchange : done) {
      if (exchange->name.compare(0, 5, "stop-") != 0) continue;
      SCOPED_TRACE(exchange->name);
      EXPECT_TRUE(Has(exchange->headers, "403 Forbidden")) << exchange->headers;
      EXPECT_EQ("error page", exchange->body);
    }
    EXPECT_TRUE(Has(server_->LogText(), "http://origin.test/stop-clean ERROR")) << server_->LogText();
    // The reload replaces the stopped server.
    ASSERT_TRUE(Reload()) << server_->LogText();
    ExpectScanning("after-stop");
  }

  {
    SCOPED_TRACE("engine-manager daemon killed");
    const EngineGroups engine = Engine();
    ASSERT_GT(engine.daemon, 1) << server_->LogText();
    ASSERT_EQ(0, kill(-engine.daemon, SIGKILL));
    Launch("daemon-loop", loop);
    Launch("daemon-eicar", testsupport::EicarTestString());
    Launch("options-daemon", "");
    const auto done = Collect();
    Check("engine-manager daemon SIGKILL", done);
    // A bases reload starts a new daemon.
    ASSERT_TRUE(Reload()) << server_->LogText();
    EXPECT_FALSE(Has(server_->LogText(), "System error")) << server_->LogText();
    const EngineGroups renewed = Engine();
    EXPECT_GT(renewed.daemon, 1);
    EXPECT_NE(engine.daemon, renewed.daemon);
    ExpectScanning("after-daemon-usr1");

    // And so does a restart: the server goes on.
    ASSERT_EQ(0, kill(-renewed.daemon, SIGKILL));
    const size_t before = CountOf(server_->LogText(), "vantord is started");
    server_->Signal(SIGHUP);
    ASSERT_TRUE(WaitFor([&] { return CountOf(server_->LogText(), "vantord is started") > before; }, 120))
        << server_->LogText();
    EXPECT_EQ(server_->manager(), vantordtest::ProcessGroup(server_->manager()));
    ASSERT_FALSE(server_->WaitChildren(1).empty()) << server_->LogText();
    EXPECT_FALSE(Has(server_->LogText(), "Cannot init manager client")) << server_->LogText();
    ExpectScanning("after-daemon-hup");
  }

  std::string report =
      "| fault | bodies in flight | answers | seconds to the last answer | seconds to answer the second "
      "connection |\n";
  for (const std::string& row : table_) report += row + "\n";
  RecordProperty("answers", report);
  std::printf("%s", report.c_str());
}

}  // namespace
