// vantord when its engine-manager daemon stalls (SIGSTOP), or lives but
// takes nothing (held asleep by a debugger): the daemon still takes
// connections at its socket but answers nothing.
//
// A stall that the children meet is ended by the manager, which replaces
// the stopped daemon at once: every child blocks the test file again within
// seconds, without an operator's bases reload. A daemon that stays stopped does not freeze the manager:
// a bases reload (SIGUSR1), a restart (SIGHUP) and a stop (SIGTERM), also
// one that comes while the manager waits for the daemon, are carried out
// within seconds, the stopped daemon is replaced (or ended), and the
// bodies sent around the reload (and before the restart and the stop) get
// their answers. A daemon that lives but takes nothing is replaced at an
// operator's reload or restart within seconds, and without any signal once
// it has taken nothing for longer than any call may take; a stop kills it.
// The real c-icap-client sends the bodies; the bases carry i386 module
// code, so only the i386 tree runs these tests.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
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
// product under qemu-i386 where the host cannot run 32-bit programs. A
// stall costs the manager or a child the engine service's wait limit (5 s)
// before anything else happens.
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
// test file blocked; whether a body passed unchanged.
bool Answered(const Exchange& exchange) { return exchange.status == 0 && Has(exchange.headers, "ICAP/1.0 "); }
bool Infected(const Exchange& exchange) {
  return Has(exchange.headers, "403 Forbidden") && exchange.body == kInfectedPage;
}
bool Passed(const Exchange& exchange) { return Has(exchange.headers, "ICAP/1.0 204"); }

const char kCleanBody[] = "a clean body of the tests\n";

// The number of the system call that a process waits in now
// (/proc/<pid>/syscall), -1 when it runs or is gone.
long WaitingIn(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  long number = -1;
  return in >> number ? number : -1;
}

// The process that traces a process (/proc/<pid>/status), 0 for none.
pid_t TracerOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, 10, "TracerPid:") == 0) return static_cast<pid_t>(atoi(line.c_str() + 10));
  return 0;
}

// The ELF class of a file (1: 32-bit, 2: 64-bit), 0 when it is no ELF
// file or cannot be read.
int ElfClass(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  char head[5] = {};
  if (!file.read(head, sizeof(head)) || memcmp(head, "\177ELF", 4) != 0) return 0;
  return head[4];
}

// How a process of the i386 build runs, found at run time: directly, a
// 32-bit process of the kernel, or under qemu-i386, a 64-bit program of the
// host that maps the guest's i386 libraries beside its own. Its calls, as
// the kernel sees them, are those of the program that /proc/<pid>/exe
// names; so is the C library whose sleep() a debugger can call in it.
struct ProcessKind {
  int elf_class = 0;  // of /proc/<pid>/exe; 0 when not known
  // The system call numbers of nanosleep and clock_nanosleep (also the
  // 64-bit time form of the 32-bit calls) in that class.
  std::set<long> sleep_calls() const {
    if (elf_class == 2) return {35, 230};
    if (elf_class == 1) return {162, 267, 407};
    return {};
  }
};

ProcessKind KindOf(pid_t pid) {
  ProcessKind kind;
  kind.elf_class = ElfClass("/proc/" + std::to_string(pid) + "/exe");
  return kind;
}

// Where sleep() of the C library that the kernel runs in a process lies:
// among the libraries in /proc/<pid>/maps, the libc of the class of the
// process's program (under the emulator the host's, above 4 GiB, not the
// guest's i386 one), its base there plus the function's value in its
// dynamic symbols. 0 when either is not found.
unsigned long long SleepAddress(pid_t pid, const ProcessKind& kind) {
  if (kind.elf_class == 0) return 0;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  unsigned long long base = 0;
  std::string library;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, mode, offset, device, inode, path;
    if (!(fields >> range >> mode >> offset >> device >> inode >> path)) continue;
    if (path.find("/libc.so") == std::string::npos || std::stoull(offset, nullptr, 16) != 0) continue;
    if (ElfClass(path) != kind.elf_class) continue;
    base = std::stoull(range, nullptr, 16);
    library = path;
    break;
  }
  if (library.empty()) return 0;
  FILE* symbols = popen(("nm -D --defined-only " + library).c_str(), "r");
  if (symbols == nullptr) return 0;
  unsigned long long value = 0;
  char text[512];
  while (fgets(text, sizeof(text), symbols) != nullptr) {
    std::istringstream fields(text);
    std::string address, type, name;
    if (fields >> address >> type >> name && (name == "sleep" || name.compare(0, 7, "sleep@@") == 0))
      value = std::stoull(address, nullptr, 16);
  }
  pclose(symbols);
  return value != 0 ? base + value : 0;
}

// A debugger that holds a process alive and silent: it attaches to the
// process and makes it call sleep() for ten minutes, swallowing every
// signal that comes meanwhile but SIGKILL. The process is neither stopped
// nor ended (state S), takes nothing from its sockets and never takes a
// stop signal. The debugger reads nothing of the process's libraries (the
// function's address is known before), so that the moment it holds the
// process stopped as it attaches stays short; it may still last seconds on
// a loaded machine, so whoever calls the process is kept from meeting it
// then (EngineStall::HoldDaemonSilent). The debugger is killed when the
// hold goes; the process is then left to whoever ends it.
class SilentHold {
 public:
  SilentHold(pid_t process, const std::string& log) : process_(process), kind_(KindOf(process)) {
    const unsigned long long sleep_at = SleepAddress(process, kind_);
    if (sleep_at == 0) {
      failure_ = "no sleep() found in the C library of process " + std::to_string(process) + " (ELF class " +
                 std::to_string(kind_.elf_class) + " of its program)";
      return;
    }
    char call[128];
    snprintf(call, sizeof(call), "call ((unsigned int (*)(unsigned int))0x%llx)(600)", sleep_at);
    char exe[64];
    snprintf(exe, sizeof(exe), "/proc/%d/exe", static_cast<int>(process));
    const std::string pid = std::to_string(process);
    debugger_ = fork();
    if (debugger_ == 0) {
      const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
      }
      execlp("gdb", "gdb", "-nx", "-batch", "-iex", "set auto-solib-add off", "-iex", "set auto-load off", "-iex",
             "handle all nostop noprint nopass", "-p", pid.c_str(), "-ex", call, exe, static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~SilentHold() {
    if (testsupport::SignalProcess(debugger_, SIGKILL)) waitpid(debugger_, nullptr, 0);
  }
  SilentHold(const SilentHold&) = delete;
  SilentHold& operator=(const SilentHold&) = delete;

  // Waits until the process sleeps inside the debugger's call: traced, in
  // state S, waiting in a sleep (not in the wait for its sockets where the
  // debugger found it).
  bool Holding(double seconds) {
    const std::set<long> sleeps = kind_.sleep_calls();
    return debugger_ > 0 && WaitFor(
                                [&] {
                                  return TracerOf(process_) == debugger_ &&
                                         vantordtest::ProcessState(process_) == 'S' &&
                                         sleeps.count(WaitingIn(process_)) != 0;
                                },
                                seconds);
  }
  // Why no debugger was started; empty when one was.
  const std::string& failure() const { return failure_; }

 private:
  pid_t process_;
  ProcessKind kind_;
  pid_t debugger_ = -1;
  std::string failure_;
};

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
    // A held daemon that the server left behind is ended here, then its
    // debugger.
    for (const pid_t daemon : held_)
      if (!vantordtest::GroupMembers(daemon).empty()) kill(-daemon, SIGKILL);
    holds_.clear();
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
    ASSERT_GT(server_->Start(), 0) << server_->StartError() << server_->LogTail();
    children_ = server_->WaitChildren(children);
    ASSERT_EQ(children, children_.size()) << server_->LogTail();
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
    const std::string queued = "IcapObjectEngine::ProcessObject() url=http://origin.test/";
    for (const testsupport::FileFollower::Line& line : server_->LogLines(queued)) {
      const size_t at = line.text.find(queued + name + ", file=");
      if (at == std::string::npos) continue;
      const size_t pid_at = line.text.find("PROCESS pid = ");
      return pid_at < at ? static_cast<pid_t>(atoi(line.text.c_str() + pid_at + 14)) : 0;
    }
    return 0;
  }

  // Stops the daemon's process group (the local scan server has its own).
  Engine StopDaemon() {
    const Engine engine = FindEngine(*server_);
    EXPECT_GT(engine.daemon, 1) << server_->LogTail();
    if (engine.daemon > 1) {
      EXPECT_EQ(0, kill(-engine.daemon, SIGSTOP));
      stopped_.push_back(engine.daemon);
    }
    return engine;
  }

  // Holds the daemon alive and silent (SilentHold) and waits until it is
  // held; the engine service as it was.
  //
  // As the debugger attaches, the daemon is in a tracing stop (state t)
  // until its call of sleep() runs; a server's process whose call waits on
  // the daemon meanwhile rightly takes a daemon stopped for a second for a
  // stopped one and has it replaced (killed, its local scan server with
  // it), and the debugger then finds no process. Under an emulator on a
  // loaded machine the attach alone takes seconds. So the server's
  // processes that call the daemon (the manager and its children: the
  // manager's process group) are stopped while the debugger attaches and
  // let run again once the daemon sleeps: they meet the daemon only as the
  // test means it, alive and silent.
  Engine HoldDaemonSilent() {
    const double since = Now();
    const pid_t callers = server_->manager();
    const bool frozen = Freeze(callers);
    EXPECT_TRUE(frozen) << "the server's processes did not stop\n" << server_->LogTail();
    const Engine engine = FindEngine(*server_);
    EXPECT_GT(engine.daemon, 1) << server_->LogTail();
    if (engine.daemon > 1) {
      const std::string log = server_->dir().file("gdb.log");
      holds_.emplace_back(new SilentHold(engine.daemon, log));
      held_.push_back(engine.daemon);
      EXPECT_EQ("", holds_.back()->failure());
      EXPECT_TRUE(holds_.back()->Holding(kSignalSeconds))
          << (testsupport::FileExists(log) ? testsupport::ReadFile(log) : "no debugger log") << server_->LogTail();
    }
    Thaw(callers);
    hold_seconds_ = Now() - since;
    return engine;
  }

  // Stops every process of a process group and waits until each is
  // stopped; the group is let run again at the end of the test if Thaw
  // does not come first.
  bool Freeze(pid_t group) {
    if (group <= 1 || kill(-group, SIGSTOP) != 0) return false;
    stopped_.push_back(group);
    return WaitFor(
        [&] {
          for (const pid_t pid : vantordtest::GroupMembers(group)) {
            const char state = vantordtest::ProcessState(pid);
            if (state != 'T' && state != 'Z' && state != 0) return false;
          }
          return true;
        },
        kSignalSeconds);
  }
  void Thaw(pid_t group) {
    const auto at = std::find(stopped_.begin(), stopped_.end(), group);
    if (at == stopped_.end()) return;
    stopped_.erase(at);
    kill(-group, SIGCONT);
  }

  // Bodies side by side: the test file and a clean body per name. None
  // passes the test file; whether the test file was blocked and the clean
  // body passed for all of them.
  bool SendRound(const std::string& name, int pairs) {
    for (int i = 0; i < pairs; ++i) {
      Launch(name + "-" + std::to_string(i), testsupport::EicarTestString());
      Launch(name + "-" + std::to_string(i) + "-clean", kCleanBody);
    }
    bool right = true;
    for (const auto& exchange : Collect()) {
      SCOPED_TRACE(exchange->name);
      EXPECT_TRUE(Answered(*exchange)) << exchange->headers;
      EXPECT_LE(exchange->seconds, kAnswerSeconds);
      const bool clean = Has(exchange->name, "clean");
      if (!clean) {
        EXPECT_FALSE(Passed(*exchange)) << "the test file passed\n" << exchange->headers;
      }
      right = right && (clean ? Passed(*exchange) : Infected(*exchange));
    }
    return right;
  }

  // Waits until a log line appears once more than `before` times; the
  // seconds from `since`, or -1 when it did not appear within the bound.
  double SecondsUntil(const std::string& line, size_t before, double since) {
    if (!WaitFor([&] { return server_->LogCount(line) > before; }, kSignalSeconds)) return -1;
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
  std::vector<pid_t> held_;
  std::vector<std::unique_ptr<SilentHold> > holds_;
  double hold_seconds_ = 0;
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
  ASSERT_GT(engine.local, 1) << server_->LogTail();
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
  EXPECT_FALSE(met.empty()) << "no child met the stall\n" << server_->LogTail();
  EXPECT_EQ(kChildren, blocking.size()) << server_->LogTail();
  // Replaced, not let run again: the old group ended while still stopped.
  EXPECT_TRUE(WaitFor([&] { return vantordtest::GroupMembers(engine.daemon).empty(); }, 30));
  const Engine renewed = FindEngine(*server_);
  EXPECT_GT(renewed.daemon, 1);
  EXPECT_NE(engine.daemon, renewed.daemon);
  EXPECT_FALSE(server_->LogHas(kReloadStarted));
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
    const size_t done_before = server_->LogCount(kReloadDone), failed_before = server_->LogCount(kReloadFailed);
    Launch("usr1-eicar1", testsupport::EicarTestString());
    const double sent = Now();
    server_->Signal(SIGUSR1);
    Launch("usr1-eicar2", testsupport::EicarTestString());
    ASSERT_TRUE(WaitFor([&] { return server_->LogCount(kReloadStarted) > 0; }, kSignalSeconds));
    Launch("usr1-during1", testsupport::EicarTestString());
    Launch("usr1-during2", testsupport::EicarTestString());
    const double seconds = SecondsUntil(kReloadDone, done_before, sent);
    EXPECT_EQ(failed_before, server_->LogCount(kReloadFailed)) << server_->LogTail();
    EXPECT_GE(seconds, 0) << "the reload did not finish\n" << server_->LogTail();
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
    const size_t before = server_->LogCount(kStarted);
    const double sent = Now();
    server_->Signal(SIGHUP);
    const double seconds = SecondsUntil(kStarted, before, sent);
    EXPECT_GE(seconds, 0) << "the restart did not finish\n" << server_->LogTail();
    Row("yes (bodies before it)", "SIGHUP", done, seconds);
    EXPECT_FALSE(server_->WaitChildren(1).empty()) << server_->LogTail();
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
    const size_t before = server_->LogCount(kReloadStarted);
    server_->Signal(SIGUSR1);
    ASSERT_TRUE(WaitFor([&] { return server_->LogCount(kReloadStarted) > before; }, kSignalSeconds));
    // The manager now waits for the stopped daemon.
    const double sent = Now();
    server_->Signal(SIGTERM);
    const bool gone = server_->WaitGone(kSignalSeconds);
    const double seconds = Now() - sent;
    EXPECT_TRUE(gone) << server_->LogTail();
    Row("yes (bodies before it)", "SIGUSR1, then SIGTERM", done, seconds);
    // Nothing of the engine service is left.
    EXPECT_TRUE(WaitFor([&] { return vantordtest::GroupMembers(engine.daemon).empty(); }, 30));
    EXPECT_TRUE(WaitFor([&] { return vantordtest::ListeningSockets(server_->temp_folder()).empty(); }, 30));
    const Engine left = FindEngine(*server_);
    EXPECT_EQ(0, left.daemon);
    EXPECT_EQ(0, left.local);
  }
}

// A daemon that lives but takes nothing (held asleep by a debugger: state
// S, neither stopped nor ended) meets an operator's signal: a bases reload
// (SIGUSR1) and a restart (SIGHUP) replace it within seconds, as its call
// is not taken within the wait while it takes nothing else either, and
// clean bodies pass again afterwards; a stop (SIGTERM) ends the server and
// every process of the engine service within seconds, the daemon that
// never takes the stop signal killed. The test file is never passed.
TEST_F(EngineStall, ASilentDaemonHoldsNoSignalOfTheOperator) {
  const double kBound = 30;
  Start(2, 10);
  heading_ = "daemon held silent | signal | bodies in flight | answers | seconds to carry the signal out";
  ASSERT_TRUE(SendRound("warm", 1)) << server_->LogTail();

  {
    SCOPED_TRACE("SIGUSR1");
    const Engine held = HoldDaemonSilent();
    ASSERT_GT(held.daemon, 1);
    const size_t done_before = server_->LogCount(kReloadDone), failed_before = server_->LogCount(kReloadFailed);
    Launch("usr1-before", testsupport::EicarTestString());
    Launch("usr1-before-clean", kCleanBody);
    const double sent = Now();
    server_->Signal(SIGUSR1);
    const double seconds = SecondsUntil(kReloadDone, done_before, sent);
    EXPECT_GE(seconds, 0) << "the reload did not finish\n" << server_->LogTail();
    EXPECT_LE(seconds, kBound);
    EXPECT_EQ(failed_before, server_->LogCount(kReloadFailed)) << server_->LogTail();
    const auto done = Collect();
    for (const auto& exchange : done) {
      if (!Has(exchange->name, "clean")) {
        EXPECT_FALSE(Passed(*exchange)) << exchange->headers;
      }
    }
    Row("yes", "SIGUSR1", done, seconds);
    EXPECT_TRUE(WaitFor([&] { return vantordtest::GroupMembers(held.daemon).empty(); }, kBound));
    const Engine renewed = FindEngine(*server_);
    EXPECT_GT(renewed.daemon, 1);
    EXPECT_NE(held.daemon, renewed.daemon);
    EXPECT_TRUE(SendRound("usr1-after", 2)) << server_->LogTail();
  }

  {
    SCOPED_TRACE("SIGHUP");
    const Engine held = HoldDaemonSilent();
    ASSERT_GT(held.daemon, 1);
    const size_t before = server_->LogCount(kStarted);
    const double sent = Now();
    server_->Signal(SIGHUP);
    const double seconds = SecondsUntil(kStarted, before, sent);
    EXPECT_GE(seconds, 0) << "the restart did not finish\n" << server_->LogTail();
    EXPECT_LE(seconds, kBound);
    Row("yes", "SIGHUP", {}, seconds);
    EXPECT_EQ(2u, server_->WaitChildren(2).size()) << server_->LogTail();
    EXPECT_TRUE(WaitFor([&] { return vantordtest::GroupMembers(held.daemon).empty(); }, kBound));
    EXPECT_TRUE(SendRound("hup-after", 2)) << server_->LogTail();
  }

  {
    SCOPED_TRACE("SIGTERM");
    const Engine held = HoldDaemonSilent();
    ASSERT_GT(held.daemon, 1);
    const double sent = Now();
    kill(server_->manager(), SIGTERM);
    const bool gone = server_->WaitGone(kBound);
    EXPECT_TRUE(gone) << server_->LogTail();
    // Nothing of the engine service is left within the same bound.
    const bool cleared = WaitFor(
        [&] {
          return vantordtest::GroupMembers(held.daemon).empty() && vantordtest::GroupMembers(held.local).empty() &&
                 vantordtest::ListeningSockets(server_->temp_folder()).empty();
        },
        kBound - (Now() - sent));
    const double seconds = Now() - sent;
    EXPECT_TRUE(cleared) << "daemon " << vantordtest::GroupMembers(held.daemon).size() << ", local scan server "
                         << vantordtest::GroupMembers(held.local).size() << "\n"
                         << server_->LogTail();
    Row("yes", "SIGTERM", {}, gone && cleared ? seconds : -1);
  }
}

// A daemon that lives but takes nothing (held asleep by a debugger) while
// every child needs it (their local scan server killed), without any
// signal: once it has taken no call and answered none for longer than any
// call may take (two minutes and the wait), the manager replaces it, and
// clean bodies pass again within three minutes of the hold. Until then
// they get the error action; the test file is never passed. Necessarily
// long: the silence must outlast the longest call.
TEST_F(EngineStall, ASilentDaemonIsReplacedWithoutASignal) {
  const double kRecoveredBy = 180;
  Start(2, 10);
  heading_ = "daemon held silent | children | seconds to hold it | first right round after the hold (s) | rounds | "
             "wrong rounds";
  ASSERT_TRUE(SendRound("warm", 1)) << server_->LogTail();
  const Engine held = HoldDaemonSilent();
  ASSERT_GT(held.daemon, 1);
  ASSERT_GT(held.local, 1);
  ASSERT_EQ(0, kill(-held.local, SIGKILL));
  const double held_at = Now();

  std::vector<vantordtest::Round> rounds;
  int n = 0;
  while (Now() - held_at < kRecoveredBy + 20 && (rounds.empty() || !rounds.back().right)) {
    const double sent = Now() - held_at;
    rounds.push_back(vantordtest::Round{sent, SendRound("silent-" + std::to_string(++n), 1)});
    std::this_thread::sleep_for(std::chrono::seconds(3));
  }
  // Two more rounds: right from the first right one on.
  for (int i = 0; i < 2; ++i)
    rounds.push_back(vantordtest::Round{Now() - held_at, SendRound("silent-" + std::to_string(++n), 2)});
  const vantordtest::Recovery recovery = vantordtest::RecoveryOf(rounds);
  EXPECT_GE(recovery.first_right, 0) << server_->LogTail();
  EXPECT_LE(recovery.first_right, kRecoveredBy) << server_->LogTail();
  EXPECT_GT(recovery.wrong, 0) << "the held daemon was never needed";
  EXPECT_TRUE(server_->LogHas("Engine service does not answer"));
  EXPECT_FALSE(server_->LogHas(kReloadStarted)) << "no operator's reload";
  EXPECT_TRUE(WaitFor([&] { return vantordtest::GroupMembers(held.daemon).empty(); }, 30));
  const Engine renewed = FindEngine(*server_);
  EXPECT_GT(renewed.daemon, 1);
  EXPECT_NE(held.daemon, renewed.daemon);
  char row[256];
  snprintf(row, sizeof(row), "| yes, local scan server killed | 2 | %.1f | %.1f | %d | %d |", hold_seconds_,
           recovery.first_right, static_cast<int>(rounds.size()), recovery.wrong);
  table_.push_back(row);
}

}  // namespace
