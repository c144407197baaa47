// vantord when its engine-manager daemon holds a load of the bases: the
// daemon stops (SIGSTOP) once it has taken the load request, the daemon
// runs but the load never ends, and the load is slow but works; and the
// daemon stopped from outside a moment after a reload began, inside the
// load or just after it. The program is vantord_loadhold, the real vantord
// whose daemon holds its next load as the test asks.
//
// Bodies queued while a reload pauses the children get their answer within
// their time limit (maxscantime) however long the reload takes; a daemon
// stopped inside the load counts as not answering at once and is replaced
// within seconds; a restart (SIGHUP) and a stop (SIGTERM) that come while
// the manager waits for the daemon are carried out within seconds; a slow
// load that works (longer than every limit of the engine service) is
// waited for, made once, and its bases used, with no body given the error
// action; a daemon stopped just after a load is replaced as soon as a
// call meets it, without another signal. The real c-icap-client sends the bodies; the bases carry
// i386 module code, so only the i386 tree runs these tests. Each row of the
// printed table: what failed, the signal, the bodies' time limit, bodies in
// flight, answers, the slowest answer and seconds to carry out the signal
// (the stop's own table: the delay, the old daemon's end, what replaced it
// and the seconds until the answers were right).
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/EngineProcesses.h"
#include "tests/integration/IcapClientRuns.h"
#include "tests/integration/VantordHarness.h"
#include "tests/support/TestSupport.h"

// A namespace of its own: the test binary's sources may be compiled as one
// unit, beside the stall test's helpers of the same names.
namespace daemonhold {

using testsupport::EicarTestString;
using testsupport::WriteFile;
using vantordtest::CountOf;
using vantordtest::Has;
using vantordtest::Now;
using vantordtest::ProcessState;
using vantordtest::WaitFor;
typedef vantordtest::ClientExchange Exchange;
typedef std::vector<std::shared_ptr<Exchange> > Exchanges;

// A body's answer may come this long after its time limit (a child keeps
// time limits at one-second turns; a loaded machine, qemu-i386
// where the host cannot run 32-bit programs), and a
// signal may take this long to be carried out: far below the two minutes
// that a daemon which never answers could hold either.
const double kAnswerSlack = 20;
const double kSignalSeconds = 30;

const char kReloadStarted[] = "Reloading of antivirus databases has been started";
const char kReloadDone[] = "Reloading of antivirus databases has been finished";
const char kReloadFailed[] = "Error loading antivirus bases";
const char kStarted[] = "vantord is started";
const char kRenewed[] = "Engine service does not answer";
const char kCleanBody[] = "a clean body of the tests\n";

bool Answered(const Exchange& exchange) { return exchange.status == 0 && Has(exchange.headers, "ICAP/1.0 "); }
bool Infected(const Exchange& exchange) {
  return Has(exchange.headers, "403 Forbidden") && exchange.body == "infected: EICAR-Test-File";
}
bool ErrorAction(const Exchange& exchange) {
  return Has(exchange.headers, "403 Forbidden") && exchange.body == "error page";
}
bool Clean(const Exchange& exchange) { return Has(exchange.headers, "ICAP/1.0 204"); }

class DaemonHold : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string unavailable = vantordtest::EngineTestsUnavailable();
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  }
  void TearDown() override {
    if (!server_) return;
    vantordtest::ContinueGroups(daemons_);
    kill(server_->manager(), SIGTERM);
    server_->WaitGone(60);
    clients_.Collect();
    if (table_.empty()) return;
    const std::string report = heading_ + table_;
    RecordProperty("table", report);
    std::printf("%s", report.c_str());
  }

  void Start(unsigned maxscantime, int timeout = 30) {
    maxscantime_ = maxscantime;
    server_.reset(new vantordtest::Vantord(vantordtest::LoadHoldVantordPath()));
    vantordtest::ServerOptions options;
    options.maxchildren = 2;
    options.idlechildren = 2;
    options.maxscantime = maxscantime;
    options.timeout = timeout;
    options.erroraction = "deny";
    options.baseserroraction = "deny";
    server_->Configure(options);
    vantordtest::PrepareScanning(*server_);
    ASSERT_GT(server_->Start(), 0) << server_->StartError() << server_->LogTail();
    ASSERT_EQ(2u, server_->WaitChildren(2).size()) << server_->LogTail();
    ExpectInfected(Send("warm"));
  }

  // The daemon's next load: "stop" stops it once it has taken the request,
  // "delay <seconds>" makes the load that much longer.
  void Hold(const std::string& how) { WriteFile(server_->dir().file("bases") + ".hold", how); }

  // The daemon now (its process group, led by the process that loads).
  pid_t Daemon() {
    const pid_t daemon = vantordtest::FindEngine(server_->temp_folder(), server_->manager()).daemon;
    if (daemon > 1) daemons_.push_back(daemon);
    return daemon;
  }
  // The daemon as it serves a scan: a load stops the local scan server of
  // the bases before, and the daemon starts the next one at the next scan
  // that asks for it; until then no daemon is seen. Called after a scan
  // (0 when none serves within the bound).
  pid_t ServingDaemon() {
    pid_t daemon = 0;
    WaitFor([&] { return (daemon = Daemon()) > 1; }, kSignalSeconds);
    return daemon;
  }

  // Bodies: the test file, or a clean one.
  void Launch(const std::string& name, bool infected = true) {
    clients_.Launch(*server_, name, infected ? EicarTestString() : kCleanBody);
  }
  Exchange Send(const std::string& name) { return clients_.Send(*server_, name, EicarTestString()); }

  size_t Count(const char* line) { return server_->LogCount(line); }
  // Waits until the log line appears more than `before` times.
  bool Logged(const char* line, size_t before, double seconds = kSignalSeconds) {
    return WaitFor([&] { return Count(line) > before; }, seconds);
  }
  // Sends SIGUSR1 and waits until the reload has started.
  void Reload() {
    const size_t before = Count(kReloadStarted);
    server_->Signal(SIGUSR1);
    ASSERT_TRUE(Logged(kReloadStarted, before)) << server_->LogTail();
  }
  // Sends SIGHUP; the seconds until the restarted server serves again, -1
  // when it did not within the bound.
  double Restart() {
    const size_t before = Count(kStarted);
    const double sent = Now();
    server_->Signal(SIGHUP);
    if (!Logged(kStarted, before, 120)) return -1;
    const double seconds = Now() - sent;
    EXPECT_EQ(2u, server_->WaitChildren(2).size()) << server_->LogTail();
    return seconds;
  }
  // Sends SIGTERM; the seconds until the manager has ended.
  double Stop() {
    const double sent = Now();
    kill(server_->manager(), SIGTERM);
    EXPECT_TRUE(server_->WaitGone(120)) << server_->LogTail();
    return Now() - sent;
  }

  // Waits until a child has queued the body sent under `name`.
  void WaitQueued(const std::string& name) {
    EXPECT_TRUE(WaitFor([&] { return server_->LogHas("ProcessObject() url=http://origin.test/" + name + ","); },
                        kSignalSeconds))
        << name;
  }

  // Every exchange got an ICAP answer within its time limit and the slack,
  // and the signal was carried out within `bound` seconds; one row of the
  // table.
  void Row(const std::string& what, const std::string& signal, const Exchanges& done, double seconds,
           double bound = kSignalSeconds) {
    int answered = 0;
    double slowest = 0;
    for (const auto& exchange : done) {
      SCOPED_TRACE(exchange->name);
      EXPECT_TRUE(Answered(*exchange)) << exchange->headers;
      EXPECT_LE(exchange->seconds, maxscantime_ + kAnswerSlack);
      if (Answered(*exchange)) ++answered;
      if (exchange->seconds > slowest) slowest = exchange->seconds;
    }
    EXPECT_GE(seconds, 0) << what << ", " << signal << ": not carried out\n" << server_->LogTail();
    EXPECT_LE(seconds, bound) << what << ", " << signal;
    char row[256];
    snprintf(row, sizeof(row), "| %s | %s | %u | %d | %d | %.1f | %.1f |\n", what.c_str(), signal.c_str(),
             maxscantime_, static_cast<int>(done.size()), answered, slowest, seconds);
    table_ += row;
  }

  void ExpectInfected(const Exchange& exchange) {
    EXPECT_TRUE(Infected(exchange)) << exchange.name << "\n" << exchange.headers << exchange.body << server_->LogTail();
  }
  // No process of the group is left.
  void ExpectEnded(pid_t group) {
    EXPECT_TRUE(WaitFor([&] { return vantordtest::GroupMembers(group).empty(); }, 30)) << "group " << group;
  }

  // A round of bodies: the test file and a clean one, side by side; right
  // when they get the infected page and 204.
  typedef vantordtest::Round Round;
  Round SendPair(const std::string& name, double since) {
    const double sent = Now() - since;
    Launch(name);
    Launch(name + "-clean", false);
    bool right = true;
    for (const auto& exchange : clients_.Collect()) {
      SCOPED_TRACE(exchange->name);
      EXPECT_TRUE(Answered(*exchange)) << exchange->headers;
      EXPECT_LE(exchange->seconds, maxscantime_ + kAnswerSlack);
      right = right && (Has(exchange->name, "clean") ? Clean(*exchange) : Infected(*exchange));
    }
    return Round{sent, right};
  }

  std::unique_ptr<vantordtest::Vantord> server_;
  unsigned maxscantime_ = 0;
  std::vector<pid_t> daemons_;
  std::string heading_ =
      "| what failed | signal | maxscantime | bodies in flight | answers | slowest answer (s) | seconds to carry out "
      "the signal |\n";
  std::string table_;
  vantordtest::IcapClientRuns clients_;
};

// The daemon stops inside the load: the reload finds it stopped, replaces
// it and loads with the new daemon within seconds, and the bodies sent
// before and during the reload are answered; the next reload loads with
// the new daemon. A restart and a stop that come while the manager waits
// on a daemon stopped inside a load take seconds.
TEST_F(DaemonHold, ADaemonStoppedInsideALoadIsReplacedAndHoldsNoSignal) {
  Start(5);
  {
    SCOPED_TRACE("SIGUSR1");
    const pid_t stopped = Daemon();
    ASSERT_GT(stopped, 1);
    const size_t done = Count(kReloadDone), failed = Count(kReloadFailed);
    Hold("stop");
    Launch("usr1-before");
    Launch("usr1-before-clean", false);
    const double sent = Now();
    Reload();
    Launch("usr1-during");
    Launch("usr1-during-clean", false);
    const bool finished = Logged(kReloadDone, done, 120);
    const double seconds = Now() - sent;
    EXPECT_TRUE(finished) << server_->LogTail();
    EXPECT_EQ(failed, Count(kReloadFailed)) << server_->LogTail();
    Row("daemon stopped inside a load", "SIGUSR1", clients_.Collect(), finished ? seconds : -1);
    ExpectEnded(stopped);
    ExpectInfected(Send("usr1-after"));
    const pid_t renewed = ServingDaemon();
    EXPECT_GT(renewed, 1);
    EXPECT_NE(stopped, renewed);

    // The next reload, without a hold, is the new daemon's.
    const double next = Now();
    Reload();
    EXPECT_TRUE(Logged(kReloadDone, done + 1)) << server_->LogTail();
    Row("none (after the replacement)", "SIGUSR1", {}, Now() - next);
    ExpectInfected(Send("usr1-next"));
    EXPECT_EQ(renewed, ServingDaemon());
  }
  {
    SCOPED_TRACE("SIGHUP");
    const pid_t stopped = Daemon();
    Hold("stop");
    Launch("hup-before");
    Reload();
    ASSERT_TRUE(WaitFor([&] { return ProcessState(stopped) == 'T' || ProcessState(stopped) == 't'; }, kSignalSeconds));
    Launch("hup-during");
    Launch("hup-during-clean", false);
    // A restart closes the ICAP port until the new manager listens: the
    // bodies are in the children's hands first.
    WaitQueued("hup-during");
    WaitQueued("hup-during-clean");
    const double seconds = Restart();
    Row("daemon stopped inside a load", "SIGUSR1, then SIGHUP", clients_.Collect(), seconds);
    ExpectEnded(stopped);
    ExpectInfected(Send("hup-after"));
  }
  {
    SCOPED_TRACE("SIGTERM");
    const pid_t stopped = Daemon();
    Launch("term-before");
    Launch("term-before-clean", false);
    const Exchanges before = clients_.Collect();
    Hold("stop");
    Reload();
    ASSERT_TRUE(WaitFor([&] { return ProcessState(stopped) == 'T' || ProcessState(stopped) == 't'; }, kSignalSeconds));
    Row("daemon stopped inside a load (bodies before it)", "SIGUSR1, then SIGTERM", before, Stop());
    ExpectEnded(stopped);
    // Nothing of the engine service is left, whether the daemon was
    // replaced before the stop or not.
    EXPECT_TRUE(WaitFor([&] { return vantordtest::ListeningSockets(server_->temp_folder()).empty(); }, 30));
  }
}

// The daemon runs but its load never ends, and does nothing meanwhile
// (as good as a daemon that never answers): the bodies queued during the
// reload get the error action at their time limit while the reload still
// runs, and a restart that comes meanwhile takes seconds, the daemon being
// replaced (a restart waits only for a daemon that works). A stop takes
// seconds even while the load works on, the daemon being ended.
TEST_F(DaemonHold, ALoadThatNeverEndsHoldsNoBodyAndNoSignal) {
  Start(5);
  {
    SCOPED_TRACE("SIGUSR1, then SIGHUP");
    const pid_t daemon = Daemon();
    ASSERT_GT(daemon, 1);
    const size_t done = Count(kReloadDone);
    Hold("hang 600");
    Launch("hup-before");
    Reload();
    Launch("hup-during");
    Launch("hup-during-clean", false);
    const Exchanges answered = clients_.Collect();
    // Those queued during the reload: answered while it still runs, with
    // the error action.
    EXPECT_EQ(done, Count(kReloadDone)) << server_->LogTail();
    for (const auto& exchange : answered) {
      if (Has(exchange->name, "during")) {
        EXPECT_TRUE(ErrorAction(*exchange)) << exchange->name << exchange->headers;
      }
    }
    EXPECT_EQ('S', ProcessState(daemon)) << "the daemon runs (asleep in its load)";
    Row("load never ends, daemon runs", "SIGUSR1, then SIGHUP", answered, Restart());
    ExpectEnded(daemon);
    ExpectInfected(Send("hup-after"));
  }
  {
    SCOPED_TRACE("SIGUSR1, then SIGTERM");
    const pid_t daemon = Daemon();
    Hold("delay 600");
    Reload();
    Launch("term-during");
    Launch("term-during-clean", false);
    const Exchanges answered = clients_.Collect();
    for (const auto& exchange : answered) EXPECT_TRUE(ErrorAction(*exchange)) << exchange->name << exchange->headers;
    Row("load never ends, daemon runs", "SIGUSR1, then SIGTERM", answered, Stop());
    ExpectEnded(daemon);
    EXPECT_TRUE(WaitFor([&] { return vantordtest::ListeningSockets(server_->temp_folder()).empty(); }, 30));
  }
}

// A load that takes 130 s and works all along (it advances step by step,
// as a real load does file by file), longer than every limit of the engine
// service: the wait for a request to be taken, the reply's limit (120 s)
// and the silence limit (125 s). The reload waits for it, the daemon is
// kept (it works; it is not silent) and the load is made once. A restart
// (SIGHUP) 40 s into the load changes none of that: the load is not given
// up for it, nor the daemon replaced; the restart follows the load. The
// hold is written again as soon as the daemon has taken the load, now for
// a short load: a second load (of the same daemon or of a replacement)
// would take it and end the reload long before its 130 s; the restart's
// own load, after the reload, takes it. The new bases are used: the bodies
// queued during the reload (whose time limit the load stays below) are
// scanned, none given the error action, and a clean body passes
// afterwards.
TEST_F(DaemonHold, ALoadLongerThanEveryLimitThatWorksIsWaitedForOnce) {
  const double kDelay = 130;
  const double kRestartAt = 40;
  // The bodies queued during the reload wait for it: the server's network
  // time limit and the client's are above the load.
  Start(180, 210);
  clients_.SetTimeLimit(210);
  const pid_t daemon = Daemon();
  ASSERT_GT(daemon, 1);
  const size_t done = Count(kReloadDone), failed = Count(kReloadFailed), started = Count(kStarted);
  const std::string hold = server_->dir().file("bases") + ".hold";
  Hold("delay " + std::to_string(static_cast<int>(kDelay)));
  Launch("slow-before");
  const double sent = Now();
  Reload();
  Launch("slow-during");
  Launch("slow-during-clean", false);
  ASSERT_TRUE(WaitFor([&] { return access(hold.c_str(), F_OK) != 0; }, kSignalSeconds)) << "the load was not taken";
  Hold("delay 2");
  std::this_thread::sleep_for(std::chrono::duration<double>(sent + kRestartAt - Now()));
  server_->Signal(SIGHUP);
  const bool finished = Logged(kReloadDone, done, kDelay + 120);
  const double seconds = Now() - sent;
  EXPECT_TRUE(finished) << server_->LogTail();
  EXPECT_GE(seconds, kDelay) << "the load was given up, or made again";
  // The restart, with its own load, follows the reload.
  EXPECT_TRUE(Logged(kStarted, started, 60)) << server_->LogTail();
  EXPECT_EQ(failed, Count(kReloadFailed)) << server_->LogTail();
  EXPECT_FALSE(server_->LogHas(kRenewed)) << server_->LogTail();
  EXPECT_FALSE(server_->LogHas("did not answer in time")) << server_->LogTail();
  EXPECT_FALSE(server_->LogHas("Given up waiting")) << server_->LogTail();
  EXPECT_FALSE(server_->LogHas("Cannot load antivirus bases")) << server_->LogTail();
  const Exchanges answered = clients_.Collect();
  for (const auto& exchange : answered) {
    SCOPED_TRACE(exchange->name);
    if (Has(exchange->name, "clean"))
      EXPECT_TRUE(Clean(*exchange)) << exchange->headers << exchange->body;
    else
      ExpectInfected(*exchange);
  }
  // A slow load is carried out in its own time.
  Row("load takes " + std::to_string(static_cast<int>(kDelay)) + " s more, daemon runs", "SIGUSR1, SIGHUP at +40 s",
      answered, finished ? seconds : -1, kDelay + kSignalSeconds);
  ExpectInfected(Send("slow-after"));
  EXPECT_EQ(daemon, ServingDaemon()) << "the daemon that works is kept";
  EXPECT_FALSE(server_->LogHas("Engine service error"));
  const Exchange clean = clients_.Send(*server_, "slow-after-clean", kCleanBody);
  EXPECT_TRUE(Clean(clean)) << clean.headers << clean.body << server_->LogTail();
}

// A load longer than the network time limit (`timeout`, 3 s here; the
// load takes 8 s): the bodies sent as it begins are read whole and wait for
// their verdicts while their clients send nothing. The time limit does not
// run while a connection owes an answer (it is not idle): each body is
// answered, and rightly, when the load ends, on a connection that stays
// open for the client's next request.
TEST_F(DaemonHold, ALoadLongerThanTheNetworkTimeLimitKeepsTheConnectionsThatWaitForIt) {
  const int kTimeout = 3;
  const double kDelay = 8;
  Start(60, kTimeout);
  const size_t done = Count(kReloadDone);
  Hold("delay " + std::to_string(static_cast<int>(kDelay)));
  Reload();
  const double sent = Now();
  Launch("waits", true);
  Launch("waits-clean", false);
  const Exchanges answered = clients_.Collect();
  const bool finished = Logged(kReloadDone, done, 30);
  EXPECT_TRUE(finished) << server_->LogTail();
  for (const auto& exchange : answered) {
    SCOPED_TRACE(exchange->name);
    if (Has(exchange->name, "clean"))
      EXPECT_TRUE(Clean(*exchange)) << exchange->headers << exchange->body;
    else
      ExpectInfected(*exchange);
    EXPECT_GT(exchange->seconds, kTimeout) << "answered before the time limit: the load did not hold it";
    // The time limit did not end the connection meanwhile.
    EXPECT_FALSE(Has(exchange->headers, "Connection: close")) << exchange->headers;
  }
  Row("load takes " + std::to_string(static_cast<int>(kDelay)) + " s more, timeout " + std::to_string(kTimeout) +
          " s",
      "SIGUSR1", answered, finished ? Now() - sent : -1, kDelay + kSignalSeconds);
}

// The daemon stops (SIGSTOP) a moment after a bases reload began, at
// several delays, so that the stop lands inside the load, or after it: as
// the manager starts the local scan server, or as the children connect
// anew. Whoever's call finds the daemon stopped, the manager replaces it
// and loads the bases again without another signal, and the children take
// the new daemon: from 15 s after the stop the test file is blocked and a
// clean body passes, the old daemon never having been let run again. Every
// body sent meanwhile is answered within its time limit. The stop ends
// everything and leaves no process and no folder of the service.
TEST_F(DaemonHold, ADaemonStoppedAroundAReloadIsReplacedWithoutASignal) {
  const double kRecoveredBy = 15;
  Start(5, 0);
  heading_ =
      "| stop after SIGUSR1 (s) | old daemon at the end | replaced by | first right answers after the stop "
      "(s) | rounds | wrong rounds |\n";
  int n = 0;
  for (const double delay : {0.1, 0.3, 1.0}) {
    SCOPED_TRACE("stopped " + std::to_string(delay) + " s after SIGUSR1");
    const pid_t stopped = Daemon();
    ASSERT_GT(stopped, 1) << server_->LogTail();
    const size_t renewals = Count(kRenewed);
    server_->Signal(SIGUSR1);
    std::this_thread::sleep_for(std::chrono::duration<double>(delay));
    ASSERT_EQ(0, kill(-stopped, SIGSTOP));
    const double stopped_at = Now();

    // Rounds of bodies until 15 s after the stop, then one more: the
    // answers are right from some round on, at the latest by then.
    std::vector<Round> rounds;
    while (rounds.empty() || rounds.back().sent < kRecoveredBy)
      rounds.push_back(SendPair("stop-" + std::to_string(++n), stopped_at));
    EXPECT_TRUE(rounds.back().right) << server_->LogTail();
    const vantordtest::Recovery recovery = vantordtest::RecoveryOf(rounds);
    const double recovered = recovery.first_right;
    const int wrong = recovery.wrong;
    EXPECT_GE(recovered, 0);
    EXPECT_LE(recovered, kRecoveredBy);

    // The old daemon was never let run again: it is still stopped (nobody
    // called it) or has been ended by its replacement.
    const char state = ProcessState(stopped);
    EXPECT_TRUE(state == 0 || state == 'Z' || state == 'T' || state == 't') << state;
    const bool replaced = state == 0 || state == 'Z';
    if (replaced) {
      const pid_t renewed = ServingDaemon();
      EXPECT_GT(renewed, 1);
      EXPECT_NE(stopped, renewed);
    }
    // A failed load says why.
    EXPECT_FALSE(server_->LogHas("Error loading antivirus bases : ,")) << server_->LogTail();
    char row[200];
    snprintf(row, sizeof(row), "| %.1f | %s | %s | %.1f | %d | %d |\n", delay, replaced ? "ended" : "stopped",
             !replaced                    ? "-"
             : Count(kRenewed) > renewals ? "a reload after a call met it"
                                          : "the reload itself",
             recovered, static_cast<int>(rounds.size()), wrong);
    table_ += row;
    // The next row begins with a daemon that runs.
    if (!replaced) vantordtest::ContinueGroups({stopped});
  }
  Stop();
  for (const pid_t daemon : daemons_) ExpectEnded(daemon);
  EXPECT_TRUE(WaitFor([&] { return vantordtest::ListeningSockets(server_->temp_folder()).empty(); }, 30));
  const std::vector<std::string> left = vantordtest::ServiceFoldersIn(server_->temp_folder());
  EXPECT_TRUE(left.empty()) << left.front();
}

}  // namespace daemonhold
