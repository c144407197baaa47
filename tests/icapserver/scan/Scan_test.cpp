// The child's statistics and its per-object records, the verdict texts and
// the manager's statistics.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/shared_ptr.hpp>
#include <regex>
#include <string>
#include <vector>

#include "icapserver/scan/IcapClientStat.h"
#include "icapserver/scan/IcapServerStat.h"
#include "icapserver/scan/StatFile.h"
#include "icapserver/net/Fd_IO.h"
#include "icapserver/net/IHandler.h"
#include "icapserver/net/Manager.h"
#include "icapserver/server/Globals.h"
#include "icapserver/server/IcapConfig.h"
#include "icapserver/server/ObjectStream.h"
#include "tests/icapserver/icap/IcapTestLog.h"
#include "tests/icapserver/scan/ScanTestObjects.h"

namespace IcapServer {
namespace {

using scantest::FakeObject;

// Two child slots (this process and a made-up pid), the manager's record,
// a configuration and a report log.
class ScanTest : public ::testing::Test {
 protected:
  ScanTest()
      : counters_(new ChildCounterBoard(3)),
        flags_(new ChildFlagBoard(3)),
        record_(new ManagerCounters()),
        self_(Scb_Child_proxy<true>::Bind(getpid(), counters_, flags_)),
        other_(Scb_Child_proxy<true>::Bind(999999, counters_, flags_)) {
    Log = log_.log();
    Config.reset(new IcapConfig_I(MoxConfig::CONFIG_INI, "unused.conf", true));
    stat_.reset(new IcapClientStat(self_, record_.get(), boost::shared_ptr<Net::Manager>()));
  }
  ~ScanTest() override {
    Config.reset();
    Log.reset();
  }
  // The record once the child's pending sums are folded in, as the reactor
  // does before each wait.
  long long Record(manager_values key) {
    stat_->Fold();
    long long value = 0;
    record_->get(key, value);
    return value;
  }

  icaptest::TestLog log_{9};
  testsupport::TempDir dir_;
  boost::shared_ptr<ChildCounterBoard> counters_;
  boost::shared_ptr<ChildFlagBoard> flags_;
  boost::shared_ptr<ManagerCounters> record_;
  Scb_Child_proxy<true> self_;
  Scb_Child_proxy<true> other_;
  boost::shared_ptr<IcapClientStat> stat_;
};

TEST_F(ScanTest, ClientStatisticsCountOnlyWithCounterFile) {
  stat_->ReqAdd(1);
  stat_->RxAdd(10);
  stat_->TxAdd(20);
  EXPECT_EQ(1, self_.Get(REQUESTS_TOTAL));
  for (manager_values key : {REQUESTS_MINUTE, TRAFFIC_MINUTE, TRAFFIC_RECEIVED, TRAFFIC_SENT}) EXPECT_EQ(0, Record(key));

  Config->icapserver_statistics.counterstatisticsfile = dir_.file("counters");
  stat_->ReqAdd(2);
  stat_->RxAdd(10);
  stat_->TxAdd(20);
  EXPECT_EQ(3, self_.Get(REQUESTS_TOTAL));
  EXPECT_EQ(2, Record(REQUESTS_MINUTE));
  EXPECT_EQ(30, Record(TRAFFIC_MINUTE));
  EXPECT_EQ(10, Record(TRAFFIC_RECEIVED));
  EXPECT_EQ(20, Record(TRAFFIC_SENT));

  stat_->SetEngineBusy(true);
  EXPECT_TRUE(self_.GetFlag(ENGINE_BUSY_FLAG));
  EXPECT_FALSE(other_.GetFlag(ENGINE_BUSY_FLAG));
  self_.Set(CONNECTIONS_ACTIVE, 4);
  self_.Set(CONNECTIONS_TOTAL, 9);
  EXPECT_EQ(4, stat_->ActiveConnCount());
  EXPECT_EQ(9, stat_->TotalConnCount());
}

// A descriptor handler with nothing to do.
class NoWork : public Net::IHandler {
 public:
  bool busy(boost::weak_ptr<Net::Fd>) const override { return false; }
  void shutdown(boost::weak_ptr<Net::Fd>) override {}
  void poll_in(boost::weak_ptr<Net::Fd>) override {}
  void poll_out(boost::weak_ptr<Net::Fd>) override {}
  void poll_in_timeout(boost::weak_ptr<Net::Fd>) override {}
  void poll_out_timeout(boost::weak_ptr<Net::Fd>) override {}
};

// A pipe whose read end a reactor watches; a byte in it ends the turn.
class TurnPipe {
 public:
  TurnPipe() {
    int ends[2] = {-1, -1};
    EXPECT_EQ(0, pipe2(ends, O_NONBLOCK));
    write_end_ = ends[1];
    fd_.reset(new Net::Fd_IO(boost::shared_ptr<Net::IHandler>(new NoWork()), -1, -1, ends[0], false));
  }
  ~TurnPipe() { close(write_end_); }
  void Arm(const boost::shared_ptr<Net::Manager>& reactor) {
    reactor->SetPoll(boost::weak_ptr<Net::Fd>(fd_), Net::POLL_READ);
  }
  void Fill() { EXPECT_EQ(1, write(write_end_, "r", 1)); }
  void Drain() {
    char bytes[16];
    while (read(fd_->get_fd(), bytes, sizeof bytes) > 0) {
    }
  }

 private:
  boost::shared_ptr<Net::Fd_IO> fd_;
  int write_end_;
};

time_t g_clock_now = 2000000;
time_t StepClock() { return g_clock_now; }

// The child's share of the manager's record is added up in the child and
// reaches the record in one step when the reactor is about to sleep (not
// while work is ready), at the first change in a new second, and when the
// statistics object goes.
TEST_F(ScanTest, SharesReachTheRecordBeforeTheReactorSleeps) {
  Net::Manager::SetClock(StepClock);
  Net::Manager::UpdateTime();
  Config->icapserver_statistics.counterstatisticsfile = dir_.file("counters");
  boost::shared_ptr<Net::Manager> reactor(new Net::Manager());
  boost::shared_ptr<IcapClientStat> stat(new IcapClientStat(self_, record_.get(), reactor));
  TurnPipe turn;
  // The record when the reactor publishes (this hook comes after the
  // statistics' own); it then lets the turn end.
  std::vector<std::vector<long long> > published;
  reactor->AddBeforeWait([] { return true; },
                         [&] {
                           std::vector<long long> values;
                           for (manager_values key : {TRAFFIC_RECEIVED, TRAFFIC_SENT, TRAFFIC_MINUTE, REQUESTS_MINUTE,
                                                      CLEAN_TRAFFIC, ENGINE_ERRORS}) {
                             long long value = 0;
                             record_->get(key, value);
                             values.push_back(value);
                           }
                           published.push_back(values);
                           turn.Fill();
                         });
  const auto raw = [&](manager_values key) {
    long long value = -1;
    record_->get(key, value);
    return value;
  };

  stat->RxAdd(1000);
  stat->TxAdd(24);
  stat->RxAdd(300);
  stat->ReqAdd(1);
  MoxCheckResult clean;
  clean.verdict = MOX_RES_OK;
  stat->ReqAdd(boost::shared_ptr<ObjectStream>(new FakeObject(dir_.file("none"), "http://x.test/")), 777, clean);
  stat->EngineErrorAdd();
  EXPECT_EQ(0, raw(TRAFFIC_RECEIVED)) << "nothing reaches the record before the reactor sleeps";

  // Work is ready: the turn serves it without publishing.
  turn.Fill();
  turn.Arm(reactor);
  reactor->Start(true);
  EXPECT_TRUE(published.empty());
  EXPECT_EQ(0, raw(TRAFFIC_RECEIVED));
  turn.Drain();

  // Nothing is ready: everything is published before the poll waits.
  turn.Arm(reactor);
  reactor->Start(true);
  ASSERT_EQ(1u, published.size());
  EXPECT_EQ((std::vector<long long>{1300, 24, 1324, 1, 777, 1}), published[0]);
  turn.Drain();

  // A child that never sleeps still folds at the first change in a new second.
  stat->TxAdd(5);
  EXPECT_EQ(24, raw(TRAFFIC_SENT));
  ++g_clock_now;
  Net::Manager::UpdateTime();
  stat->TxAdd(6);  // its first key folds what came before
  EXPECT_EQ(29, raw(TRAFFIC_SENT));
  EXPECT_EQ(1324 + 5 + 6, raw(TRAFFIC_MINUTE));

  // What the object holds when it goes is added then.
  stat->TxAdd(7);
  stat.reset();
  EXPECT_EQ(42, raw(TRAFFIC_SENT));
  Net::Manager::SetClock(nullptr);
  Net::Manager::UpdateTime();
}

TEST_F(ScanTest, ManagerFoldsDeadChildren) {
  IcapServerStat stat(Scb_Child_proxy<false>(counters_, flags_), record_);
  other_.Set(REQUESTS_TOTAL, 5);
  other_.Set(CONNECTIONS_TOTAL, 7);
  other_.Set(CONNECTIONS_ACTIVE, 1);
  stat.ChildDied(Ipc::Pid(999999));
  EXPECT_EQ(5, Record(DEAD_REQUESTS_TOTAL));
  EXPECT_EQ(7, Record(DEAD_CONNECTIONS_TOTAL));
  EXPECT_EQ(1, Record(DEAD_CONNECTIONS_ACTIVE));
  try {
    stat.ChildDied(Ipc::Pid(424242));
    FAIL() << "a child without slot was folded";
  } catch (const Ipc::Error& e) {
    EXPECT_EQ(std::string("get(): process not found"), e.what());
  }
  stat.CheckAvg();  // within the first minute: nothing taken
  EXPECT_EQ(0, stat.requests_per_min());
}

TEST_F(ScanTest, CounterFile) {
  IcapServerStat stat(Scb_Child_proxy<false>(counters_, flags_), record_);
  const std::string path = dir_.file("counters");
  stat.StoreCounters();  // no file configured
  EXPECT_FALSE(testsupport::FileExists(path));

  Config->icapserver_statistics.counterstatisticsfile = path;
  testsupport::WriteFile(path, std::string(5000, 'x'));
  self_.Set(REQUESTS_TOTAL, 3);
  other_.Set(REQUESTS_TOTAL, 4);
  self_.Set(CONNECTIONS_ACTIVE, 2);
  self_.SetFlag(IDLE_FLAG, true);
  stat_->RxAdd(1048576);
  stat_->TxAdd(524288);
  stat_->Fold();  // the child's turn ends
  stat.StoreCounters();
  EXPECT_EQ(
      "total_requests\t7\ninfected_requests\t0\nprotected_requests\t0\nerror_requests\t0\nrequests_per_min\t0\n"
      "processed_traffic\t1.500\nclean_traffic\t0.000\ninfected_traffic\t0.000\ntraffic_per_min\t0.000\n"
      "engine_errors\t0\ntotal_connections\t2\ntotal_processes\t2\nidle_processes\t1\n",
      testsupport::ReadFile(path));

  Config->icapserver_statistics.counterstatisticsfile = dir_.file("no/such/folder/counters");
  stat.StoreCounters();
  EXPECT_TRUE(log_.Contains("Cannot open counter statistics file " + dir_.file("no/such/folder/counters")));
}

MoxCheckResult Result(MoxScanRes verdict) {
  MoxCheckResult result;
  result.verdict = verdict;
  result.warning_names = {"W1", "W2"};
  result.infected_names = {"EICAR-Test", "Other"};
  result.suspicious_names = {"S1"};
  result.cured_names = {"C1", "C2"};
  return result;
}

TEST(EngineResultStr, WordsAndNames) {
  const struct {
    int verdict;
    const char* word;
    const char* with_names;  // separator '|', name separator '+'
  } cases[] = {
      {0, "OK", "OK"},
      {1, "INFECTED", "INFECTED|EICAR-Test+Other"},
      {2, "CURED", "CURED|C1+C2"},
      {3, "INFECTED", "INFECTED|EICAR-Test+Other"},
      {4, "OK", "OK"},
      {5, "WARNING", "WARNING|W1+W2"},
      {6, "SUSPICION", "SUSPICION|S1"},
      {7, "PROTECTED", "PROTECTED"},
      {8, "CORRUPTED", "CORRUPTED"},
      {9, "OK", "OK"},
      {10, "ERROR", "ERROR"},
      {11, "OK", "OK"},
      {-1, "OK", "OK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verdict);
    const MoxCheckResult result = Result(static_cast<MoxScanRes>(c.verdict));
    EXPECT_EQ(c.word, engine_result_str<MoxScanRes>(result));
    EXPECT_EQ(c.with_names, engine_result_str<MoxCheckResult>(result, '|', '+'));
  }
  // A verdict that reports names keeps its separator with an empty list.
  MoxCheckResult bare;
  bare.verdict = MOX_RES_INFECTED;
  EXPECT_EQ("INFECTED ", engine_result_str<MoxCheckResult>(bare, ' ', ' '));
}

// The verdict keys change only while counter statistics are gathered; engine
// errors always.
TEST_F(ScanTest, VerdictCounters) {
  boost::shared_ptr<FakeObject> object(new FakeObject(""));
  stat_->ReqAdd(object, 100, Result(MOX_RES_INFECTED));
  stat_->EngineErrorAdd();
  for (manager_values key : {INFECTED_REQUESTS, INFECTED_TRAFFIC}) EXPECT_EQ(0, Record(key));
  EXPECT_EQ(1, Record(ENGINE_ERRORS));

  Config->icapserver_statistics.counterstatisticsfile = dir_.file("counters");
  const struct {
    MoxScanRes verdict;
    long long clean_traffic, infected_requests, infected_traffic, protected_requests, error_requests;
  } cases[] = {
      {MOX_RES_OK, 100, 0, 0, 0, 0},          {MOX_RES_INFECTED, 0, 1, 100, 0, 0},
      {MOX_RES_CURED, 0, 1, 100, 0, 0},       {MOX_RES_NOT_CURED, 0, 1, 100, 0, 0},
      {MOX_RES_NO_ACTION, 0, 0, 0, 0, 0},     {MOX_RES_WARNING, 0, 1, 100, 0, 0},
      {MOX_RES_SUSPICION, 0, 1, 100, 0, 0},   {MOX_RES_PROTECTED, 0, 0, 0, 1, 0},
      {MOX_RES_CORRUPTED, 0, 0, 0, 0, 0},     {MOX_RES_DELETED, 0, 0, 0, 0, 0},
      {MOX_RES_ERROR, 0, 0, 0, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verdict);
    const long long before[] = {Record(CLEAN_TRAFFIC), Record(INFECTED_REQUESTS), Record(INFECTED_TRAFFIC),
                                Record(PROTECTED_REQUESTS), Record(ERROR_REQUESTS)};
    stat_->ReqAdd(object, 100, Result(c.verdict));
    EXPECT_EQ(c.clean_traffic, Record(CLEAN_TRAFFIC) - before[0]);
    EXPECT_EQ(c.infected_requests, Record(INFECTED_REQUESTS) - before[1]);
    EXPECT_EQ(c.infected_traffic, Record(INFECTED_TRAFFIC) - before[2]);
    EXPECT_EQ(c.protected_requests, Record(PROTECTED_REQUESTS) - before[3]);
    EXPECT_EQ(c.error_requests, Record(ERROR_REQUESTS) - before[4]);
  }
  // Neither these nor the connection counters touch the object count.
  EXPECT_EQ(0, self_.Get(REQUESTS_TOTAL));
  stat_->ConnAdd(2);
  stat_->ConnDel(1);
  EXPECT_EQ(1, stat_->ActiveConnCount());
  EXPECT_EQ(2, stat_->TotalConnCount());
}

std::vector<std::string> Split(const std::string& line, char separator) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t end = line.find(separator, start);
    fields.push_back(line.substr(start, end - start));
    if (end == std::string::npos) return fields;
    start = end + 1;
  }
}

TEST_F(ScanTest, PerObjectRecords) {
  boost::shared_ptr<FakeObject> object(new FakeObject("", "http://x.test/a\tb\nc\r\nd", "10.0.0.9\t\n"));
  // No sink configured: no record.
  stat_->ReqAdd(object, 5, Result(MOX_RES_OK));
  EXPECT_EQ("", stat_->BufferedRecords());

  Config->icapserver_statistics.avstatisticsfile = dir_.file("records");
  Config->locale.dateformat = "%Y/%m/%d";
  Config->locale.timeformat = "%H.%M";
  IcapClientStat stat(self_, record_.get(), boost::shared_ptr<Net::Manager>());
  EXPECT_TRUE(stat.HasSinks());
  const struct {
    MoxCheckResult result;
    std::vector<std::string> verdict_fields;
  } cases[] = {
      {Result(MOX_RES_INFECTED), {"INFECTED", "EICAR-Test,Other"}},
      {Result(MOX_RES_CURED), {"CURED", "C1,C2"}},
      {MoxCheckResult(), {"ERROR"}},
      {Result(MOX_RES_DELETED), {"OK"}},
  };
  for (const auto& c : cases) stat.ReqAdd(object, 1234567890123LL, c.result);
  MoxCheckResult unnamed;
  unnamed.verdict = MOX_RES_WARNING;
  stat.ReqAdd(object, 0, unnamed);

  const std::vector<std::string> lines = Split(stat.BufferedRecords(), '\n');
  ASSERT_EQ(6u, lines.size());  // five records and the empty text after the last LF
  EXPECT_EQ("", lines[5]);
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(lines[i]);
    const std::vector<std::string> fields = Split(lines[i], '\t');
    const std::vector<std::string>& verdict = cases[i].verdict_fields;
    ASSERT_EQ(4 + verdict.size(), fields.size());
    EXPECT_TRUE(std::regex_match(fields[0], std::regex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}\\.[0-9]{2}")));
    EXPECT_EQ("1234567890123", fields[1]);
    for (size_t v = 0; v < verdict.size(); ++v) EXPECT_EQ(verdict[v], fields[2 + v]);
    EXPECT_EQ("10.0.0.9  ", fields[fields.size() - 2]);
    EXPECT_EQ("http://x.test/a b c  d", fields.back());
  }
  const std::vector<std::string> warning = Split(lines[4], '\t');
  ASSERT_EQ(6u, warning.size());
  EXPECT_EQ("0", warning[1]);
  EXPECT_EQ("WARNING", warning[2]);
  EXPECT_EQ("", warning[3]);

  // A flush hands the records to the configured sink only (which keeps them
  // while it has no file open) and empties the buffer; a flush of nothing
  // hands nothing on.
  const int64_t size = static_cast<int64_t>(stat.BufferedRecords().size());
  stat.Store_Runtime_stat();
  EXPECT_EQ("", stat.BufferedRecords());
  EXPECT_EQ(size, stat.sinks()->file()->PendingBytes());
  EXPECT_EQ(0, stat.sinks()->socket()->PendingBytes());
  stat.Store_Runtime_stat();
  EXPECT_EQ(size, stat.sinks()->file()->PendingBytes());
}

time_t g_now = 1000000;
time_t FakeClock() { return g_now; }

// The per-minute values are the counts of the elapsed period, taken once at
// least 60 seconds have passed.
TEST_F(ScanTest, PerMinuteValues) {
  Net::Manager::SetClock(FakeClock);
  Config->icapserver_statistics.counterstatisticsfile = dir_.file("counters");
  IcapServerStat stat(Scb_Child_proxy<false>(counters_, flags_), record_);
  stat_->ReqAdd(3);
  stat_->RxAdd(1000);
  g_now += 59;
  stat.CheckAvg();
  EXPECT_EQ(0, stat.requests_per_min());
  EXPECT_EQ(3, Record(REQUESTS_MINUTE));
  g_now += 1;
  stat.CheckAvg();
  EXPECT_EQ(3, stat.requests_per_min());
  EXPECT_EQ(1000, stat.traffic_per_min());
  EXPECT_EQ(0, Record(REQUESTS_MINUTE));
  EXPECT_EQ(0, Record(TRAFFIC_MINUTE));
  EXPECT_EQ(1000, Record(TRAFFIC_RECEIVED));
  // The next period starts at the step: nothing counted, nothing taken.
  stat_->ReqAdd(1);
  stat_->Fold();
  g_now += 30;
  stat.CheckAvg();
  EXPECT_EQ(3, stat.requests_per_min());
  g_now += 35;
  stat.CheckAvg();
  EXPECT_EQ(1, stat.requests_per_min());
  EXPECT_EQ(0, stat.traffic_per_min());
  Net::Manager::SetClock(nullptr);
}

}  // namespace
}  // namespace IcapServer
