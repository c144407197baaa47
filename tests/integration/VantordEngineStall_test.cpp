// vantord when its engine-manager daemon stalls (SIGSTOP): the daemon still
// takes connections at its socket but answers nothing.
//
// A stall that the children meet is ended by the manager, which replaces
// the stopped daemon at once: every child blocks the test file again within
// seconds, without an operator's bases reload. A daemon that stays stopped does not freeze the manager:
// a bases reload (SIGUSR1), a restart (SIGHUP) and a stop (SIGTERM), also
// one that comes while the manager waits for the daemon, are carried out
// within seconds, the stopped daemon is replaced (or ended), and the
// bodies sent around the reload (and before the restart and the stop) get
// their answers. The real c-icap-client sends the
// bodies; the bases carry i386 module code, so only the i386 tree runs
// these tests.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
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
// An exchange's `child` is the server's child that took the body (from its
// report lines), 0 when not known.
typedef vantordtest::ClientExchange Exchange;

// The bounds of the checks: generous, for a loaded machine running the
// product under qemu-i386. A stall costs the manager or a child the engine
// service's wait limit (5 s) before anything else happens.
const double kSignalSeconds = 60;
const double kAnswerSeconds = 60;

const char kInfectedPage[] = "infected: EICAR-Test-File";
const char kReloadStarted[] = "Reloading of antivirus databases has been started";
const char kReloadDone[] = "Reloading of antivirus databases has been finished";
const char kReloadFailed[] = "Error loading antivirus bases";
const char kStarted[] = "vantord is started";

// The engine service of a server: the daemon's and the local scan
// server's process groups (zero for what is not found).
using Engine = vantordtest::EngineGroups;

Engine FindEngine(const vantordtest::Vantord& server) {
  return vantordtest::FindEngine(server.temp_folder(), server.manager());
}

// Whether c-icap-client got an ICAP answer; whether it was the page of the
// test file blocked.
bool Answered(const Exchange& exchange) { return exchange.status == 0 && Has(exchange.headers, "ICAP/1.0 "); }
bool Infected(const Exchange& exchange) {
  return Has(exchange.headers, "403 Forbidden") && exchange.body == kInfectedPage;
}

class EngineStall : public ::testing::Test {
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
    if (!table_.empty()) {
      std::string report = "| " + heading_ + " |\n";
      for (const std::string& row : table_) report += row + "\n";
      RecordProperty("table", report);
      std::printf("%s", report.c_str());
    }
  }

  void Start(unsigned children, unsigned maxscantime) {
    server_.reset(new vantordtest::Vantord());
    vantordtest::ServerOptions options;
    options.maxchildren = children;
    options.idlechildren = children;
    options.maxscantime = maxscantime;
    options.reportlevel = 9;  // each body's child and the start of each scan are logged
    options.erroraction = "deny";
    options.baseserroraction = "deny";
    server_->Configure(options);
    vantordtest::PrepareScanning(*server_);
    ASSERT_GT(server_->Start(), 0) << server_->StartError() << server_->LogText();
    children_ = server_->WaitChildren(children);
    ASSERT_EQ(children, children_.size()) << server_->LogText();
  }

  // One body, named by a unique URL.
  Exchange Send(const std::string& name, const std::string& content) {
    Exchange exchange = clients_.Send(*server_, name, content);
    exchange.child = ChildOf(exchange.name);
    return exchange;
  }
  // The same without waiting; Collect waits for all of them.
  void Launch(const std::string& name, const std::string& content) {
    clients_.Launch(*server_, name, content);
  }
  std::vector<std::shared_ptr<Exchange> > Collect() {
    const std::vector<std::shared_ptr<Exchange> > done = clients_.Collect();
    for (const auto& exchange : done) exchange->child = ChildOf(exchange->name);
    return done;
  }

  // The child that took the body sent under `name`.
  pid_t ChildOf(const std::string& name) {
    const std::string log = server_->LogText();
    const size_t at = log.find("IcapObjectEngine::ProcessObject() url=http://origin.test/" + name + ", file=");
    if (at == std::string::npos) return 0;
    const size_t line = log.rfind('\n', at);
    const size_t pid_at = log.find("PROCESS pid = ", line == std::string::npos ? 0 : line);
    return pid_at < at ? static_cast<pid_t>(atoi(log.c_str() + pid_at + 14)) : 0;
  }

  // Stops the daemon's process group (the local scan server has its own).
  Engine StopDaemon() {
    const Engine engine = FindEngine(*server_);
    EXPECT_GT(engine.daemon, 1) << server_->LogText();
    if (engine.daemon > 1) {
      EXPECT_EQ(0, kill(-engine.daemon, SIGSTOP));
      stopped_.push_back(engine.daemon);
    }
    return engine;
  }

  // Waits until a log line appears once more than `before` times; the
  // seconds from `since`, or -1 when it did not appear within the bound.
  double SecondsUntil(const std::string& line, size_t before, double since) {
    if (!WaitFor([&] { return CountOf(server_->LogText(), line) > before; }, kSignalSeconds)) return -1;
    return Now() - since;
  }

  // Every exchange got an ICAP answer within the bound; one table row.
  void Row(const std::string& what, const std::string& signal, const std::vector<std::shared_ptr<Exchange> >& done,
           double seconds) {
    int answered = 0;
    for (const auto& exchange : done) {
      SCOPED_TRACE(exchange->name);
      EXPECT_TRUE(Answered(*exchange)) << exchange->headers;
      EXPECT_LE(exchange->seconds, kAnswerSeconds);
      if (Answered(*exchange)) ++answered;
    }
    char row[256];
    snprintf(row, sizeof(row), "| %s | %s | %d | %d | %.1f |", what.c_str(), signal.c_str(),
             static_cast<int>(done.size()), answered, seconds);
    table_.push_back(row);
  }

  void ExpectInfected(const Exchange& exchange) {
    EXPECT_TRUE(Infected(exchange)) << exchange.name << "\n" << exchange.headers << exchange.body;
  }

  std::unique_ptr<vantordtest::Vantord> server_;
  std::vector<pid_t> children_;
  std::vector<pid_t> stopped_;
  std::string heading_;
  std::vector<std::string> table_;
  vantordtest::IcapClientRuns clients_;
};

// The daemon stopped while every child needs it (their local scan server
// killed): the first child call that finds it stopped makes the manager
// replace it, with no operator's reload, and every child blocks the test
// file again within seconds, the stopped daemon never let run again. The
// bodies meanwhile get the bases-error action or their verdict.
TEST_F(EngineStall, ADaemonStoppedWhileTheChildrenNeedItIsReplaced) {
  const unsigned kChildren = 3;
  Start(kChildren, 4);
  heading_ = "stall | children | children that met it | seconds to every child blocking the test file again";
  const Engine engine = FindEngine(*server_);
  ASSERT_GT(engine.local, 1) << server_->LogText();
  StopDaemon();
  ASSERT_EQ(0, kill(-engine.local, SIGKILL));
  const double stopped_at = Now();

  // Bodies until every child blocks the test file again.
  std::set<pid_t> met, blocking;
  int n = 0;
  while (blocking.size() < kChildren && Now() - stopped_at < kSignalSeconds) {
    for (unsigned i = 0; i < 2 * kChildren; ++i) Launch("stall-" + std::to_string(++n), testsupport::EicarTestString());
    for (const auto& exchange : Collect()) {
      SCOPED_TRACE(exchange->name);
      EXPECT_TRUE(Answered(*exchange)) << exchange->headers;
      EXPECT_LE(exchange->seconds, kAnswerSeconds);
      if (Has(exchange->headers, "403 Forbidden") && exchange->body == "bases error page") met.insert(exchange->child);
      // No child can block the test file until the daemon is replaced.
      if (Infected(*exchange)) blocking.insert(exchange->child);
    }
  }
  const double seconds = Now() - stopped_at;
  met.erase(0);
  blocking.erase(0);
  EXPECT_FALSE(met.empty()) << "no child met the stall\n" << server_->LogText();
  EXPECT_EQ(kChildren, blocking.size()) << server_->LogText();
  // Replaced, not let run again: the old group ended while still stopped.
  EXPECT_TRUE(WaitFor([&] { return vantordtest::GroupMembers(engine.daemon).empty(); }, 30));
  const Engine renewed = FindEngine(*server_);
  EXPECT_GT(renewed.daemon, 1);
  EXPECT_NE(engine.daemon, renewed.daemon);
  EXPECT_FALSE(Has(server_->LogText(), kReloadStarted));
  EXPECT_EQ(children_, server_->Children()) << "the children are the same";
  char row[256];
  snprintf(row, sizeof(row), "| daemon SIGSTOP, local scan server killed | %u | %d | %.1f |", kChildren,
           static_cast<int>(met.size()), seconds);
  table_.push_back(row);
}

// A daemon that stays stopped: the bases reload replaces it, a restart
// replaces it, and a stop that comes while the manager waits for it is
// carried out; each within seconds, with the bodies sent around them
// answered.
TEST_F(EngineStall, AStoppedDaemonHoldsNoSignalOfTheManager) {
  // One child, which has met the engine service before the daemon stops;
  // a time limit that bodies waiting for a reload do not reach.
  Start(1, 60);
  heading_ = "daemon stopped | signal | bodies in flight | answers | seconds to carry the signal out";
  Exchange warm = Send("warm", testsupport::EicarTestString());
  ExpectInfected(warm);

  {
    SCOPED_TRACE("SIGUSR1");
    const Engine engine = StopDaemon();
    // The child scans on with the bases it has.
    Exchange stopped = Send("usr1-stopped", testsupport::EicarTestString());
    ExpectInfected(stopped);
    // Bodies as the reload begins, and during it (they wait for its end).
    const std::string log = server_->LogText();
    const size_t done_before = CountOf(log, kReloadDone), failed_before = CountOf(log, kReloadFailed);
    Launch("usr1-eicar1", testsupport::EicarTestString());
    const double sent = Now();
    server_->Signal(SIGUSR1);
    Launch("usr1-eicar2", testsupport::EicarTestString());
    ASSERT_TRUE(WaitFor([&] { return CountOf(server_->LogText(), kReloadStarted) > 0; }, kSignalSeconds));
    Launch("usr1-during1", testsupport::EicarTestString());
    Launch("usr1-during2", testsupport::EicarTestString());
    const double seconds = SecondsUntil(kReloadDone, done_before, sent);
    EXPECT_EQ(failed_before, CountOf(server_->LogText(), kReloadFailed)) << server_->LogText();
    EXPECT_GE(seconds, 0) << "the reload did not finish\n" << server_->LogText();
    const auto done = Collect();
    Row("yes", "SIGUSR1", done, seconds);
    for (const auto& exchange : done) ExpectInfected(*exchange);
    // The stopped daemon was replaced and has gone.
    EXPECT_TRUE(WaitFor([&] { return vantordtest::GroupMembers(engine.daemon).empty(); }, 30));
    const Engine renewed = FindEngine(*server_);
    EXPECT_GT(renewed.daemon, 1);
    EXPECT_NE(engine.daemon, renewed.daemon);
    ExpectInfected(Send("usr1-after", testsupport::EicarTestString()));
  }

  {
    SCOPED_TRACE("SIGHUP");
    // A restart closes the ICAP port until the new manager listens; the
    // bodies sent before it are answered first.
    const Engine engine = StopDaemon();
    Launch("hup-eicar1", testsupport::EicarTestString());
    Launch("hup-eicar2", testsupport::EicarTestString());
    const auto done = Collect();
    for (const auto& exchange : done) ExpectInfected(*exchange);
    const size_t before = CountOf(server_->LogText(), kStarted);
    const double sent = Now();
    server_->Signal(SIGHUP);
    const double seconds = SecondsUntil(kStarted, before, sent);
    EXPECT_GE(seconds, 0) << "the restart did not finish\n" << server_->LogText();
    Row("yes (bodies before it)", "SIGHUP", done, seconds);
    EXPECT_FALSE(server_->WaitChildren(1).empty()) << server_->LogText();
    EXPECT_TRUE(WaitFor([&] { return vantordtest::GroupMembers(engine.daemon).empty(); }, 30));
    ExpectInfected(Send("hup-after", testsupport::EicarTestString()));
  }

  {
    SCOPED_TRACE("SIGUSR1, then SIGTERM");
    const Engine engine = StopDaemon();
    Launch("term-eicar1", testsupport::EicarTestString());
    Launch("term-eicar2", testsupport::EicarTestString());
    const auto done = Collect();
    for (const auto& exchange : done) ExpectInfected(*exchange);
    const size_t before = CountOf(server_->LogText(), kReloadStarted);
    server_->Signal(SIGUSR1);
    ASSERT_TRUE(WaitFor([&] { return CountOf(server_->LogText(), kReloadStarted) > before; }, kSignalSeconds));
    // The manager now waits for the stopped daemon.
    const double sent = Now();
    server_->Signal(SIGTERM);
    const bool gone = server_->WaitGone(kSignalSeconds);
    const double seconds = Now() - sent;
    EXPECT_TRUE(gone) << server_->LogText();
    Row("yes (bodies before it)", "SIGUSR1, then SIGTERM", done, seconds);
    // Nothing of the engine service is left.
    EXPECT_TRUE(WaitFor([&] { return vantordtest::GroupMembers(engine.daemon).empty(); }, 30));
    EXPECT_TRUE(WaitFor([&] { return vantordtest::ListeningSockets(server_->temp_folder()).empty(); }, 30));
    const Engine left = FindEngine(*server_);
    EXPECT_EQ(0, left.daemon);
    EXPECT_EQ(0, left.local);
  }
}

}  // namespace
