// The object engine on a real reactor with real actions, in front of a
// scripted engine client: bodies that pass unscanned, scan flags per
// group, verdicts turned into actions, statistics and report lines, the
// engine-busy flag, missing bases and their action, bases reloads, engine
// errors and the time limit.
#include "icapserver/scan/IcapObjectEngine.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "icapserver/net/Manager.h"
#include "icapserver/net/NullFd.h"
#include "icapserver/net/NullHandler.h"
#include "icapserver/scan/Actions.h"
#include "icapserver/scan/IcapClientStat.h"
#include "icapserver/scan/Notify.h"
#include "icapserver/server/Globals.h"
#include "icapserver/server/Groups.h"
#include "icapserver/server/IcapConfig.h"
#include "tests/icapserver/icap/IcapTestLog.h"
#include "tests/icapserver/scan/ScanTestObjects.h"
#include "tests/support/TestSupport.h"

namespace IcapServer {
namespace {

using scantest::FakeObject;
using testsupport::WriteFile;

// An engine client that records what it is asked and replies when the test
// says so, through a socket that the engine's poll watches.
class FakeClient : public ScanClient {
 public:
  struct Scan {
    std::string name;
    int id;
    unsigned long flags;
    MoxBasesSet set;
  };
  FakeClient() { EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair_)); }
  ~FakeClient() override {
    close(pair_[0]);
    close(pair_[1]);
  }
  void SetScanCallback(Callback c) override { callback = c; }
  void ScanFile(const char* name, int id, unsigned long flags, MoxBasesSet set) override {
    if (!fail.empty()) {
      const int32_t code = fail.front();
      fail.pop_front();
      throw MoxEngineError(code, "scripted failure");
    }
    scans.push_back({name, id, flags, set});
    pending[id] = name;
  }
  bool CancelScan(int id) override {
    cancels.push_back(id);
    return pending.erase(id) > 0;
  }
  void ExportPoll(MoxPoll* sink) override {
    if (pending.empty()) return;
    pollfd fd = {pair_[0], POLLIN, 0};
    sink->PollFd(&fd);
  }
  int CheckCallbacks() override {
    char drain[64];
    while (read(pair_[0], drain, sizeof(drain)) > 0) {
    }
    std::map<int, MoxCheckResult> ready;
    ready.swap(replies);
    for (auto& reply : ready) {
      const std::string name = pending[reply.first];
      pending.erase(reply.first);
      callback(name.c_str(), reply.first, reply.second, false);
    }
    return static_cast<int>(pending.size());
  }
  void Refresh() override {
    ++refreshes;
    if (pause_on_refresh) paused = true;
    if (refresh_code) throw MoxEngineError(refresh_code, "scripted refresh failure");
  }
  bool ScansPaused() override { return paused; }

  void Reply(int id, MoxScanRes verdict, std::vector<std::string> infected = {}) {
    MoxCheckResult result;
    result.verdict = verdict;
    result.infected_names = infected;
    replies[id] = result;
    EXPECT_EQ(1, write(pair_[1], "r", 1));
  }

  Callback callback = nullptr;
  std::vector<Scan> scans;
  std::vector<int> cancels;
  std::deque<int32_t> fail;
  std::map<int, std::string> pending;
  std::map<int, MoxCheckResult> replies;
  int refreshes = 0;
  int32_t refresh_code = 0;
  // The engine service's pause for a load; set by the next Refresh when
  // `pause_on_refresh` (a load that began while the call waited).
  bool paused = false;
  bool pause_on_refresh = false;

 private:
  int pair_[2];
};

// The engine with a clock that the test moves.
class ClockedEngine : public IcapObjectEngine {
 public:
  using IcapObjectEngine::IcapObjectEngine;
  time_t now = 1000000;

 protected:
  time_t Now() const override { return now; }
};

// Makes one reactor turn come back at once: a descriptor that is always
// readable, registered anew before each turn.
class Kick : public Net::NullHandler {
 public:
  void Shutdown(int) override {}
  void ReadReady(int) override {}
  void WriteReady(int) override {}
};

class ObjectEngineTest : public ::testing::Test {
 protected:
  ObjectEngineTest()
      : counters_(new ChildCounterBoard(2)),
        flags_(new ChildFlagBoard(2)),
        record_(new ManagerCounters()),
        self_(Scb_Child_proxy<true>::Bind(getpid(), counters_, flags_)) {}

  void SetUp() override {
    Log = log_.log();
    Config.reset(new IcapConfig_I(MoxConfig::CONFIG_INI, "unused.conf", true));
    Config->icapserver_report.showok = false;
    Config->icapserver_statistics.counterstatisticsfile = dir_.file("counters");
    const std::string pages = dir_.file("pages");
    mkdir(pages.c_str(), 0700);
    for (const char* name : {"object_infected", "object_error", "bases_error"})
      WriteFile(pages + "/" + name, std::string(name) + " page");
    MoxConfig::Config::section_icapserver_notify_s notify;
    notify.notifytemplatedir = pages;
    Config->icapserver_notify = {notify};
    MoxConfig::Config::section_icapserver_actions_s defaults, lenient;
    lenient.group = "lenient";
    lenient.baseserroraction = MoxConfig::Config::ACTION_SKIP;
    lenient.erroraction = MoxConfig::Config::ACTION_DENY;
    Config->icapserver_actions = {defaults, lenient};
    MoxConfig::Config::section_icapserver_groups_s all, lenient_group;
    lenient_group.group = "lenient";
    lenient_group.priority = 1;
    lenient_group.clientip = {".*"};
    lenient_group.url = {"^http://lenient\\.test/"};
    Config->icapserver_groups = {all, lenient_group};
    Groups_.reset(new Groups(Config->icapserver_groups));

    stat_.reset(new IcapClientStat(self_, record_.get(), boost::shared_ptr<Net::Manager>()));
    reactor_ = boost::make_shared<Net::Manager>();
    actions_.reset(new Actions());
    client_ = new FakeClient();
    engine_.reset(new ClockedEngine(stat_, actions_.get(), reactor_, boost::shared_ptr<ScanClient>(client_)));
    ASSERT_EQ(0, pipe(kick_pipe_));
    ASSERT_EQ(1, write(kick_pipe_[1], "k", 1));
    kick_.reset(new Net::NullFd(boost::make_shared<Kick>(), kick_pipe_[0]));
  }
  void TearDown() override {
    engine_.reset();
    kick_.reset();
    reactor_.reset();
    actions_.reset();
    close(kick_pipe_[0]);
    close(kick_pipe_[1]);
    Groups_.reset();
    Config.reset();
    Log.reset();
  }

  // One reactor turn that does not wait.
  void Turn() {
    reactor_->SetPoll(boost::weak_ptr<Net::Fd>(kick_), Net::POLL_READ);
    reactor_->Start(true);
  }
  boost::shared_ptr<FakeObject> Body(const std::string& url, const std::string& content = "some body bytes") {
    const std::string file = dir_.file("body" + std::to_string(++bodies_));
    WriteFile(file, content);
    return boost::shared_ptr<FakeObject>(new FakeObject(file, url));
  }
  // The record once the child's pending sums are folded in.
  long long Record(manager_values key) {
    stat_->Fold();
    long long value = 0;
    record_->get(key, value);
    return value;
  }
  size_t Count(const std::string& text) {
    const std::string all = log_.Text();
    size_t n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }

  icaptest::TestLog log_{10};
  testsupport::TempDir dir_;
  boost::shared_ptr<ChildCounterBoard> counters_;
  boost::shared_ptr<ChildFlagBoard> flags_;
  boost::shared_ptr<ManagerCounters> record_;
  Scb_Child_proxy<true> self_;
  boost::shared_ptr<IcapClientStat> stat_;
  boost::shared_ptr<Net::Manager> reactor_;
  boost::shared_ptr<Actions> actions_;
  FakeClient* client_ = nullptr;
  boost::shared_ptr<ClockedEngine> engine_;
  int kick_pipe_[2];
  boost::shared_ptr<Net::NullFd> kick_;
  int bodies_ = 0;
};

TEST_F(ObjectEngineTest, BodiesTheEngineNeedNotSeePassNotCacheable) {
  WriteFile(dir_.file("empty"), "");
  for (const std::string& file : {dir_.file("empty"), std::string(), dir_.file("missing")}) {
    SCOPED_TRACE(file);
    boost::shared_ptr<FakeObject> object(new FakeObject(file));
    engine_->ProcessObject(object);
    EXPECT_EQ(AV_STATUS_PASSED, object->status);
    EXPECT_TRUE(object->no_cache_before_status);
  }
  Turn();
  EXPECT_TRUE(client_->scans.empty());
  EXPECT_EQ(0, self_.Get(REQUESTS_TOTAL));
  EXPECT_TRUE(log_.Contains("Url=http://a.test/f File=" + dir_.file("missing") + " lstat(): "));
  EXPECT_FALSE(log_.Contains("RESPMOD 10.1.2.3"));

  // A filtered body is counted and reported only with showok.
  boost::shared_ptr<FakeObject> filtered = Body("http://a.test/f");
  engine_->FilterObject(filtered);
  EXPECT_FALSE(log_.Contains("FILTERED"));
  Config->icapserver_report.showok = true;
  engine_->FilterObject(filtered);
  EXPECT_EQ(AV_STATUS_NONE, filtered->status);
  EXPECT_EQ(2, self_.Get(REQUESTS_TOTAL));
  EXPECT_TRUE(log_.Contains("RESPMOD 10.1.2.3 http://a.test/f FILTERED"));
}

TEST_F(ObjectEngineTest, ScanFlagsOfEachGroup) {
  MoxConfig::Config::section_icapserver_engine_options_s defaults, bare, curing, packed;
  bare.group = "bare";
  bare.scanarchives = bare.scanpacked = bare.scanmailbases = bare.scanmailplain = bare.useheuristic = false;
  curing.group = "curing";
  curing.cure = true;
  packed.group = "packed";
  packed.scanarchives = packed.scanmailbases = packed.scanmailplain = packed.useheuristic = false;
  Config->icapserver_engine_options = {defaults, bare, curing, packed};
  const struct {
    const char* group;
    bool changeable;
    uint32_t flags;
  } cases[] = {{"", true, 0x1FC2},     {"unknown", true, 0x1FC2}, {"bare", true, 0x1002},
               {"curing", true, 0x1FC6}, {"curing", false, 0x1FC2}, {"packed", true, 0x1182}};
  for (const auto& c : cases)
    EXPECT_EQ(c.flags, IcapObjectEngine::ScanFlags(c.group, c.changeable)) << c.group << " " << c.changeable;
}

TEST_F(ObjectEngineTest, VerdictsBecomeActionsStatisticsAndReportLines) {
  MoxConfig::Config::section_icapserver_engine_options_s defaults, extended;
  extended.group = "lenient";
  extended.useavbasesset = MoxConfig::Config::BASES_EXTENDED;
  Config->icapserver_engine_options = {defaults, extended};
  boost::shared_ptr<FakeObject> clean = Body("http://a.test/clean");
  boost::shared_ptr<FakeObject> bad = Body("http://lenient.test/bad", "other bytes");
  engine_->ProcessObject(clean);
  engine_->ProcessObject(bad);
  EXPECT_EQ(AV_STATUS_CHECKING, clean->status);
  EXPECT_EQ(AV_STATUS_CHECKING, bad->status);
  EXPECT_TRUE(client_->scans.empty());
  EXPECT_FALSE(self_.GetFlag(ENGINE_BUSY_FLAG));

  Turn();
  ASSERT_EQ(2u, client_->scans.size());
  EXPECT_EQ(clean->getFileName(), client_->scans[0].name);
  // Queue ids count up through the process (a child's first is 1).
  const int first = client_->scans[0].id;
  EXPECT_GE(first, 1);
  EXPECT_EQ(0x1FC2u, client_->scans[0].flags);
  EXPECT_EQ(MOX_BASES_STANDARD, client_->scans[0].set);
  EXPECT_EQ(first + 1, client_->scans[1].id);
  EXPECT_EQ(MOX_BASES_EXTENDED, client_->scans[1].set);
  EXPECT_TRUE(self_.GetFlag(ENGINE_BUSY_FLAG));

  client_->Reply(first + 1, MOX_RES_INFECTED, {"Test-Virus.A"});
  Turn();
  EXPECT_EQ(AV_STATUS_DELETED, bad->status);
  EXPECT_EQ(AV_STATUS_CHECKING, clean->status);
  EXPECT_TRUE(log_.Contains("RESPMOD 10.1.2.3 http://lenient.test/bad INFECTED Test-Virus.A"));
  EXPECT_TRUE(self_.GetFlag(ENGINE_BUSY_FLAG));

  client_->Reply(first, MOX_RES_OK);
  Turn();
  EXPECT_EQ(AV_STATUS_PASSED, clean->status);
  EXPECT_FALSE(clean->no_cache);
  EXPECT_FALSE(log_.Contains("http://a.test/clean OK"));
  EXPECT_FALSE(self_.GetFlag(ENGINE_BUSY_FLAG));
  EXPECT_EQ(2, self_.Get(REQUESTS_TOTAL));
  EXPECT_EQ(1, Record(INFECTED_REQUESTS));
  // The flag was written once each way although scans ran over three turns.
  EXPECT_EQ(1u, Count("set engine BUSY"));
  EXPECT_EQ(1u, Count("set engine FREE"));

  // With showok a clean verdict is reported too.
  Config->icapserver_report.showok = true;
  boost::shared_ptr<FakeObject> again = Body("http://a.test/again");
  engine_->ProcessObject(again);
  Turn();
  ASSERT_EQ(3u, client_->scans.size());
  EXPECT_EQ(first + 2, client_->scans[2].id);
  client_->Reply(first + 2, MOX_RES_OK);
  Turn();
  EXPECT_EQ(AV_STATUS_PASSED, again->status);
  EXPECT_TRUE(log_.Contains("RESPMOD 10.1.2.3 http://a.test/again OK"));
}

// The notifier's reply to a notification is collected by the child's loop
// through the same bridge as the engine's replies.
TEST_F(ObjectEngineTest, NotificationRepliesAreCollectedByThePollLoop) {
  const std::string script = dir_.file("notify.sh");
  WriteFile(script, "#!/bin/sh\nexit 0\n");
  chmod(script.c_str(), 0700);
  Config->icapserver_notify[0].notifyscript = script;
  NotifyImp::replies_ok = 0;
  boost::shared_ptr<FakeObject> bad = Body("http://a.test/notify");
  engine_->ProcessObject(bad);
  Turn();
  ASSERT_EQ(1u, client_->scans.size());
  client_->Reply(client_->scans[0].id, MOX_RES_INFECTED, {"Test-Virus.A"});
  Turn();
  EXPECT_EQ(AV_STATUS_DELETED, bad->status);
  // Without the kick, each turn waits for the notifier (or the engine's
  // one-second tick).
  for (int turn = 0; turn < 20 && NotifyImp::replies_ok == 0; ++turn) reactor_->Start(true);
  EXPECT_EQ(1u, NotifyImp::replies_ok);
}

TEST_F(ObjectEngineTest, MissingBasesGiveTheBasesErrorAction) {
  // The first start finds no bases: the turn of that start finishes the
  // entry with the bases-error action, without waiting for the engine's
  // one-second tick (the clock does not move here).
  client_->fail = {MOX_ERR_NO_BASES};
  boost::shared_ptr<FakeObject> first = Body("http://a.test/first");
  engine_->ProcessObject(first);
  EXPECT_EQ(AV_STATUS_CHECKING, first->status);
  engine_->Process();
  EXPECT_FALSE(engine_->bases_available);
  EXPECT_EQ(AV_STATUS_DELETED, first->status);
  EXPECT_TRUE(log_.Contains("RESPMOD 10.1.2.3 http://a.test/first DENY"));

  // Later bodies get it at once, whatever showok says, and no scan starts;
  // a group whose bases-error action is skip lets them pass.
  boost::shared_ptr<FakeObject> second = Body("http://a.test/second");
  boost::shared_ptr<FakeObject> lenient = Body("http://lenient.test/x");
  engine_->ProcessObject(second);
  engine_->ProcessObject(lenient);
  EXPECT_EQ(AV_STATUS_DELETED, second->status);
  EXPECT_EQ(AV_STATUS_PASSED, lenient->status);
  EXPECT_TRUE(log_.Contains("RESPMOD 10.1.2.3 http://lenient.test/x SKIP"));
  Turn();
  EXPECT_TRUE(client_->scans.empty());

  // During a reload the queue sleeps: bodies wait and are scanned once the
  // reload is over and the client renewed.
  engine_->Sleep(true);
  boost::shared_ptr<FakeObject> waiting = Body("http://a.test/waiting");
  engine_->ProcessObject(waiting);
  EXPECT_EQ(AV_STATUS_CHECKING, waiting->status);
  Turn();
  EXPECT_TRUE(client_->scans.empty());
  engine_->bases_available = true;
  engine_->refresh_needed = true;
  engine_->Sleep(false);
  Turn();
  EXPECT_EQ(1, client_->refreshes);
  EXPECT_FALSE(engine_->refresh_needed);
  ASSERT_EQ(1u, client_->scans.size());
  client_->Reply(client_->scans[0].id, MOX_RES_INFECTED, {"Test-Virus.A"});
  Turn();
  EXPECT_EQ(AV_STATUS_DELETED, waiting->status);
  EXPECT_TRUE(log_.Contains("http://a.test/waiting INFECTED Test-Virus.A"));
}

TEST_F(ObjectEngineTest, ReloadThatLeavesNoBasesAndOtherRefreshFailures) {
  engine_->refresh_needed = true;
  client_->refresh_code = MOX_ERR_NO_BASES;
  boost::shared_ptr<FakeObject> body = Body("http://a.test/r");
  engine_->ProcessObject(body);
  EXPECT_EQ(AV_STATUS_DELETED, body->status);
  EXPECT_FALSE(engine_->bases_available);
  EXPECT_TRUE(log_.Contains("MoxEngine refresh error: scripted refresh failure"));

  // Any other failure reaches the caller, and the renewal is tried again.
  engine_->refresh_needed = true;
  client_->refresh_code = MOX_ERR_NO_MEMORY;
  EXPECT_THROW(engine_->ProcessObject(Body("http://a.test/s")), MoxEngineError);
  EXPECT_TRUE(engine_->refresh_needed);
  client_->refresh_code = 0;
  engine_->ProcessObject(Body("http://a.test/t"));
  EXPECT_FALSE(engine_->refresh_needed);
  EXPECT_TRUE(engine_->bases_available);
}

// The renewal after a load cannot be made yet: replies are still owed on
// the connections of before (code 15), or a load is under way (the engine
// service's pause, set before the manager looks for busy children, or set
// while the renewal's call waited for the daemon). The child goes on, the
// body waits in the queue (no bases-error action, no scan sent on the
// connections of before), and once the renewal goes through the body is
// scanned. A child that has not yet taken its signal to pause sends no scan
// while the pause holds, and marks itself busy before it looks at the
// pause.
TEST_F(ObjectEngineTest, ARenewalThatMustWaitHoldsTheBodyUntilItGoesThrough) {
  const struct {
    const char* name;
    int32_t code;          // the renewal's failure
    bool paused;           // the pause holds from the start
    bool pause_on_refresh;  // the pause comes while the renewal waits
  } cases[] = {
      {"replies still owed", MOX_ERR_BUSY, false, false},
      {"a load under way", 0, true, false},
      {"a load began while the renewal waited", MOX_ERR_MANAGER_CLIENT, false, true},
      {"a load began while the renewal waited, no engine", MOX_ERR_NO_ENGINE, false, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine_->bases_available = true;
    engine_->refresh_needed = true;
    client_->refresh_code = c.code;
    client_->paused = c.paused;
    client_->pause_on_refresh = c.pause_on_refresh;
    client_->scans.clear();
    const int refreshes = client_->refreshes;
    ++n;
    boost::shared_ptr<FakeObject> body = Body("http://a.test/wait" + std::to_string(n), "body " + std::to_string(n));
    ASSERT_NO_THROW(engine_->ProcessObject(body));
    for (int turn = 0; turn < 3; ++turn) ASSERT_NO_THROW(engine_->Process());
    EXPECT_EQ(AV_STATUS_CHECKING, body->status);
    EXPECT_TRUE(client_->scans.empty());
    EXPECT_TRUE(engine_->refresh_needed);
    EXPECT_FALSE(self_.GetFlag(ENGINE_BUSY_FLAG)) << "nothing is being scanned";
    if (c.paused) {
      EXPECT_EQ(refreshes, client_->refreshes) << "no renewal while the pause holds";
    }
    EXPECT_FALSE(log_.Contains("wait" + std::to_string(n) + " DENY"));

    client_->refresh_code = 0;
    client_->paused = false;
    client_->pause_on_refresh = false;
    engine_->Process();
    EXPECT_FALSE(engine_->refresh_needed);
    ASSERT_EQ(1u, client_->scans.size());
    client_->Reply(client_->scans[0].id, MOX_RES_OK);
    Turn();
    EXPECT_EQ(AV_STATUS_PASSED, body->status);
  }

  // Without a renewal due, the pause alone holds a new scan back.
  client_->scans.clear();
  client_->paused = true;
  boost::shared_ptr<FakeObject> body = Body("http://a.test/paused", "paused body");
  engine_->ProcessObject(body);
  engine_->Process();
  EXPECT_TRUE(client_->scans.empty());
  EXPECT_EQ(AV_STATUS_CHECKING, body->status);
  client_->paused = false;
  engine_->Process();
  ASSERT_EQ(1u, client_->scans.size());
  EXPECT_TRUE(self_.GetFlag(ENGINE_BUSY_FLAG));
  client_->Reply(client_->scans[0].id, MOX_RES_OK);
  Turn();
  EXPECT_EQ(AV_STATUS_PASSED, body->status);
}

TEST_F(ObjectEngineTest, EngineErrorsRetryOrEndTheTurn) {
  // Code 7 is counted and the start retried with the same queue id.
  client_->fail = {MOX_ERR_NO_ENGINE};
  boost::shared_ptr<FakeObject> body = Body("http://a.test/e");
  engine_->ProcessObject(body);
  Turn();
  EXPECT_TRUE(client_->scans.empty());
  EXPECT_EQ(1, Record(ENGINE_ERRORS));
  EXPECT_TRUE(log_.Contains("  scanning error: scripted failure"));
  const std::string line = "q_scan_file file=" + body->getFileName() + " queue_id=";
  const size_t at = log_.Text().find(line);
  ASSERT_NE(std::string::npos, at);
  const int id = atoi(log_.Text().c_str() + at + line.size());
  Turn();
  ASSERT_EQ(1u, client_->scans.size());
  EXPECT_EQ(id, client_->scans[0].id);
  client_->Reply(id, MOX_RES_OK);
  Turn();
  EXPECT_EQ(AV_STATUS_PASSED, body->status);

  // Any other code leaves the turn, and with it the child's loop.
  client_->fail = {MOX_ERR_REMOTE_SCAN};
  engine_->ProcessObject(Body("http://a.test/f", "different"));
  EXPECT_THROW(Turn(), MoxEngineError);
}

TEST_F(ObjectEngineTest, AScanThatCannotStartEndsAtItsTimeLimitReportedOnce) {
  MoxConfig::Config::section_icapserver_engine_options_s defaults, quick;
  defaults.maxscantime = 5;
  quick.group = "lenient";
  quick.maxscantime = 5;
  Config->icapserver_engine_options = {defaults, quick};
  client_->fail.assign(100, MOX_ERR_NO_ENGINE);
  boost::shared_ptr<FakeObject> body = Body("http://lenient.test/never");
  engine_->ProcessObject(body);
  for (int second = 0; second <= 5; ++second) {
    engine_->Process();
    engine_->Process();
    EXPECT_EQ(AV_STATUS_CHECKING, body->status);
    engine_->now += 1;
  }
  engine_->Process();  // past the limit: the group's error action (deny)
  EXPECT_EQ(AV_STATUS_DELETED, body->status);
  EXPECT_TRUE(log_.Contains("http://lenient.test/never ERROR"));
  EXPECT_EQ(1u, Count("  scanning error: scripted failure"));
  EXPECT_EQ(1, Record(ENGINE_ERRORS));
  EXPECT_TRUE(client_->cancels.empty());
  EXPECT_TRUE(engine_->bases_available);
}

TEST_F(ObjectEngineTest, AnEngineServiceOutOfReachGivesTheBasesErrorAction) {
  // A renewal, or a first scan of a child, that cannot reach the engine
  // service answers bodies at once with the bases-error action; the child
  // goes on.
  for (int32_t code : {MOX_ERR_MANAGER_CLIENT, MOX_ERR_NO_ENGINE}) {
    SCOPED_TRACE(code);
    engine_->bases_available = true;
    engine_->refresh_needed = true;
    client_->refresh_code = code;
    boost::shared_ptr<FakeObject> body = Body("http://a.test/refresh" + std::to_string(code));
    engine_->ProcessObject(body);
    EXPECT_EQ(AV_STATUS_DELETED, body->status);
    EXPECT_FALSE(engine_->bases_available);
  }
  client_->refresh_code = 0;
  engine_->bases_available = true;
  client_->fail = {MOX_ERR_MANAGER_CLIENT};
  boost::shared_ptr<FakeObject> body = Body("http://a.test/start");
  engine_->ProcessObject(body);
  engine_->Process();
  EXPECT_EQ(AV_STATUS_DELETED, body->status);
  EXPECT_TRUE(log_.Contains("RESPMOD 10.1.2.3 http://a.test/start DENY"));
}

// An engine-service error answers bodies with the bases-error action for a
// few seconds only: a later body tries the service again, whether the error
// came at a scan's start or at a renewal; a failed try waits as long again.
// A state without bases lasts until the next reload, however long.
TEST_F(ObjectEngineTest, AnEngineServiceErrorIsTriedAgainForALaterBody) {
  const struct {
    const char* name;
    bool at_renewal;
    int32_t code;
  } cases[] = {{"start, not reached", false, MOX_ERR_MANAGER_CLIENT},
               {"start, no service", false, MOX_ERR_SERVICE_START},
               {"start, no local scan server", false, MOX_ERR_LOCAL_SERVER},
               {"renewal, not reached", true, MOX_ERR_MANAGER_CLIENT},
               {"renewal, no engine", true, MOX_ERR_NO_ENGINE}};
  int n = 0;
  const auto body = [&] {
    const std::string number = std::to_string(++n);
    return Body("http://a.test/b" + number, "bytes " + number);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::shared_ptr<FakeObject> first = body();
    if (c.at_renewal) {
      engine_->refresh_needed = true;
      client_->refresh_code = c.code;
      engine_->ProcessObject(first);
    } else {
      client_->fail = {c.code};
      engine_->ProcessObject(first);
      engine_->Process();
    }
    EXPECT_EQ(AV_STATUS_DELETED, first->status);
    EXPECT_FALSE(engine_->bases_available);

    // Within the retry time the service is not asked.
    const int refreshes = client_->refreshes;
    const size_t scans = client_->scans.size();
    engine_->now += IcapObjectEngine::kServiceRetrySeconds - 1;
    boost::shared_ptr<FakeObject> soon = body();
    engine_->ProcessObject(soon);
    EXPECT_EQ(AV_STATUS_DELETED, soon->status);
    EXPECT_EQ(refreshes, client_->refreshes);

    // A try that fails puts the next one off as long again.
    client_->refresh_code = MOX_ERR_MANAGER_CLIENT;
    engine_->now += 1;
    boost::shared_ptr<FakeObject> failed_try = body();
    engine_->ProcessObject(failed_try);
    EXPECT_EQ(AV_STATUS_DELETED, failed_try->status);
    EXPECT_EQ(refreshes + 1, client_->refreshes);
    engine_->now += IcapObjectEngine::kServiceRetrySeconds - 1;
    engine_->ProcessObject(body());
    EXPECT_EQ(refreshes + 1, client_->refreshes);

    // The service is back: the next try renews the client and the body is
    // scanned.
    client_->refresh_code = 0;
    engine_->now += 1;
    boost::shared_ptr<FakeObject> later = body();
    engine_->ProcessObject(later);
    EXPECT_EQ(refreshes + 2, client_->refreshes);
    EXPECT_TRUE(engine_->bases_available);
    EXPECT_EQ(AV_STATUS_CHECKING, later->status);
    Turn();
    ASSERT_EQ(scans + 1, client_->scans.size());
    client_->Reply(client_->scans.back().id, MOX_RES_INFECTED, {"Test-Virus.A"});
    Turn();
    EXPECT_EQ(AV_STATUS_DELETED, later->status);
    EXPECT_TRUE(log_.Contains(later->getUrl() + " INFECTED Test-Virus.A"));
  }

  // No bases, at a start or at a renewal after a reload: no retry.
  for (bool at_renewal : {false, true}) {
    SCOPED_TRACE(at_renewal ? "no bases at a renewal" : "no bases at a start");
    if (at_renewal) {
      engine_->refresh_needed = true;
      client_->refresh_code = MOX_ERR_NO_BASES;
      engine_->ProcessObject(body());
    } else {
      client_->fail = {MOX_ERR_NO_BASES};
      engine_->ProcessObject(body());
      engine_->Process();
    }
    EXPECT_FALSE(engine_->bases_available);
    const int refreshes = client_->refreshes;
    const size_t scans = client_->scans.size();
    client_->refresh_code = 0;
    engine_->now += 10 * IcapObjectEngine::kServiceRetrySeconds;
    boost::shared_ptr<FakeObject> later = body();
    engine_->ProcessObject(later);
    Turn();
    EXPECT_EQ(AV_STATUS_DELETED, later->status);
    EXPECT_EQ(refreshes, client_->refreshes);
    EXPECT_EQ(scans, client_->scans.size());
    // A reload brings the bases back.
    engine_->bases_available = true;
    engine_->refresh_needed = true;
  }
}

TEST_F(ObjectEngineTest, TimeLimitCancelsTheScanWithError) {
  MoxConfig::Config::section_icapserver_engine_options_s defaults, quick;
  defaults.maxscantime = 1;
  quick.group = "lenient";
  quick.maxscantime = 1;
  Config->icapserver_engine_options = {defaults, quick};
  boost::shared_ptr<FakeObject> slow = Body("http://a.test/slow");
  boost::shared_ptr<FakeObject> strict = Body("http://lenient.test/slow", "other");
  engine_->ProcessObject(slow);
  engine_->ProcessObject(strict);
  Turn();
  ASSERT_EQ(2u, client_->scans.size());
  engine_->now += 2;
  Turn();
  EXPECT_EQ((std::vector<int>{client_->scans[0].id, client_->scans[1].id}), client_->cancels);
  // erroraction: skip for the default group, deny for the other.
  EXPECT_EQ(AV_STATUS_PASSED, slow->status);
  EXPECT_EQ(AV_STATUS_DELETED, strict->status);
  EXPECT_TRUE(log_.Contains("http://a.test/slow ERROR"));
  EXPECT_FALSE(self_.GetFlag(ENGINE_BUSY_FLAG));
}

TEST_F(ObjectEngineTest, RepliesAfterTheEngineWentAreIgnored) {
  boost::shared_ptr<FakeObject> body = Body("http://a.test/late");
  engine_->ProcessObject(body);
  Turn();
  ScanClient::Callback callback = client_->callback;
  ASSERT_NE(nullptr, callback);
  engine_.reset();
  MoxCheckResult result;
  result.verdict = MOX_RES_INFECTED;
  callback(body->getFileName().c_str(), 1, result, false);
  EXPECT_EQ(AV_STATUS_CHECKING, body->status);
  // The reactor goes on without the engine's events.
  Turn();
}

TEST(ObjectEngineConstruction, NeedsALiveReactor) {
  EXPECT_THROW(IcapObjectEngine(boost::shared_ptr<IcapClientStat>(), nullptr, boost::weak_ptr<Net::Manager>(),
                                boost::shared_ptr<ScanClient>(new FakeClient())),
               boost::bad_weak_ptr);
}

}  // namespace
}  // namespace IcapServer
