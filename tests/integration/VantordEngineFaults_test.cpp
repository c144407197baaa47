// vantord when its engine service fails under load: the local scan server
// killed, then stopped (SIGSTOP), then the engine-manager daemon killed,
// each with bodies in flight and a second connection to the same child.
// Every body gets an ICAP answer within the time limit and a few seconds,
// the second connection is answered, and the server replaces what failed on
// its own, without an operator's signal: the test file is blocked again
// within seconds, and after a restart (SIGHUP) as well. The real
// c-icap-client sends the bodies; the bases carry i386 module code, so only
// the i386 tree runs these tests, but for the restart at the daemon's end,
// which runs in both.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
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
using vantordtest::ProcessState;
using vantordtest::WaitFor;
typedef vantordtest::ClientExchange Exchange;

const unsigned kFaultsMaxScanTime = 4;
// What an answer may take beyond the time limit: the queue's turn comes
// within a second of it, and the machine is loaded.
const double kSlack = 8;
// How long the server may take to replace a failed part of its engine
// service on its own, on a loaded machine (under qemu-i386 where the host cannot run 32-bit programs): the manager's
// turn (up to 5 s), a scan already running (up to its limit), then the load;
// about 10 s were seen on a busy 8-core machine, and a 2-core one is slower.
const double kRecoveredBy = 25;

using vantordtest::EngineGroups;

class EngineFaults : public ::testing::Test {
 protected:
  void SetUp() override { unavailable_ = vantordtest::EngineTestsUnavailable(); }
  void TearDown() override {
    if (!server_) return;
    ReleaseManager();
    vantordtest::ContinueGroups(stopped_);
    server_->Signal(SIGTERM);
    Collect();
  }

  // One child by default: the second connection meets the child that holds
  // the bodies.
  void Start(unsigned children = 1) {
    server_.reset(new vantordtest::Vantord());
    vantordtest::ServerOptions options;
    options.maxchildren = children;
    options.idlechildren = children;
    options.maxscantime = kFaultsMaxScanTime;
    options.reportlevel = 9;  // the start of each scan is logged
    options.erroraction = "deny";
    options.baseserroraction = "deny";
    server_->Configure(options);
    vantordtest::PrepareScanning(*server_);
    ASSERT_GT(server_->Start(), 0) << server_->StartError() << server_->LogTail();
    ASSERT_EQ(children, server_->WaitChildren(children).size()) << server_->LogTail();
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
          return server_->LogHas("AV scanning has been started, url=http://origin.test/" + name);
        },
        60);
  }

  // Stops the server's manager process (its children run on) and waits
  // until it is stopped; TearDown lets it run again if ReleaseManager does
  // not come first.
  bool HoldManager() {
    const pid_t manager = server_->manager();
    if (manager <= 1 || kill(manager, SIGSTOP) != 0) return false;
    held_manager_ = manager;
    return WaitFor([&] { return ProcessState(manager) == 'T'; }, 60);
  }
  void ReleaseManager() {
    if (held_manager_ > 1) kill(held_manager_, SIGCONT);
    held_manager_ = 0;
  }

  // The engine service's processes now.
  EngineGroups Engine() { return vantordtest::FindEngine(server_->temp_folder(), server_->manager()); }

  // The test file is blocked: scanning works.
  void ExpectScanning(const std::string& name) {
    Exchange blocked = SendNow(name, testsupport::EicarTestString());
    EXPECT_TRUE(Has(blocked.headers, "403 Forbidden")) << blocked.headers << server_->LogTail();
    EXPECT_EQ("infected: EICAR-Test-File", blocked.body);
  }
  // Sends the test file until it is blocked, without any signal to the
  // server; every answer comes within its time limit. True when it was
  // blocked within kRecoveredBy seconds (and a few sends).
  bool ScanningComesBack(const std::string& name) {
    const double since = Now();
    int n = 0;
    for (;;) {
      const Exchange exchange = SendNow(name + "-" + std::to_string(++n), testsupport::EicarTestString());
      EXPECT_TRUE(Answered(exchange)) << exchange.headers;
      EXPECT_LE(exchange.seconds, kFaultsMaxScanTime + kSlack);
      if (Infected(exchange)) return true;
      if (Now() - since > kRecoveredBy) return false;
    }
  }

  static bool Answered(const Exchange& exchange) {
    return exchange.status == 0 && Has(exchange.headers, "ICAP/1.0 ");
  }
  static bool Infected(const Exchange& exchange) {
    return Has(exchange.headers, "403 Forbidden") && exchange.body == "infected: EICAR-Test-File";
  }

  // A round of bodies: the test file and a clean one, side by side; right
  // when they get the infected page and 204.
  typedef vantordtest::Round Round;
  Round SendPair(const std::string& name, double since) {
    const double sent = Now() - since;
    Launch(name, testsupport::EicarTestString());
    Launch(name + "-clean", std::string(3000, 'c'));
    bool right = true;
    for (const auto& exchange : Collect()) {
      SCOPED_TRACE(exchange->name);
      EXPECT_TRUE(Answered(*exchange)) << exchange->headers;
      EXPECT_LE(exchange->seconds, kFaultsMaxScanTime + kSlack);
      slowest_ = std::max(slowest_, exchange->seconds);
      right = right && (Has(exchange->name, "clean") ? Has(exchange->headers, "ICAP/1.0 204") : Infected(*exchange));
    }
    return Round{sent, right};
  }

  // The processes that a test stopped are never let run again: each is
  // still stopped, or has been ended (killed by what replaced it).
  void ExpectStillStopped(const std::vector<pid_t>& pids) {
    for (const pid_t pid : pids) {
      const char state = ProcessState(pid);
      EXPECT_TRUE(state == 0 || state == 'Z' || state == 'T' || state == 't') << pid << " is in state " << state;
    }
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

  // Whether this tree scans with the bases (else why not): each test that
  // needs it skips without.
  bool Scanning() const { return unavailable_.empty(); }

  std::string unavailable_;
  std::unique_ptr<vantordtest::Vantord> server_;
  std::vector<pid_t> stopped_;
  pid_t held_manager_ = 0;
  std::vector<std::string> table_;
  double slowest_ = 0;
  vantordtest::IcapClientRuns clients_;
};

TEST_F(EngineFaults, EveryBodyIsAnsweredAndScanningComesBack) {
  if (!Scanning()) GTEST_SKIP() << unavailable_;
  Start();
  ExpectScanning("warm");
  const std::string loop = "LOOP" + std::string(2000, 'l');  // a scan that runs until the limit
  const std::string clean(3000, 'c');

  {
    SCOPED_TRACE("local scan server killed");
    const EngineGroups engine = Engine();
    ASSERT_GT(engine.local, 1) << server_->LogTail();
    Launch("kill-loop1", loop);
    Launch("kill-loop2", loop);
    ASSERT_TRUE(ScanStarted("kill-loop1") && ScanStarted("kill-loop2")) << server_->LogTail();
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
        EXPECT_TRUE(Has(exchange->headers, "403 Forbidden")) << exchange->headers << server_->LogTail();
        EXPECT_EQ("infected: EICAR-Test-File", exchange->body);
      }
    }
    EXPECT_GT(Engine().local, 1);
    ExpectScanning("after-kill");
  }

  {
    SCOPED_TRACE("local scan server stopped");
    // The manager checks the engine service every few seconds and has a
    // stopped local scan server replaced before a body needs it; on a loaded
    // machine (c-icap-client under an emulator takes seconds to start) that
    // check comes between the stop and the bodies' scans, which then reach
    // the new server. So the manager alone (not its child) is held stopped
    // from before the stop until the bodies are answered: they meet the
    // stopped server. Its check then replaces that server below, without an
    // operator's signal.
    ASSERT_TRUE(HoldManager()) << server_->LogTail();
    const EngineGroups engine = Engine();
    ASSERT_GT(engine.local, 1) << server_->LogTail();
    ASSERT_EQ(0, kill(-engine.local, SIGSTOP));
    stopped_.push_back(engine.local);
    Launch("stop-clean", clean);
    Launch("stop-eicar", testsupport::EicarTestString());
    ASSERT_TRUE(ScanStarted("stop-clean") && ScanStarted("stop-eicar")) << server_->LogTail();
    // The child is not held by the stopped server: a second connection is
    // answered while the bodies still wait for their scans.
    Exchange options = SendNow("options-stop", "");
    EXPECT_EQ(0, options.status) << options.headers;
    EXPECT_TRUE(Has(options.headers, "ICAP/1.0 200")) << options.headers;
    auto done = Collect();
    ReleaseManager();
    for (const auto& exchange : done) EXPECT_LT(options.ended, exchange->ended) << exchange->name;
    done.push_back(std::make_shared<Exchange>(options));
    Check("local scan server SIGSTOP", done);
    for (const auto& exchange : done) {
      if (exchange->name.compare(0, 5, "stop-") != 0) continue;
      SCOPED_TRACE(exchange->name);
      EXPECT_TRUE(Has(exchange->headers, "403 Forbidden")) << exchange->headers;
      EXPECT_EQ("error page", exchange->body);
    }
    EXPECT_TRUE(server_->LogHas("http://origin.test/stop-clean ERROR")) << server_->LogTail();
    // The stopped server is replaced without an operator's reload, and is
    // never let run again.
    const std::vector<pid_t> stopped = vantordtest::GroupMembers(engine.local);
    EXPECT_TRUE(ScanningComesBack("after-stop")) << server_->LogTail();
    EXPECT_TRUE(WaitFor([&] { return vantordtest::GroupMembers(engine.local).empty(); }, 30));
    ExpectStillStopped(stopped);
    EXPECT_NE(engine.local, Engine().local);
  }

  {
    SCOPED_TRACE("engine-manager daemon killed");
    const EngineGroups engine = Engine();
    ASSERT_GT(engine.daemon, 1) << server_->LogTail();
    ASSERT_EQ(0, kill(-engine.daemon, SIGKILL));
    Launch("daemon-loop", loop);
    Launch("daemon-eicar", testsupport::EicarTestString());
    Launch("options-daemon", "");
    const auto done = Collect();
    Check("engine-manager daemon SIGKILL", done);
    // A new daemon is started without an operator's reload.
    EXPECT_TRUE(ScanningComesBack("after-daemon")) << server_->LogTail();
    EXPECT_FALSE(server_->LogHas("System error")) << server_->LogTail();
    EngineGroups renewed;
    EXPECT_TRUE(WaitFor(
        [&] {
          renewed = Engine();
          return renewed.daemon > 1 && renewed.daemon != engine.daemon;
        },
        30))
        << server_->LogTail();

    // And so does a restart: the server goes on.
    ASSERT_GT(renewed.daemon, 1);
    ASSERT_EQ(0, kill(-renewed.daemon, SIGKILL));
    const size_t before = server_->LogCount("vantord is started");
    const size_t unreached = server_->LogCount("Cannot init manager client");
    server_->Signal(SIGHUP);
    ASSERT_TRUE(WaitFor([&] { return server_->LogCount("vantord is started") > before; }, 120))
        << server_->LogTail();
    EXPECT_EQ(server_->manager(), vantordtest::ProcessGroup(server_->manager()));
    ASSERT_FALSE(server_->WaitChildren(1).empty()) << server_->LogTail();
    EXPECT_EQ(unreached, server_->LogCount("Cannot init manager client")) << server_->LogTail();
    ExpectScanning("after-daemon-hup");
  }

  std::string report =
      "| fault | bodies in flight | answers | seconds to the last answer | seconds to answer the second "
      "connection |\n";
  for (const std::string& row : table_) report += row + "\n";
  RecordProperty("answers", report);
  std::printf("%s", report.c_str());
}

// A stand-in for the engine-manager daemon at its socket path, playing the
// daemon's end: a forked process that closes the connections that send
// nothing (looks) and ends at the first that sends (the call). It ends as
// a process ends, its listener and the call's connection closed together;
// or, with `connection_first`, it closes the call's connection and keeps
// its listener open kListenerOutlivesMs longer, as a daemon whose last
// milliseconds still take connections.
class DaemonStandIn {
 public:
  static const int kListenerOutlivesMs = 1500;

  DaemonStandIn() = default;
  ~DaemonStandIn() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) == -1 && errno == EINTR) {
    }
  }
  DaemonStandIn(const DaemonStandIn&) = delete;
  DaemonStandIn& operator=(const DaemonStandIn&) = delete;

  // Listens at `path` (in the server's private folder, owned as the folder
  // is: the server's user connects to it) and forks the process. Empty, or
  // what failed.
  std::string Start(const std::string& path, bool connection_first) {
    if (path.size() >= sizeof(sockaddr_un{}.sun_path)) return "path too long: " + path;
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) return std::string("socket: ") + strerror(errno);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    struct stat folder;
    std::string failed;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
      failed = "bind " + path + ": " + strerror(errno);
    else if (stat(path.substr(0, path.rfind('/')).c_str(), &folder) != 0 ||
             chown(path.c_str(), folder.st_uid, folder.st_gid) != 0)
      failed = "owner of " + path + ": " + strerror(errno);
    else if (listen(listener, 8) != 0)
      failed = std::string("listen: ") + strerror(errno);
    else if ((pid_ = fork()) == 0)
      Serve(listener, connection_first);
    else if (pid_ < 0)
      failed = std::string("fork: ") + strerror(errno);
    // The listener is the stand-in's alone: it closes as the stand-in says.
    close(listener);
    return failed;
  }

  // Waits for the stand-in's end: true when a call came.
  bool CallMet() {
    int status = -1;
    while (waitpid(pid_, &status, 0) == -1 && errno == EINTR) {
    }
    pid_ = 0;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  // Only system calls: the test process may have threads.
  [[noreturn]] static void Serve(int listener, bool connection_first) {
    const int64_t limit = MonotonicMs() + 60 * 1000;
    while (MonotonicMs() < limit) {
      pollfd waiting = {listener, POLLIN, 0};
      if (poll(&waiting, 1, 100) <= 0) continue;
      const int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      pollfd sent = {connection, POLLIN, 0};
      char byte = 0;
      if (poll(&sent, 1, 5000) > 0 && recv(connection, &byte, 1, MSG_PEEK) == 1) {
        if (connection_first) {
          close(connection);
          const int64_t until = MonotonicMs() + kListenerOutlivesMs;
          while (MonotonicMs() < until) poll(nullptr, 0, static_cast<int>(until - MonotonicMs()));
        }
        _exit(0);
      }
      close(connection);
    }
    _exit(1);
  }
  static int64_t MonotonicMs() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
  }

  pid_t pid_ = 0;
};

// Whether `pid` is a child of this process that has ended and waits to be
// reaped (left so: nothing is reaped).
bool EndedChildOfOurs(pid_t pid) {
  siginfo_t info = {};
  return pid > 1 && waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

// A restart (SIGHUP) that looks at the engine-manager daemon as it ends:
// its socket still takes connections when the restart looks (the end is not
// complete), and the restart's first call meets the end. That call marks
// the daemon as not answering, and the restart tries once more: a new
// daemon serves (with the bases, where the tree can scan), and no engine
// service error is logged. The test plays the daemon's end: with the
// manager held stopped (its own look at the service every few seconds would
// find the daemon gone first), the daemon is killed and a stand-in takes
// its socket's place (DaemonStandIn); the SIGHUP comes as the manager runs
// again. The killed daemon is reaped, or kept unreaped: a daemon that has
// ended and waits for its reaper (an init that reaps late, a subreaper)
// has ended all the same, whatever its socket took in its last
// milliseconds. Only a process that reaps the daemon can keep it so: this
// one, a child subreaper, where it runs directly (the native tree, or a
// host that runs i386 programs directly); under qemu-i386 it cannot be one,
// and those cases are left out. Without bases (the native tree) the
// restart is the same; only the scans are not tried.
TEST_F(EngineFaults, ARestartWhoseFirstCallMeetsTheDaemonsEndTriesOnceMore) {
  struct Case {
    const char* name;
    bool kept;              // the killed daemon is kept unreaped
    bool connection_first;  // the stand-in's listener outlives the call's connection
  };
  const Case cases[] = {
      {"reaped, ends as a process ends", false, false},
      {"reaped, the call's connection closed first", false, true},
      {"kept unreaped, ends as a process ends", true, false},
      {"kept unreaped, the call's connection closed first", true, true},
  };
  Start();
  const bool scanning = Scanning();
  if (scanning) ExpectScanning("warm");
  std::vector<std::string> left_out;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const EngineGroups engine = Engine();
    ASSERT_GT(engine.daemon, 1) << server_->LogTail();
    if (c.kept && !server_->reaps_orphans()) {
      left_out.push_back(c.name);
      continue;
    }
    // The daemon's own socket: the daemon holds the local scan server's too,
    // whose name begins with "ke" and the daemon's pid in hex.
    char local_prefix[32];
    snprintf(local_prefix, sizeof(local_prefix), "/ke%x", static_cast<unsigned>(engine.daemon));
    std::string daemon_socket;
    for (const auto& holder : vantordtest::SocketHolders(vantordtest::ListeningSockets(server_->temp_folder())))
      if (holder.first == engine.daemon && !Has(holder.second, local_prefix)) daemon_socket = holder.second;
    ASSERT_FALSE(daemon_socket.empty());
    ASSERT_TRUE(HoldManager()) << server_->LogTail();
    ASSERT_EQ(0, kill(-engine.daemon, SIGKILL));
    ASSERT_TRUE(WaitFor([&] { return vantordtest::GroupMembers(engine.daemon).empty(); }, 30));
    if (EndedChildOfOurs(engine.daemon) && !c.kept) {
      ASSERT_EQ(engine.daemon, waitpid(engine.daemon, nullptr, 0));
    } else if (c.kept) {
      ASSERT_TRUE(EndedChildOfOurs(engine.daemon)) << "the daemon is not this process's to keep";
      ASSERT_EQ('Z', ProcessState(engine.daemon));
    }
    // Another reaper (init, under qemu-i386) reaps it in its own time.
    if (!c.kept && !WaitFor([&] { return ProcessState(engine.daemon) == 0; }, 30))
      std::printf("the killed daemon %d was not reaped within 30 s: the case goes on with it unreaped\n",
                  static_cast<int>(engine.daemon));
    unlink(daemon_socket.c_str());
    DaemonStandIn stand_in;
    const std::string failed = stand_in.Start(daemon_socket, c.connection_first);
    ASSERT_EQ("", failed);
    const size_t started = server_->LogCount("vantord is started");
    const size_t errors = server_->LogCount("Engine service error");
    server_->Signal(SIGHUP);
    ReleaseManager();
    const bool restarted =
        WaitFor([&] { return server_->LogCount("vantord is started") > started; }, 120);
    const bool call_met = stand_in.CallMet();
    if (c.kept) {
      EXPECT_EQ('Z', ProcessState(engine.daemon)) << "kept unreaped throughout";
      waitpid(engine.daemon, nullptr, 0);
    }
    ASSERT_TRUE(restarted) << server_->LogTail();
    EXPECT_TRUE(call_met) << "no call at " << daemon_socket;
    EXPECT_EQ(errors, server_->LogCount("Engine service error")) << server_->LogTail();
    ASSERT_FALSE(server_->WaitChildren(1).empty()) << server_->LogTail();
    if (scanning) ExpectScanning(std::string("after-restart-") + (c.kept ? "kept" : "reaped") +
                                 (c.connection_first ? "-connection-first" : ""));
    const EngineGroups renewed = Engine();
    EXPECT_GT(renewed.daemon, 1);
    EXPECT_NE(engine.daemon, renewed.daemon);
  }
  for (const std::string& name : left_out)
    std::printf("left out (this process cannot keep the daemon unreaped: not a child subreaper): %s\n",
                name.c_str());
}

// Each fault under a small load of bodies, with no operator's signal after
// it: the server replaces the daemon or the local scan server on its own.
// From kRecoveredBy seconds after the fault at the latest, the test file is
// blocked and a clean body passes; every body sent meanwhile is answered
// within its time limit; a stopped process is never let run again (it stays
// stopped until what replaced it kills it). The stop then leaves no process,
// socket or folder of the engine service.
TEST_F(EngineFaults, EachFaultIsRepairedWithoutASignal) {
  if (!Scanning()) GTEST_SKIP() << unavailable_;
  Start(2);
  ExpectScanning("warm");
  struct Fault {
    const char* name;
    bool daemon;  // else the local scan server
    int signal;
  };
  const Fault faults[] = {
      {"engine-manager daemon SIGKILL", true, SIGKILL},
      {"local scan server SIGSTOP", false, SIGSTOP},
      {"local scan server SIGKILL", false, SIGKILL},
  };
  const std::string loop = "LOOP" + std::string(2000, 'l');  // a scan that runs until the limit
  std::vector<pid_t> groups;
  int n = 0;
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.name);
    slowest_ = 0;
    const EngineGroups engine = Engine();
    ASSERT_GT(engine.daemon, 1) << server_->LogTail();
    ASSERT_GT(engine.local, 1) << server_->LogTail();
    groups.push_back(engine.daemon);
    groups.push_back(engine.local);
    const pid_t group = fault.daemon ? engine.daemon : engine.local;
    // The load: a scan under way and bodies queued behind it.
    const std::string load = "load-" + std::to_string(++n);
    Launch(load + "-loop", loop);
    Launch(load + "-eicar", testsupport::EicarTestString());
    Launch(load + "-clean", std::string(3000, 'c'));
    ASSERT_TRUE(ScanStarted(load + "-loop")) << server_->LogTail();
    const std::vector<pid_t> members = vantordtest::GroupMembers(group);
    ASSERT_EQ(0, kill(-group, fault.signal));
    const double fault_at = Now();
    if (fault.signal == SIGSTOP) stopped_.push_back(group);
    for (const auto& exchange : Collect()) {
      SCOPED_TRACE(exchange->name);
      EXPECT_TRUE(Answered(*exchange)) << exchange->headers;
      EXPECT_LE(exchange->seconds, kFaultsMaxScanTime + kSlack);
      slowest_ = std::max(slowest_, exchange->seconds);
    }

    // Rounds of bodies until kRecoveredBy seconds after the fault, then
    // one more: the answers are right from some round on, at the latest
    // by then.
    // Meanwhile: when a new process took the place of the one that failed.
    std::vector<Round> rounds;
    double replaced = -1;
    while (rounds.empty() || rounds.back().sent < kRecoveredBy) {
      rounds.push_back(SendPair("round-" + std::to_string(++n), fault_at));
      if (fault.signal == SIGSTOP) ExpectStillStopped(members);
      const EngineGroups now = Engine();
      const pid_t serving = fault.daemon ? now.daemon : now.local;
      if (replaced < 0 && serving > 1 && serving != group) replaced = Now() - fault_at;
    }
    EXPECT_TRUE(rounds.back().right) << server_->LogTail();
    const vantordtest::Recovery recovery = vantordtest::RecoveryOf(rounds);
    EXPECT_GE(recovery.first_right, 0);
    EXPECT_LE(recovery.first_right, kRecoveredBy);
    EXPECT_GE(replaced, 0) << server_->LogTail();
    EXPECT_LE(replaced, kRecoveredBy + kFaultsMaxScanTime + kSlack);

    // What failed was replaced; a stopped process was never let run again.
    EXPECT_TRUE(WaitFor([&] { return vantordtest::GroupMembers(group).empty(); }, 30)) << "group " << group;
    ExpectStillStopped(fault.signal == SIGSTOP ? members : std::vector<pid_t>());
    const EngineGroups renewed = Engine();
    EXPECT_GT(renewed.daemon, 1) << server_->LogTail();
    EXPECT_GT(renewed.local, 1) << server_->LogTail();
    EXPECT_NE(group, fault.daemon ? renewed.daemon : renewed.local);
    char row[256];
    snprintf(row, sizeof(row), "| %s | %.1f | %.1f | %d | %d | %.1f |", fault.name, replaced,
             recovery.first_right, static_cast<int>(rounds.size()), recovery.wrong, slowest_);
    table_.push_back(row);
  }

  // The stop leaves nothing of the engine service.
  const std::string temp = server_->temp_folder();
  const EngineGroups last = Engine();
  groups.push_back(last.daemon);
  groups.push_back(last.local);
  server_->Signal(SIGTERM);
  EXPECT_TRUE(server_->WaitGone(120)) << server_->LogTail();
  for (const pid_t group : groups) {
    if (group <= 1) continue;
    EXPECT_TRUE(WaitFor([&] { return vantordtest::GroupMembers(group).empty(); }, 30)) << group;
  }
  EXPECT_TRUE(WaitFor([&] { return vantordtest::ListeningSockets(temp).empty(); }, 30));
  const std::vector<std::string> left = vantordtest::ServiceFoldersIn(temp);
  EXPECT_TRUE(left.empty()) << left.front();

  std::string report =
      "| fault (no signal after it) | replaced after (s, seen between rounds) | first right answers sent after (s) "
      "| rounds | wrong rounds | slowest answer (s) |\n";
  for (const std::string& row : table_) report += row + "\n";
  RecordProperty("recovery", report);
  std::printf("%s", report.c_str());
}

}  // namespace
