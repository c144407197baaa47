// The child's statistics, the object engine as it stands before scanning
// exists, the checking queue's pause and the manager's statistics.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/shared_ptr.hpp>
#include <string>

#include "icapserver/scan/IcapClientStat.h"
#include "icapserver/scan/IcapObjectEngine.h"
#include "icapserver/scan/IcapServerStat.h"
#include "icapserver/server/Globals.h"
#include "icapserver/server/IcapConfig.h"
#include "icapserver/server/ObjectStream.h"
#include "tests/icapserver/icap/IcapTestLog.h"

namespace IcapServer {
namespace {

class FakeObject : public ObjectStream {
 public:
  explicit FakeObject(const std::string& file) : file_(file), url_("http://a.test/f"), ip_("10.1.2.3"), method_("RESPMOD") {}
  const std::string& getFileName() override { return file_; }
  bool isChangable() override { return true; }
  void setAvStatus(AvObjectStatus s, const char*) override {
    status = s;
    no_cache_before_status = no_cache;
  }
  const std::string& getUrl() override { return url_; }
  const std::string& getIP() override { return ip_; }
  const std::string& getMethod() override { return method_; }
  void setNoCache() override { no_cache = true; }

  AvObjectStatus status = AV_STATUS_NONE;
  bool no_cache = false;
  bool no_cache_before_status = false;

 private:
  std::string file_, url_, ip_, method_;
};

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
  long long Record(manager_values key) {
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

// Every complete body is passed; bodies the engine need not see are passed
// as not cacheable before their status is set.
TEST_F(ScanTest, ObjectEnginePassesBodies) {
  IcapObjectEngine engine(stat_, nullptr, boost::weak_ptr<Net::Manager>());
  EXPECT_TRUE(engine.bases_available);
  EXPECT_FALSE(engine.refresh_needed);
  testsupport::WriteFile(dir_.file("body"), "some bytes");
  testsupport::WriteFile(dir_.file("empty"), "");
  const struct {
    std::string file;
    bool no_cache;
  } cases[] = {{dir_.file("body"), false}, {dir_.file("empty"), true}, {"", true}, {dir_.file("missing"), true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    boost::shared_ptr<FakeObject> object(new FakeObject(c.file));
    engine.ProcessObject(object);
    EXPECT_EQ(AV_STATUS_PASSED, object->status);
    EXPECT_EQ(c.no_cache, object->no_cache);
    EXPECT_EQ(c.no_cache, object->no_cache_before_status);
  }
  EXPECT_TRUE(log_.Contains("Url=http://a.test/f File=" + dir_.file("missing") + " lstat(): "));
  EXPECT_EQ(1, self_.Get(REQUESTS_TOTAL));

  boost::shared_ptr<FakeObject> filtered(new FakeObject(dir_.file("body")));
  engine.FilterObject(filtered);
  EXPECT_EQ(AV_STATUS_NONE, filtered->status);
  EXPECT_EQ(2, self_.Get(REQUESTS_TOTAL));
  EXPECT_TRUE(log_.Contains("RESPMOD 10.1.2.3 http://a.test/f FILTERED"));

  engine.Sleep(true);
  EXPECT_TRUE(engine.Sleeping());
  EXPECT_TRUE(log_.Contains("Sleep: SLEEP=ON"));
  engine.Sleep(false);
  EXPECT_FALSE(engine.Sleeping());
  EXPECT_TRUE(log_.Contains("Sleep: SLEEP=OFF"));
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

}  // namespace
}  // namespace IcapServer
