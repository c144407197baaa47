#include "icapserver/server/Manager.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "icapserver/engineservice/MoxEngine_Manager.h"
#include "icapserver/icap/UniqueName.h"
#include "icapserver/ipc/ShmLocker.h"
#include "icapserver/log/MoxLog.h"
#include "icapserver/net/ListenSocket.h"
#include "icapserver/server/Globals.h"
#include "icapserver/server/IcapConfig.h"
#include "tests/support/TestSupport.h"

namespace IcapServer {
namespace {

// A child that marks itself idle, as the server's child does, and waits to
// be signalled; SIGTERM does not end it, so that the escalation to SIGKILL
// shows.
void IdleChild(const Scb_Child_proxy<true>& board, ManagerCounters*, std::vector<boost::shared_ptr<Net::ListenSocket> >&,
               Actions*) {
  signal(SIGTERM, SIG_IGN);
  Scb_Child_proxy<true> slot(board);
  slot.SetFlag(IDLE_FLAG, true);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (;;) pause();
}

// An idle child that a graceful stop (SIGHUP) does not end either: it
// stands for one that still owes answers; the test ends it.
void OwingChild(const Scb_Child_proxy<true>& board, ManagerCounters* counters,
                std::vector<boost::shared_ptr<Net::ListenSocket> >& listens, Actions* actions) {
  signal(SIGHUP, SIG_IGN);
  IdleChild(board, counters, listens, actions);
}

bool WaitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 1500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Whether the child `pid` has ended, left unreaped for the manager to
// reap; `info` gets how it ended.
bool Ended(int pid, siginfo_t* info) {
  *info = siginfo_t{};
  return waitid(P_PID, pid, info, WEXITED | WNOHANG | WNOWAIT) == 0 && info->si_pid == pid;
}
bool Ended(int pid) {
  siginfo_t info;
  return Ended(pid, &info);
}

// The signals whose default actions the tests rely on, in the test process
// and in the children that its managers fork: the stops (SIGHUP, SIGTERM,
// SIGQUIT), a reload's pause and resume (SIGINT, SIGCONT, and SIGUSR1 and
// SIGUSR2 of the manager) and the children's reports (SIGCHLD). A shell
// may hand them on ignored or blocked (nohup ignores SIGHUP; a background
// job of a script ignores SIGINT and SIGQUIT), where CTest starts each
// test with the defaults. While the object lives they have their default
// actions and are not blocked; then they are as before.
class DefaultSignals {
 public:
  DefaultSignals() {
    sigemptyset(&set_);
    for (size_t i = 0; i < kCount; ++i) {
      struct sigaction plain;
      memset(&plain, 0, sizeof plain);
      plain.sa_handler = SIG_DFL;
      sigemptyset(&plain.sa_mask);
      sigaction(kSignals[i], &plain, &saved_[i]);
      sigaddset(&set_, kSignals[i]);
    }
    sigprocmask(SIG_UNBLOCK, &set_, &mask_);
  }
  ~DefaultSignals() {
    for (size_t i = 0; i < kCount; ++i) sigaction(kSignals[i], &saved_[i], nullptr);
    sigprocmask(SIG_SETMASK, &mask_, nullptr);
  }
  DefaultSignals(const DefaultSignals&) = delete;
  DefaultSignals& operator=(const DefaultSignals&) = delete;

 private:
  static constexpr int kSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGCONT, SIGUSR1, SIGUSR2};
  static constexpr size_t kCount = sizeof kSignals / sizeof kSignals[0];
  struct sigaction saved_[kCount];
  sigset_t set_;
  sigset_t mask_;
};

// Whether the kernel holds a report for this process, the parent, that the
// child `pid` stopped (`code` CLD_STOPPED) or went on (CLD_CONTINUED): the
// report that the manager learns it from, left for it to collect. /proc
// may show a stop sooner: under qemu-i386 the child has threads beside its
// main one, and the stop is reported once they have all stopped.
bool Reported(int pid, int code) {
  siginfo_t info{};
  return waitid(P_PID, pid, &info, WSTOPPED | WCONTINUED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid &&
         info.si_code == code;
}

// A Manager over a configuration of its own, with a report log in a
// scratch folder; its children run IdleChild (or `runner`) and are killed
// at the end.
class ManagerTest : public ::testing::Test {
 protected:
  void Make(unsigned maxchildren, unsigned idlechildren, Manager::ChildRunner runner = &IdleChild) {
    Log.reset(new MoxLog("managertest", dir_.file("report.log"), LOG_DAEMON));
    Log->SetReportLevel(13);
    Config.reset(new IcapConfig_I(MoxConfig::CONFIG_INI, "unused.conf", true));
    Config->icapserver_process.maxchildren = maxchildren;
    Config->icapserver_process.idlechildren = idlechildren;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(testsupport::FreeLoopbackPort()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Config->icapserver_network.listenaddress = {address};
    Manager::SetDefaultChildRunner(runner);
    manager_.reset(new Manager());
    Manager::SetDefaultChildRunner(nullptr);
  }

  ~ManagerTest() override {
    if (manager_) {
      for (const Manager::proc_descr& child : manager_->children()) {
        kill(child.pid, SIGKILL);
        waitpid(child.pid, nullptr, 0);
      }
    }
    manager_.reset();
    Config.reset();
    Log.reset();
  }

  // One turn; then waits until every child holds its slots and is idle.
  void Turn() {
    manager_->turn();
    ASSERT_TRUE(WaitFor([&] { return manager_->get_idle_children() + busy_ == manager_->children().size(); }));
  }

  std::vector<int> Pids() const {
    std::vector<int> pids;
    for (const Manager::proc_descr& child : manager_->children()) pids.push_back(child.pid);
    return pids;
  }

  // The children in the order of their flag-board slots (they take their
  // slots themselves after the fork, in whatever order they run).
  std::vector<int> SlotOrder() const {
    Scb_Child_proxy<false> view(manager_->counter_board(), manager_->flag_board());
    std::vector<Scb_Child_proxy<false>::flag_view::Scb_Value> flags;
    view.flags()->get_values(IDLE_FLAG, flags);
    std::vector<int> pids;
    for (const auto& entry : flags) pids.push_back(entry.pid.get());
    return pids;
  }

  void SetCounter(int pid, child_values key, long long value) {
    Ipc::ScopedShmLock<ChildCounterBoard::memory_type> guard(manager_->counter_board()->memory());
    ChildCounters* record = nullptr;
    manager_->counter_board()->get(Ipc::Pid(pid), &record);
    record->set(key, value);
  }
  void SetFlag(int pid, child_flags flag, bool on) {
    Ipc::ScopedShmLock<ChildFlagBoard::memory_type> guard(manager_->flag_board()->memory());
    ChildFlags* word = nullptr;
    manager_->flag_board()->get(Ipc::Pid(pid), &word);
    word->set_(flag, on);
    if (flag == IDLE_FLAG) busy_ += on ? -1 : 1;
  }
  // The child has accepted, as the server's child marks it once its loop
  // has done so; its sign of life was written before.
  void Serve(int pid) {
    SetCounter(pid, LAST_UPDATE_TIME, static_cast<long long>(Manager::Clock()));
    SetFlag(pid, ACCEPTS_FLAG, true);
  }
  std::string LogText() const { return testsupport::ReadFile(dir_.file("report.log")); }
  // The manager's entry of the child `pid`.
  const Manager::proc_descr& Entry(int pid) const {
    const auto& children = manager_->children();
    return *std::find_if(children.begin(), children.end(), [pid](const Manager::proc_descr& d) { return d.pid == pid; });
  }
  // As if the child `pid` had been forked `seconds` ago.
  void ForkedAgo(int pid, int seconds) {
    const_cast<Manager::proc_descr&>(Entry(pid)).forked = static_cast<int32_t>(Manager::Clock() - seconds);
  }

  DefaultSignals signals_;  // first made, last gone: the children inherit it
  testsupport::TempDir dir_;
  boost::shared_ptr<Manager> manager_;
  unsigned busy_ = 0;
};

TEST_F(ManagerTest, PoolGrowsWhileIdleChildrenAreMissingUpToTheMaximum) {
  Make(3, 1);
  Turn();
  ASSERT_EQ(1u, manager_->children().size());
  Turn();  // the one child is idle: nothing to start
  ASSERT_EQ(1u, manager_->children().size());
  for (unsigned total = 2; total <= 3; ++total) {
    SetFlag(Pids().back(), IDLE_FLAG, false);
    Turn();
    EXPECT_EQ(total, manager_->children().size());
  }
  SetFlag(Pids().back(), IDLE_FLAG, false);
  Turn();
  Turn();
  EXPECT_EQ(3u, manager_->children().size());
  const std::string log = LogText();
  const std::string full = "The maximal number of child processes reached";
  EXPECT_NE(std::string::npos, log.find(full));
  EXPECT_EQ(log.find(full), log.rfind(full)) << "logged once per run";
}

TEST_F(ManagerTest, NoIdleChildrenWantedStillKeepsOneChildThatAccepts) {
  Make(2, 0);
  Turn();
  ASSERT_EQ(1u, manager_->children().size());
  const int first = Pids()[0];
  Turn();  // the one idle child is kept, not retired as a surplus
  ASSERT_EQ(std::vector<int>{first}, Pids());
  int status = 0;
  EXPECT_EQ(0, waitpid(first, &status, WNOHANG));
  SetFlag(first, IDLE_FLAG, false);
  Turn();  // busy: another one is ready
  EXPECT_EQ(2u, manager_->children().size());
}

TEST_F(ManagerTest, StartsTheSmallerOfMissingIdleAndFreePlaces) {
  Make(3, 2);
  Turn();  // two idle ones wanted, three places: two started
  ASSERT_EQ(2u, manager_->children().size());
  SetFlag(Pids()[0], IDLE_FLAG, false);
  Turn();  // one idle, one place left: one started
  EXPECT_EQ(3u, manager_->children().size());
}

TEST_F(ManagerTest, RetiresTheIdleChildWithMostConnectionsAndNoOpenOne) {
  Make(4, 4);
  Turn();
  ASSERT_EQ(4u, manager_->children().size());
  Config->icapserver_process.idlechildren = 1;

  // In flag-board slot order: the child with most connections has one
  // open; of the two with 9 the one in the lower slot goes.
  const std::vector<int> pids = SlotOrder();
  const long long totals[] = {5, 9, 9, 20};
  for (size_t i = 0; i < pids.size(); ++i) SetCounter(pids[i], CONNECTIONS_TOTAL, totals[i]);
  SetCounter(pids[3], CONNECTIONS_ACTIVE, 1);
  int chosen = 0;
  ASSERT_TRUE(manager_->get_kill_idle_proc(chosen));
  EXPECT_EQ(pids[1], chosen);

  // The turn sends it SIGHUP, one child per turn.
  manager_->turn();
  int status = 0;
  ASSERT_TRUE(WaitFor([&] { return waitpid(pids[1], &status, WNOHANG) == pids[1]; }));
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP);
  for (int other : {pids[0], pids[2], pids[3]}) EXPECT_EQ(0, waitpid(other, &status, WNOHANG));

  // Idle children that all have open connections are never retired.
  for (int pid : {pids[0], pids[1], pids[2]}) SetCounter(pid, CONNECTIONS_ACTIVE, 2);
  EXPECT_FALSE(manager_->get_kill_idle_proc(chosen));
}

// Surplus idle children: one that does not accept (it has not begun to
// serve yet, or hangs before it does) goes before one that accepts,
// whatever their connections; the last child of the pool that accepts
// never goes. The child chosen is sent SIGHUP once: one that does not take
// it (it hangs, or is on its way out) is no longer of the pool, neither
// idle nor chosen again.
TEST_F(ManagerTest, SurplusIdleChildrenThatDoNotAcceptGoFirstAndTheLastThatAcceptsStays) {
  Make(3, 3, &OwingChild);
  Turn();
  ASSERT_EQ(3u, manager_->children().size());
  Config->icapserver_process.idlechildren = 1;
  const std::vector<int> pids = SlotOrder();
  const long long totals[] = {50, 2, 7};
  for (size_t i = 0; i < pids.size(); ++i) SetCounter(pids[i], CONNECTIONS_TOTAL, totals[i]);
  Serve(pids[0]);
  int chosen = 0;
  ASSERT_TRUE(manager_->get_kill_idle_proc(chosen));
  EXPECT_EQ(pids[2], chosen) << "of those that do not accept, the one with most connections";

  manager_->turn();
  EXPECT_TRUE(Entry(pids[2]).hupsent);
  EXPECT_EQ(2u, manager_->get_idle_children()) << "the child sent SIGHUP is not of the pool";
  ASSERT_TRUE(manager_->get_kill_idle_proc(chosen));
  EXPECT_EQ(pids[1], chosen) << "not the one sent SIGHUP before, not the one that accepts";

  // Two accept: the one with most connections may go, while the other
  // accepts; not once the other has left the pool.
  Serve(pids[1]);
  ASSERT_TRUE(manager_->get_kill_idle_proc(chosen));
  EXPECT_EQ(pids[0], chosen);
  SetFlag(pids[1], STOPPING_FLAG, true);
  EXPECT_FALSE(manager_->get_kill_idle_proc(chosen)) << "the last child of the pool that accepts: " << chosen;
  SetFlag(pids[1], STOPPING_FLAG, false);
  SetFlag(pids[1], LIMIT_FLAG, true);
  EXPECT_FALSE(manager_->get_kill_idle_proc(chosen)) << "the last child of the pool that accepts: " << chosen;
  for (int turn = 0; turn < 3; ++turn) manager_->turn();
  EXPECT_FALSE(Entry(pids[0]).hupsent);
  EXPECT_EQ(3u, manager_->children().size());
}

// A child stopped by a signal after it began to serve accepts nothing: it
// does not count as one that accepts, so the surplus stop takes it before
// the child that still accepts (which has served more). Stopped, it can
// take that SIGHUP: it is ended with SIGKILL at once; and a child that is
// stopped after its SIGTERM of the hung-child check is ended at the next
// turn.
TEST_F(ManagerTest, AStoppedChildDoesNotAcceptAndEndsAtASignalItCannotTake) {
  Make(2, 2, &OwingChild);
  Turn();
  ASSERT_EQ(2u, manager_->children().size());
  Config->icapserver_process.idlechildren = 1;
  const std::vector<int> pids = SlotOrder();
  SetCounter(pids[0], CONNECTIONS_TOTAL, 50);
  SetCounter(pids[1], CONNECTIONS_TOTAL, 2);
  Serve(pids[0]);
  Serve(pids[1]);
  EXPECT_EQ(pids.size(), manager_->accepting().size());
  kill(pids[0], SIGSTOP);
  ASSERT_TRUE(WaitFor([&] { return Reported(pids[0], CLD_STOPPED); }));
  EXPECT_EQ(std::vector<int>{pids[1]}, manager_->accepting());
  int chosen = 0;
  ASSERT_TRUE(manager_->get_kill_idle_proc(chosen));
  EXPECT_EQ(pids[0], chosen) << "the stopped child goes, not the last one that accepts";
  manager_->turn();
  siginfo_t info{};
  ASSERT_TRUE(WaitFor([&] { return Ended(pids[0], &info); }));
  EXPECT_TRUE(info.si_code == CLD_KILLED && info.si_status == SIGKILL);
  EXPECT_NE(std::string::npos,
            LogText().find("Child mgr (" + std::to_string(pids[0]) + ") is stopped and cannot take its signal"));

  // The hung-child check's SIGTERM, which this child ignores while it
  // runs: stopped after it, the child is ended at the next turn.
  Manager::proc_descr& entry = const_cast<Manager::proc_descr&>(Entry(pids[1]));
  entry = manager_->terminate_child(entry, 20);
  EXPECT_TRUE(entry.termsent);
  manager_->turn();
  EXPECT_FALSE(Ended(pids[1]));
  kill(pids[1], SIGSTOP);
  ASSERT_TRUE(WaitFor([&] { return Reported(pids[1], CLD_STOPPED); }));
  manager_->turn();
  ASSERT_TRUE(WaitFor([&] { return Ended(pids[1], &info); }));
  EXPECT_TRUE(info.si_code == CLD_KILLED && info.si_status == SIGKILL);
}

// Two children sent SIGHUP (as a restart's retirement sends it) are
// stopped: the one that owes answers (an open connection on its slot) is
// not ended for the stop, since it takes SIGHUP once continued, and counts
// as one that accepts only while it runs; the one that owes nothing is
// ended at once. Stopped again and sent SIGTERM (the hung-child check's),
// the first is ended at once.
TEST_F(ManagerTest, AStoppedChildSentSighupIsSparedWhileItOwesAnswersUntilItsSigterm) {
  Make(2, 2, &OwingChild);
  Turn();
  const std::vector<int> pids = Pids();
  ASSERT_EQ(2u, pids.size());
  const int owing = pids[0], idle = pids[1];
  for (int pid : pids) Serve(pid);
  SetCounter(owing, CONNECTIONS_ACTIVE, 1);
  for (int pid : pids) {
    const_cast<Manager::proc_descr&>(Entry(pid)).hupsent = true;
    kill(pid, SIGSTOP);
  }
  for (int pid : pids) ASSERT_TRUE(WaitFor([&] { return Reported(pid, CLD_STOPPED); }));
  EXPECT_TRUE(manager_->accepting().empty());
  // The turn collects the stops (and starts replacements).
  manager_->turn();
  siginfo_t info{};
  ASSERT_TRUE(WaitFor([&] { return Ended(idle, &info); }));
  EXPECT_TRUE(info.si_code == CLD_KILLED && info.si_status == SIGKILL);
  manager_->turn();
  manager_->end_stopped();
  EXPECT_FALSE(Ended(owing)) << LogText();
  EXPECT_TRUE(Ipc::ProcessStopped(owing));
  const auto accepts = [&](int pid) {
    const std::vector<int> accepting = manager_->accepting();
    return std::find(accepting.begin(), accepting.end(), pid) != accepting.end();
  };
  EXPECT_FALSE(accepts(owing)) << "a stopped child whose stop was collected does not accept";
  kill(owing, SIGCONT);
  ASSERT_TRUE(WaitFor([&] { return Reported(owing, CLD_CONTINUED); }));
  manager_->turn();
  EXPECT_TRUE(accepts(owing)) << "continued, it runs";
  kill(owing, SIGSTOP);
  ASSERT_TRUE(WaitFor([&] { return Reported(owing, CLD_STOPPED); }));
  manager_->turn();
  EXPECT_FALSE(Ended(owing));
  Manager::proc_descr& entry = const_cast<Manager::proc_descr&>(Entry(owing));
  entry = manager_->terminate_child(entry, 20);
  ASSERT_TRUE(WaitFor([&] { return Ended(owing, &info); }));
  EXPECT_TRUE(info.si_code == CLD_KILLED && info.si_status == SIGKILL);
}

// The stop phase (here Finish: SIGHUP to every child, then the wait for
// them) does not wait for a stopped child, which could take its SIGHUP
// only once continued: it is ended at once, and the phase returns as soon
// as the other child has ended by its SIGHUP, not after the minute that
// ends the stragglers.
TEST_F(ManagerTest, TheStopPhaseEndsAStoppedChildAtOnce) {
  Make(2, 2);
  Turn();
  const std::vector<int> pids = Pids();
  ASSERT_EQ(2u, pids.size());
  kill(pids[0], SIGSTOP);
  ASSERT_TRUE(WaitFor([&] { return Reported(pids[0], CLD_STOPPED); }));
  const time_t begun = time(nullptr);
  manager_->Finish();
  EXPECT_LT(time(nullptr) - begun, Manager::kStopSeconds) << LogText();
  EXPECT_TRUE(manager_->children().empty());
  EXPECT_NE(std::string::npos,
            LogText().find("Child mgr (" + std::to_string(pids[0]) + ") is stopped and cannot take its signal"));
}

TEST_F(ManagerTest, HungChildrenGetTermThenKillAfterTheirGrace) {
  Make(2, 2);
  Turn();
  const std::vector<int> pids = Pids();
  ASSERT_EQ(2u, pids.size());
  // Grace: 10 seconds per child, 20 here. A last update of 0 counts from
  // the fork, which is recent here.
  const long long now = static_cast<long long>(Manager::Clock());
  SetCounter(pids[0], LAST_UPDATE_TIME, now - 19);
  SetCounter(pids[1], LAST_UPDATE_TIME, 0);
  manager_->kill_hung();
  for (const Manager::proc_descr& child : manager_->children()) EXPECT_FALSE(child.termsent);
  SetCounter(pids[1], LAST_UPDATE_TIME, now - 30);
  manager_->kill_hung();
  EXPECT_FALSE(manager_->children().front().termsent);
  EXPECT_TRUE(manager_->children().back().termsent);
  EXPECT_NE(std::string::npos,
            LogText().find("Child mgr (" + std::to_string(pids[1]) + ") is probably hang, TERM signal will be send"));

  // The escalation by itself: a SIGTERM younger than the grace waits, an
  // older one is followed by SIGKILL.
  Manager::proc_descr entry = {pids[0], static_cast<int32_t>(now - 5), true};
  entry = manager_->terminate_child(entry, 20);
  int status = 0;
  EXPECT_EQ(0, waitpid(pids[0], &status, WNOHANG));
  entry.time = static_cast<int32_t>(now - 25);
  entry = manager_->terminate_child(entry, 20);
  ASSERT_TRUE(WaitFor([&] { return waitpid(pids[0], &status, WNOHANG) == pids[0]; }));
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_TRUE(entry.termsent);
}

TEST_F(ManagerTest, ReapingClearsTheSlotsOfEveryDeadChild) {
  Make(3, 3);
  Turn();
  const std::vector<int> pids = Pids();
  ASSERT_EQ(3u, pids.size());
  SetCounter(pids[0], CONNECTIONS_TOTAL, 7);
  // Two children die before the loop looks: one SIGCHLD reaps both.
  kill(pids[0], SIGKILL);
  kill(pids[2], SIGKILL);
  ASSERT_TRUE(WaitFor([&] { return Ended(pids[2]) && Ended(pids[0]); }));
  EXPECT_FALSE(manager_->handle_signal());
  manager_->ChildSignal(SIGCHLD);
  EXPECT_TRUE(manager_->handle_signal());
  EXPECT_EQ(std::vector<int>{pids[1]}, Pids());
  EXPECT_EQ(1u, manager_->get_idle_children());
  const std::string log = LogText();
  for (int pid : {pids[0], pids[2]})
    EXPECT_NE(std::string::npos,
              log.find("Child process " + std::to_string(pid) + " has been terminated with signal 9"));
  // The freed slots take new children.
  Turn();
  EXPECT_EQ(3u, manager_->children().size());
}

// A child killed before it took its slots, or between its counter slot
// and its flag slot (the test frees them as if it had not taken them), is
// reaped without an error line: there was nothing, or only the counter
// slot, to clear.
TEST_F(ManagerTest, AChildKilledBeforeItTookItsSlotsIsReapedWithoutAnError) {
  for (const bool counter_slot : {false, true}) {
    SCOPED_TRACE(counter_slot ? "killed between its slots" : "killed before its slots");
    Make(1, 1);
    Turn();
    const int pid = Pids()[0];
    if (!counter_slot) {
      Ipc::ScopedShmLock<ChildCounterBoard::memory_type> guard(manager_->counter_board()->memory());
      manager_->counter_board()->clear(Ipc::Pid(pid));
    }
    {
      Ipc::ScopedShmLock<ChildFlagBoard::memory_type> guard(manager_->flag_board()->memory());
      manager_->flag_board()->clear(Ipc::Pid(pid));
    }
    kill(pid, SIGKILL);
    ASSERT_TRUE(WaitFor([&] { return Ended(pid); }));
    manager_->ChildSignal(SIGCHLD);
    EXPECT_TRUE(manager_->handle_signal());
    EXPECT_TRUE(manager_->children().empty());
    const std::string log = LogText();
    EXPECT_EQ(std::string::npos, log.find("Failed to destroy child's scoreboard")) << log;
    EXPECT_NE(std::string::npos,
              log.find("Child mgr (" + std::to_string(pid) + ") ended before it took its score board slots"));
    manager_.reset();
  }
}

// A killed child's body files go whatever the length of their counter; a
// link, a folder and another pid's file stay, and so does a live child's
// file whose name reads as the dead child's too.
TEST_F(ManagerTest, KilledChildBodyFilesGoWhateverTheirCounter) {
  Make(1, 1);
  Turn();
  ASSERT_EQ(1u, Pids().size());
  const int live = Pids()[0];
  const int dead = live + 1;
  // Counter and pid digits run together: a name of the live child with
  // counter 1233 also reads as counter 123 of the pid "3" + its pid text,
  // and both pids have the same symbol (3 * 10^k is a multiple of 60).
  char live_text[16];
  snprintf(live_text, sizeof live_text, "%.5d", live);
  int ghost = 3;
  for (size_t i = 0; i < strlen(live_text); ++i) ghost *= 10;
  ghost += live;

  const std::string folder = dir_.file("tmp");
  ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
  const char* old_tmp = getenv("TMP");
  const std::string saved = old_tmp ? old_tmp : "";
  setenv("TMP", folder.c_str(), 1);

  // The names one process makes within one second of the clock.
  auto names = [](int pid, time_t second, int count) {
    ICAP_Parser::make_unic_name(second - 1, pid, true);
    std::vector<std::string> all;
    for (int n = 0; n < count; ++n) all.push_back(ICAP_Parser::make_unic_name(second, pid, true));
    return all;
  };
  const time_t now = time(nullptr);
  const std::vector<std::string> dead_names = names(dead, now, 1002);
  std::vector<std::string> gone;
  for (int n : {0, 999, 1000, 1001}) {
    gone.push_back(dead_names[n] + "sb");
    gone.push_back(dead_names[n] + "mb");
  }
  const std::string target = dir_.file("target");
  testsupport::WriteFile(target, "keep");
  const std::string link = dead_names[5] + "sb";
  ASSERT_EQ(0, symlink(target.c_str(), (folder + "/" + link).c_str()));
  const std::string sub = dead_names[6] + "sb";
  ASSERT_EQ(0, mkdir((folder + "/" + sub).c_str(), 0700));
  const std::string other = names(dead + 60, now, 1)[0] + "sb";
  const std::string shared = names(live, now, 1234)[1233] + "sb";
  ASSERT_TRUE(ICAP_Parser::is_body_file_of(shared, ghost)) << shared;
  const std::string ghost_own = names(ghost, now, 1)[0] + "sb";
  gone.push_back(ghost_own);
  const std::vector<std::string> stay = {link, sub, other, shared};
  for (const std::string& name : gone) testsupport::WriteFile(folder + "/" + name, "body");
  for (const std::string& name : {other, shared}) testsupport::WriteFile(folder + "/" + name, "body");

  manager_->workaround(dead);
  manager_->workaround(ghost);
  if (old_tmp)
    setenv("TMP", saved.c_str(), 1);
  else
    unsetenv("TMP");

  struct stat info;
  for (const std::string& name : gone) EXPECT_NE(0, lstat((folder + "/" + name).c_str(), &info)) << name;
  for (const std::string& name : stay) EXPECT_EQ(0, lstat((folder + "/" + name).c_str(), &info)) << name;
  EXPECT_EQ("keep", testsupport::ReadFile(target));
}

// A base reload sends SIGINT and SIGCONT to the process group, so the
// manager runs in a process of its own group here; it reports the first
// check that failed as its exit status.
TEST_F(ManagerTest, BaseReloadWaitsForBusyEngines) {
  const pid_t runner = fork();
  ASSERT_GE(runner, 0);
  if (runner == 0) {
    setpgid(0, 0);
    signal(SIGINT, SIG_IGN);  // the daemon ignores both, and so do its test children
    signal(SIGCONT, SIG_IGN);
    int failed = 0;
    Make(2, 2);
    Turn();
    const std::vector<int> pids = Pids();
    AvEngine_.reset(new MoxEngine_Manager(MOX_POLICY_LOCAL, 0, dir_.path().c_str()));
    SetFlag(pids[1], ENGINE_BUSY_FLAG, true);
    manager_->ChildSignal(Manager::BASES_RELOAD_SIG);
    if (!manager_->handle_signal() || !manager_->reload_pending()) failed = 1;
    // A second request while one is pending changes nothing.
    manager_->ChildSignal(Manager::BASES_RELOAD_SIG);
    manager_->handle_signal();
    manager_->check_bases_reload();
    if (!failed && !manager_->reload_pending()) failed = 2;
    SetFlag(pids[1], ENGINE_BUSY_FLAG, false);
    manager_->check_bases_reload();
    if (!failed && manager_->reload_pending()) failed = 3;
    for (int pid : pids) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    AvEngine_.reset();
    // _exit runs no destructor: the manager goes here, and with it the
    // notifier it started and its score boards' semaphores.
    manager_.reset();
    Config.reset();
    Log.reset();
    _exit(failed);
  }
  int status = 0;
  ASSERT_EQ(runner, waitpid(runner, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status)) << "failed check";
  const std::string log = LogText();
  const std::string started = "Reloading of antivirus databases has been started, please wait";
  const std::string busy = "There are busy engines available";
  const std::string ended = "Error loading antivirus bases : ";
  ASSERT_NE(std::string::npos, log.find(started));
  EXPECT_EQ(log.find(started), log.rfind(started)) << "one reload for two requests";
  EXPECT_LT(log.find(started), log.find(busy));
  EXPECT_LT(log.find(busy), log.find(ended));
}

// A child that stops gracefully marks itself STOPPING_FLAG: it is neither
// an idle child nor one of the `maxchildren` that accept, so the next turn
// starts its replacement at once; it is never chosen for retirement. The
// boards hold twice `maxchildren` children, and no child is started while
// they are full: a replacement that reaches its request limit then goes on
// accepting (it gets no SIGHUP however many turns pass), and the wait for
// room is logged once. The stopping child ends: the next replacement
// starts in its slot, and the child at its limit is stopped once that one
// serves (has accepted: its first sign of life is not enough); the end of
// the wait is logged once.
TEST_F(ManagerTest, StoppingChildrenAreReplacedWhileTheBoardsHaveRoom) {
  Make(1, 1);
  Turn();
  ASSERT_EQ(1u, manager_->children().size());
  const int first = Pids()[0];
  EXPECT_EQ(1u, manager_->get_idle_children());
  SetFlag(first, STOPPING_FLAG, true);
  EXPECT_EQ(0u, manager_->get_idle_children()) << "a stopping child is not idle";
  EXPECT_EQ(std::vector<int>{first}, manager_->stopping_children());
  int chosen = 0;
  EXPECT_FALSE(manager_->get_kill_idle_proc(chosen)) << "a stopping child is not retired again";
  manager_->turn();
  ASSERT_EQ(2u, manager_->children().size()) << "replaced while it stops";
  const int second = Pids()[1];
  ASSERT_TRUE(WaitFor([&] { return manager_->get_idle_children() == 1; }));
  Serve(second);
  // The replacement reaches its limit: the boards (two slots here) are full.
  SetFlag(second, LIMIT_FLAG, true);
  EXPECT_EQ(0u, manager_->get_idle_children()) << "a child at its limit is not of the pool";
  EXPECT_FALSE(manager_->get_kill_idle_proc(chosen));
  for (int turn = 0; turn < 3; ++turn) manager_->turn();
  EXPECT_EQ(2u, manager_->children().size());
  EXPECT_EQ(std::vector<int>{second}, manager_->accepting()) << "the port has a child that accepts";
  EXPECT_EQ(std::vector<int>{second}, manager_->limit_children()) << "not told to stop";
  const std::string waits = "A child process at its request limit waits for room for its replacement";
  const std::string ended = "The wait for room for a new child process ended";
  std::string log = LogText();
  EXPECT_NE(std::string::npos, log.find(waits)) << log;
  EXPECT_EQ(log.find(waits), log.rfind(waits)) << "logged once";
  EXPECT_EQ(std::string::npos, log.find(ended)) << log;

  // The first one ends: its slot takes the next replacement.
  kill(first, SIGKILL);
  ASSERT_TRUE(WaitFor([&] { return Ended(first); }));
  manager_->ChildSignal(SIGCHLD);
  manager_->handle_signal();
  manager_->turn();
  ASSERT_EQ(2u, manager_->children().size());
  const int third = Pids()[1];
  EXPECT_TRUE(manager_->stopping_children().empty());
  manager_->turn();
  EXPECT_EQ(std::vector<int>{second}, manager_->limit_children()) << "stopped before its replacement serves";
  // The replacement serves: the child at its limit gets SIGHUP.
  ASSERT_TRUE(WaitFor([&] { return manager_->get_idle_children() == 1; }));
  SetCounter(third, LAST_UPDATE_TIME, static_cast<long long>(Manager::Clock()));
  manager_->turn();
  EXPECT_EQ(std::vector<int>{second}, manager_->limit_children()) << "stopped on a sign of life";
  Serve(third);
  manager_->turn();
  EXPECT_TRUE(manager_->limit_children().empty());
  siginfo_t info{};
  ASSERT_TRUE(WaitFor([&] { return Ended(second, &info); }));
  EXPECT_TRUE(info.si_code == CLD_KILLED && info.si_status == SIGHUP);
  log = LogText();
  EXPECT_NE(std::string::npos, log.find(ended)) << log;
  EXPECT_EQ(log.find(ended), log.rfind(ended)) << "logged once";
  EXPECT_LT(log.find(waits), log.find(ended));
}

// `maxchildren 1`: a child stops, its replacement reaches its request
// limit, and the two fill the boards: the wait for room begins. The child
// at its limit hangs meanwhile and is sent SIGTERM (it still holds its
// slots), or the stopping one is killed: the wait goes on until one of
// them has ended and the replacement starts, and its end is logged then,
// once.
TEST_F(ManagerTest, AWaitForRoomEndsWhenTheReplacementStarts) {
  const std::string waits = "A child process at its request limit waits for room for its replacement";
  const std::string ended = "The wait for room for a new child process ended";
  for (const bool hung_ends : {true, false}) {
    SCOPED_TRACE(hung_ends ? "the hung child ends" : "the stopping child ends");
    Make(1, 1);
    // What this case logs.
    const size_t mark = LogText().size();
    const auto logged = [&] { return LogText().substr(mark); };
    Turn();
    const int stopping = Pids()[0];
    SetFlag(stopping, STOPPING_FLAG, true);
    manager_->turn();
    ASSERT_EQ(2u, manager_->children().size());
    const int limited = Pids()[1];
    ASSERT_TRUE(WaitFor([&] { return manager_->get_idle_children() == 1; }));
    Serve(limited);
    SetFlag(limited, LIMIT_FLAG, true);
    manager_->turn();
    ASSERT_NE(std::string::npos, logged().find(waits)) << logged();
    // Its last sign of life is older than the grace of two children.
    SetCounter(limited, LAST_UPDATE_TIME,
               static_cast<long long>(Manager::Clock()) - 3 * Manager::kHungSecondsPerChild);
    for (int turn = 0; turn < 3; ++turn) manager_->turn();
    ASSERT_TRUE(manager_->children().back().termsent) << logged();
    EXPECT_EQ(std::string::npos, logged().find(ended)) << "no replacement can start yet\n" << logged();
    EXPECT_EQ(2u, manager_->children().size());

    const int gone = hung_ends ? limited : stopping;
    kill(gone, SIGKILL);
    ASSERT_TRUE(WaitFor([&] { return Ended(gone); }));
    manager_->turn();
    ASSERT_EQ(2u, manager_->children().size());
    const int replacement = Pids().back();
    EXPECT_TRUE(replacement != stopping && replacement != limited) << "a replacement started";
    for (int turn = 0; turn < 2; ++turn) manager_->turn();
    const std::string log = logged();
    EXPECT_NE(std::string::npos, log.find(ended)) << log;
    EXPECT_EQ(log.find(ended), log.rfind(ended)) << "logged once\n" << log;
    EXPECT_EQ(log.find(waits), log.rfind(waits)) << "logged once\n" << log;
    for (int pid : Pids()) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    manager_.reset();
    busy_ = 0;
  }
}

// A child at its request limit with room on the boards: its replacement
// starts at the next turn and the child goes on accepting until the
// replacement serves (has accepted, not only written its first sign of
// life); where another child of the pool serves already, it is stopped at
// once. No wait for room is logged.
TEST_F(ManagerTest, AChildAtItsRequestLimitIsStoppedOnceAnotherChildServes) {
  for (const unsigned maxchildren : {1u, 2u}) {
    SCOPED_TRACE("maxchildren " + std::to_string(maxchildren));
    Make(maxchildren, maxchildren);
    Turn();
    ASSERT_EQ(maxchildren, manager_->children().size());
    for (int pid : Pids()) Serve(pid);
    const int limited = Pids()[0];
    SetFlag(limited, LIMIT_FLAG, true);
    manager_->turn();
    ASSERT_EQ(maxchildren + 1, manager_->children().size()) << "the replacement starts beside it";
    const int replacement = Pids().back();
    if (maxchildren == 1) {
      EXPECT_EQ(std::vector<int>{limited}, manager_->limit_children()) << "stopped before its replacement serves";
      EXPECT_EQ(0, waitpid(limited, nullptr, WNOHANG));
      ASSERT_TRUE(WaitFor([&] { return manager_->get_idle_children() == 1; }));
      // Its first sign of life: it may hang before it accepts.
      SetCounter(replacement, LAST_UPDATE_TIME, static_cast<long long>(Manager::Clock()));
      manager_->turn();
      EXPECT_EQ(std::vector<int>{limited}, manager_->limit_children())
          << "stopped before its replacement accepts";
      Serve(replacement);
      manager_->turn();
    }
    EXPECT_TRUE(manager_->limit_children().empty());
    siginfo_t info{};
    ASSERT_TRUE(WaitFor([&] { return Ended(limited, &info); }));
    EXPECT_TRUE(info.si_code == CLD_KILLED && info.si_status == SIGHUP);
    manager_->ChildSignal(SIGCHLD);
    manager_->handle_signal();
    EXPECT_EQ(maxchildren, manager_->children().size());
    EXPECT_EQ(std::string::npos, LogText().find("for room")) << LogText();
    for (int pid : Pids()) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    manager_.reset();
  }
}

// The Manager of a restart keeps the listen socket of an address still
// configured (the same socket, so the connections in its queue are not
// lost) and opens one for a new address; the old Manager's sockets go, and
// its children are old children of the new one until they are reaped.
// A replacement of a child at its request limit that shows no sign of life
// (it hangs before its loop runs, or before it takes its slots) is timed
// from its fork: once that is older than the grace it is sent SIGTERM and
// leaves the pool, and the same turn starts another replacement beside it;
// the child at its limit accepts until that one serves, and is stopped
// then.
TEST_F(ManagerTest, AChildWithoutASignOfLifeIsTimedFromItsForkAndReplaced) {
  Make(2, 1);
  Turn();
  ASSERT_EQ(1u, manager_->children().size());
  const int limited = Pids()[0];
  Serve(limited);
  SetFlag(limited, LIMIT_FLAG, true);
  manager_->turn();
  ASSERT_EQ(2u, manager_->children().size());
  const int silent = Pids()[1];
  ASSERT_TRUE(WaitFor([&] { return manager_->get_idle_children() == 1; }));
  for (int turn = 0; turn < 3; ++turn) manager_->turn();
  EXPECT_EQ(2u, manager_->children().size()) << "its idle replacement is enough";
  EXPECT_FALSE(Entry(silent).termsent) << "its fork is recent";
  EXPECT_EQ(std::vector<int>{limited}, manager_->limit_children());

  // Forked longer ago than the grace of two children, still without a
  // sign of life (IdleChild writes none).
  ForkedAgo(silent, 2 * Manager::kHungSecondsPerChild + 1);
  manager_->turn();
  ASSERT_TRUE(Entry(silent).termsent) << LogText();
  EXPECT_NE(std::string::npos,
            LogText().find("Child mgr (" + std::to_string(silent) + ") is probably hang, TERM signal will be send"));
  ASSERT_EQ(3u, manager_->children().size()) << "replaced while it hangs";
  const int next = Pids().back();
  ASSERT_TRUE(WaitFor([&] { return manager_->get_idle_children() == 1; }));
  manager_->turn();
  EXPECT_EQ(std::vector<int>{limited}, manager_->limit_children()) << "stopped before the next replacement serves";
  Serve(next);
  manager_->turn();
  EXPECT_TRUE(manager_->limit_children().empty());
  siginfo_t info{};
  ASSERT_TRUE(WaitFor([&] { return Ended(limited, &info); }));
  EXPECT_TRUE(info.si_code == CLD_KILLED && info.si_status == SIGHUP);
}

TEST_F(ManagerTest, RestartKeepsTheSocketOfAnAddressStillConfiguredAndTakesTheOldChildren) {
  Make(2, 1);
  Turn();
  ASSERT_EQ(1u, manager_->children().size());
  const int old_child = Pids()[0];
  const boost::shared_ptr<Net::ListenSocket> kept = manager_->listen_sockets().at(0);
  sockaddr_in added = Config->icapserver_network.listenaddress[0];
  added.sin_port = htons(static_cast<uint16_t>(testsupport::FreeLoopbackPort()));
  Config->icapserver_network.listenaddress.push_back(added);

  Manager::SetDefaultChildRunner(&IdleChild);
  boost::shared_ptr<Manager> next(new Manager(manager_));
  Manager::SetDefaultChildRunner(nullptr);
  ASSERT_EQ(2u, next->listen_sockets().size());
  EXPECT_EQ(kept.get(), next->listen_sockets()[0].get()) << "the same socket";
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  ASSERT_EQ(0, getsockname(next->listen_sockets()[1]->get_fd(), reinterpret_cast<sockaddr*>(&bound), &length));
  EXPECT_EQ(added.sin_port, bound.sin_port);
  EXPECT_TRUE(manager_->listen_sockets().empty());
  EXPECT_EQ(1u, next->old_children());
  EXPECT_TRUE(next->children().empty());

  // The old child ends; the new Manager reaps it and lets the old one go.
  kill(old_child, SIGKILL);
  ASSERT_TRUE(WaitFor([&] { return Ended(old_child); }));
  next->ChildSignal(SIGCHLD);
  next->handle_signal();
  EXPECT_EQ(0u, next->old_children());
  EXPECT_TRUE(manager_->children().empty());
  EXPECT_NE(std::string::npos,
            LogText().find("Child process " + std::to_string(old_child) + " has been terminated with signal 9"));
  manager_.swap(next);
  next.reset();
}

// A child that ends while no SIGCHLD is recorded for the manager (one was
// lost on the way, e.g. discarded by a disposition set for a moment): the
// next turn reaps it all the same and starts its replacement.
TEST_F(ManagerTest, ATurnReapsAndReplacesAChildWhoseSigchldWasLost) {
  Make(1, 1);
  Turn();
  ASSERT_EQ(1u, manager_->children().size());
  const int first = Pids()[0];
  kill(first, SIGKILL);
  ASSERT_TRUE(WaitFor([&] { return Ended(first); }));
  EXPECT_FALSE(manager_->handle_signal()) << "no SIGCHLD recorded";
  Turn();
  ASSERT_EQ(1u, manager_->children().size());
  EXPECT_NE(first, Pids()[0]) << "the dead child is replaced";
  EXPECT_EQ(-1, waitpid(first, nullptr, WNOHANG)) << "and reaped";
}

// Restarts that come one upon another before the new children serve: the
// children of every generation together never number more than twice
// `maxchildren`. The Manager after them keeps only the newest old
// generation whose children serve and stops the others at once (their
// ending children make room for its own); once one of its own serves, it
// stops that one too.
TEST_F(ManagerTest, RestartsInQuickSuccessionStayWithinTwiceTheMaximum) {
  Make(2, 2);
  Turn();
  ASSERT_EQ(2u, manager_->children().size());
  const std::vector<int> first = Pids();
  // The first generation serves.
  for (int pid : first) Serve(pid);

  std::vector<boost::shared_ptr<Manager> > generations = {manager_};
  // Whatever happens, no child outlives the test.
  struct KillAll {
    std::vector<boost::shared_ptr<Manager> >& generations;
    ~KillAll() {
      for (const auto& generation : generations)
        for (const Manager::proc_descr& child : generation->children()) {
          kill(child.pid, SIGKILL);
          waitpid(child.pid, nullptr, 0);
        }
    }
  } kill_all{generations};
  const auto all_children = [&] {
    std::vector<int> pids;
    for (const auto& generation : generations)
      for (const Manager::proc_descr& child : generation->children()) pids.push_back(child.pid);
    return pids;
  };
  const auto next = [&] {
    Manager::SetDefaultChildRunner(&IdleChild);
    generations.push_back(boost::shared_ptr<Manager>(new Manager(generations.back())));
    Manager::SetDefaultChildRunner(nullptr);
    generations.back()->turn();
  };
  // A restart whose children have not served yet when the next comes: it
  // started its idle children beside the first generation's.
  next();
  const std::vector<int> second = [&] {
    std::vector<int> pids;
    for (const Manager::proc_descr& child : generations[1]->children()) pids.push_back(child.pid);
    return pids;
  }();
  EXPECT_EQ(2u, second.size());
  // The next one finds no room.
  next();
  const boost::shared_ptr<Manager> third = generations[2];
  EXPECT_TRUE(third->children().empty()) << "more than twice the maximum";
  EXPECT_EQ(4u, third->old_children());

  // Its take-over keeps the first generation, which serves, and stops the
  // second; their ends make room for its own children.
  third->retire_superseded();
  int status = 0;
  for (int pid : second) {
    ASSERT_TRUE(WaitFor([&] { return Ended(pid); }));
  }
  for (int pid : first) EXPECT_EQ(0, waitpid(pid, &status, WNOHANG)) << "the serving generation goes on";
  third->turn();
  ASSERT_EQ(2u, third->children().size());
  EXPECT_EQ(2u, third->old_children());
  ASSERT_TRUE(WaitFor([&] { return third->get_idle_children() == 2; }))
      << "the new children hold their slots";
  EXPECT_LE(all_children().size(), 4u);
  third->hand_over();
  for (int pid : first)
    EXPECT_EQ(0, waitpid(pid, &status, WNOHANG)) << "stopped before the new children serve";

  // One of its children serves: the first generation stops.
  {
    Ipc::ScopedShmLock<ChildCounterBoard::memory_type> guard(third->counter_board()->memory());
    ChildCounters* record = nullptr;
    third->counter_board()->get(Ipc::Pid(third->children().front().pid), &record);
    ASSERT_NE(nullptr, record);
    record->set(LAST_UPDATE_TIME, static_cast<long long>(Manager::Clock()));
  }
  // It has accepted.
  {
    Ipc::ScopedShmLock<ChildFlagBoard::memory_type> guard(third->flag_board()->memory());
    ChildFlags* word = nullptr;
    third->flag_board()->get(Ipc::Pid(third->children().front().pid), &word);
    ASSERT_NE(nullptr, word);
    word->set_(ACCEPTS_FLAG, true);
  }
  third->hand_over();
  for (int pid : first) {
    siginfo_t info{};
    ASSERT_TRUE(WaitFor([&] { return Ended(pid, &info); }));
    EXPECT_TRUE(info.si_code == CLD_KILLED && info.si_status == SIGHUP);
  }
  third->turn();
  EXPECT_EQ(0u, third->old_children());
  const std::string log = LogText();
  EXPECT_NE(std::string::npos, log.find("Stopping 2 child processes of earlier configurations")) << log;
  EXPECT_NE(std::string::npos, log.find("Stopping 2 child processes of the configuration before")) << log;
  EXPECT_NE(std::string::npos, log.find("All the child processes of the configuration before terminated"))
      << log;
}

// Generations of Managers over one configuration whose children run
// OwingChild, each made with the one before as `previous`; every child
// is killed at the end.
class Generations {
 public:
  ~Generations() {
    for (const auto& generation : all_)
      for (const Manager::proc_descr& child : generation->children()) {
        kill(child.pid, SIGKILL);
        waitpid(child.pid, nullptr, 0);
      }
  }
  // The next Manager and its first turn.
  Manager& Next() {
    Manager::SetDefaultChildRunner(&OwingChild);
    all_.push_back(boost::shared_ptr<Manager>(all_.empty() ? new Manager() : new Manager(all_.back())));
    Manager::SetDefaultChildRunner(nullptr);
    all_.back()->turn();
    return *all_.back();
  }
  Manager& operator[](size_t n) { return *all_.at(n); }

  static std::vector<int> Pids(const Manager& generation) {
    std::vector<int> pids;
    for (const Manager::proc_descr& child : generation.children()) pids.push_back(child.pid);
    return pids;
  }
  // The children that were sent SIGHUP.
  static std::vector<int> Stopped(const Manager& generation) {
    std::vector<int> pids;
    for (const Manager::proc_descr& child : generation.children())
      if (child.hupsent) pids.push_back(child.pid);
    return pids;
  }
  static void Set(const Manager& generation, int pid, child_values key, long long value) {
    Ipc::ScopedShmLock<ChildCounterBoard::memory_type> guard(generation.counter_board()->memory());
    ChildCounters* record = nullptr;
    generation.counter_board()->get(Ipc::Pid(pid), &record);
    ASSERT_NE(nullptr, record);
    record->set(key, value);
  }
  // Every child of the generation has taken its slots and serves.
  static void Serve(const Manager& generation) {
    for (int pid : Pids(generation)) {
      ASSERT_TRUE(WaitFor([&] {
        Scb_Child_proxy<false> view(generation.counter_board(), generation.flag_board());
        std::vector<Scb_Child_proxy<false>::flag_view::Scb_Value> flags;
        view.flags()->get_values(IDLE_FLAG, flags);
        return std::any_of(flags.begin(), flags.end(), [pid](const auto& v) { return v.pid.get() == pid; });
      }));
      Set(generation, pid, LAST_UPDATE_TIME, static_cast<long long>(Manager::Clock()));
      Ipc::ScopedShmLock<ChildFlagBoard::memory_type> guard(generation.flag_board()->memory());
      ChildFlags* word = nullptr;
      generation.flag_board()->get(Ipc::Pid(pid), &word);
      ASSERT_NE(nullptr, word);
      word->set_(ACCEPTS_FLAG, true);
    }
  }
  // Kills an old child and lets `current` reap it.
  static void End(Manager& current, int pid) {
    kill(pid, SIGKILL);
    ASSERT_TRUE(WaitFor([&] { return Ended(pid); }));
    current.ChildSignal(SIGCHLD);
    current.handle_signal();
  }

 private:
  std::vector<boost::shared_ptr<Manager> > all_;
};

// `maxchildren 1`: a restart whose old child still owes answers after its
// SIGHUP, then another one. The old children fill twice `maxchildren`, so
// the last Manager cannot start a child: the generation before, whose
// child accepts, goes on (its child gets no SIGHUP however many turns
// pass) until the stopping child ends and a child of the last Manager
// serves.
TEST_F(ManagerTest, ARestartWithoutRoomKeepsTheAcceptingGenerationUntilOneOfItsOwnServes) {
  Make(1, 1);
  manager_.reset();
  Generations generations;
  Manager& first = generations.Next();
  ASSERT_EQ(1u, first.children().size());
  Generations::Serve(first);
  const int owing = Generations::Pids(first)[0];
  Manager& second = generations.Next();
  ASSERT_EQ(1u, second.children().size()) << "room beside the one old child";
  Generations::Serve(second);
  second.hand_over();
  EXPECT_EQ(std::vector<int>{owing}, Generations::Stopped(first));
  const int accepting = Generations::Pids(second)[0];

  Manager& third = generations.Next();
  EXPECT_TRUE(third.children().empty()) << "more than twice maxchildren";
  EXPECT_EQ(2u, third.old_children());
  for (int turn = 0; turn < 3; ++turn) {
    third.turn();
    third.hand_over();
  }
  EXPECT_TRUE(Generations::Stopped(second).empty()) << "the only child that accepts was stopped";
  EXPECT_TRUE(third.children().empty());

  // The owing child ends: the last Manager's child starts at once; the
  // accepting one goes on until that one serves.
  Generations::End(third, owing);
  third.turn();
  ASSERT_EQ(1u, third.children().size());
  EXPECT_EQ(1u, third.old_children());
  third.hand_over();
  EXPECT_TRUE(Generations::Stopped(second).empty()) << "stopped before the new child serves";
  Generations::Serve(third);
  third.hand_over();
  EXPECT_EQ(std::vector<int>{accepting}, Generations::Stopped(second));
  const std::string log = LogText();
  EXPECT_EQ(std::string::npos, log.find("to make room")) << log;
  // The wait for room: its beginning and its end, once each.
  for (const std::string line : {"The restart waits for room: 2 child processes, 2 of them of the configurations "
                                 "before, fill twice maxchildren (2)",
                                 "The wait for room for a new child process ended"}) {
    EXPECT_NE(std::string::npos, log.find(line)) << log;
    EXPECT_EQ(log.find(line), log.rfind(line)) << log;
  }
}

// A restart whose configuration has fewer children, while every old child
// accepts: where the old children alone fill the new twice `maxchildren`,
// as many of them are stopped (those with the fewest connections first,
// each once) as leave room for one new child; the others accept until it
// serves. Where they leave room, none is stopped before that.
TEST_F(ManagerTest, FewerChildrenStopOnlyTheOldOnesThatLeaveNoRoom) {
  struct Case {
    unsigned old_max, new_max;
    size_t stopped;
  };
  for (const Case& c : {Case{2, 1, 1}, Case{4, 1, 3}, Case{3, 2, 0}}) {
    SCOPED_TRACE(std::to_string(c.old_max) + " -> " + std::to_string(c.new_max));
    Make(c.old_max, c.old_max);
    manager_.reset();
    Generations generations;
    Manager& old = generations.Next();
    ASSERT_EQ(c.old_max, old.children().size());
    Generations::Serve(old);
    // Connections: the child started last has none, the others more the
    // earlier they started.
    const std::vector<int> pids = Generations::Pids(old);
    for (size_t i = 0; i < pids.size(); ++i)
      Generations::Set(old, pids[i], CONNECTIONS_ACTIVE, static_cast<long long>(pids.size() - 1 - i));
    Config->icapserver_process.maxchildren = c.new_max;
    Config->icapserver_process.idlechildren = 1;
    Manager& next = generations.Next();
    next.hand_over();  // twice: a child is stopped once
    const std::vector<int> stopped = Generations::Stopped(old);
    ASSERT_EQ(c.stopped, stopped.size());
    EXPECT_TRUE(std::equal(stopped.begin(), stopped.end(), pids.end() - static_cast<long>(c.stopped)))
        << "the ones with the fewest connections";
    if (c.stopped == 0) {
      EXPECT_EQ(1u, next.children().size()) << "room beside the old children";
      continue;
    }
    EXPECT_TRUE(next.children().empty());
    // They end: one new child starts; the others are stopped once it serves.
    for (int pid : stopped) Generations::End(next, pid);
    next.turn();
    ASSERT_EQ(1u, next.children().size());
    EXPECT_TRUE(Generations::Stopped(old).empty()) << "more stopped before the new child serves";
    Generations::Serve(next);
    next.hand_over();
    EXPECT_EQ(pids.size() - stopped.size(), Generations::Stopped(old).size());
    EXPECT_NE(std::string::npos,
              LogText().find("Stopping " + std::to_string(c.stopped) + " of " + std::to_string(c.old_max) +
                             " accepting child processes of the configuration before to make room for a new one"))
        << LogText();
  }
}

}  // namespace
}  // namespace IcapServer
