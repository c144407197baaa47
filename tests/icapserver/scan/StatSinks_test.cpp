// The statistics sinks of a child: a real TCP collector (a listening socket
// of the test) and the statistics file, driven by a reactor whose clock the
// test moves; the sink handler's own states over a pipe; two processes
// appending to one statistics file.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/shared_ptr.hpp>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "icapserver/net/Events.h"
#include "icapserver/net/Fd_IO.h"
#include "icapserver/net/Manager.h"
#include "icapserver/net/MemBuff.h"
#include "icapserver/scan/IcapClientStat.h"
#include "icapserver/scan/StatFile.h"
#include "icapserver/scan/StatHandler.h"
#include "icapserver/server/Child.h"
#include "icapserver/server/Globals.h"
#include "icapserver/server/IcapConfig.h"
#include "tests/icapserver/icap/IcapTestLog.h"
#include "tests/icapserver/scan/ScanTestObjects.h"

namespace IcapServer {
namespace {

time_t g_stat_now = 2000000;
time_t StatClock() { return g_stat_now; }

// Keeps every poll of the reactor from waiting: an event due at every turn.
class Tick : public Net::Events::Callback {
 public:
  bool Fn(int, void*) override { return true; }
};

size_t Count(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// A statistics collector: a TCP listener on 127.0.0.1 that takes the lines.
class Collector {
 public:
  explicit Collector(int port = 0) : listen_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), conn_(-1) {
    int one = 1;
    setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address = Address(port);
    if (bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listen_, 8) != 0)
      throw std::runtime_error("collector: cannot listen");
    socklen_t length = sizeof address;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~Collector() { Close(); }

  static sockaddr_in Address(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return address;
  }
  int port() const { return port_; }

  bool Accept() {
    pollfd p = {listen_, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return false;
    conn_ = accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    return conn_ >= 0;
  }
  // Takes what has arrived, without waiting.
  void ReadAvailable() {
    char bytes[65536];
    ssize_t n;
    while (conn_ >= 0 && (n = read(conn_, bytes, sizeof bytes)) > 0) text_.append(bytes, static_cast<size_t>(n));
  }
  const std::string& text() const { return text_; }
  void Close() {
    if (conn_ >= 0) close(conn_);
    if (listen_ >= 0) close(listen_);
    conn_ = listen_ = -1;
  }

 private:
  int listen_;
  int conn_;
  int port_;
  std::string text_;
};

// A reactor on the test's clock, the boards of a few children, the manager's
// record, a configuration and a report log.
class SinkTest : public ::testing::Test {
 protected:
  SinkTest()
      : counters_(new ChildCounterBoard(8)),
        flags_(new ChildFlagBoard(8)),
        record_(new ManagerCounters()),
        board_(Scb_Child_proxy<true>::Bind(getpid(), counters_, flags_)) {
    signal(SIGPIPE, SIG_IGN);
    Net::Manager::SetClock(StatClock);
    Net::Manager::UpdateTime();
    Log = log_.log();
    Config.reset(new IcapConfig_I(MoxConfig::CONFIG_INI, "unused.conf", true));
    NewReactor();
  }
  ~SinkTest() override {
    reactor_.reset();
    Config.reset();
    Log.reset();
    Net::Manager::SetClock(nullptr);
    signal(SIGPIPE, SIG_DFL);
  }

  void NewReactor() {
    reactor_.reset(new Net::Manager());
    boost::shared_ptr<Net::Events> events = reactor_->GetEvents().lock();
    events->AddEvent(boost::shared_ptr<Net::Events::Callback>(new Tick()), 0, nullptr);
  }
  void Advance(int seconds) {
    g_stat_now += seconds;
    Net::Manager::UpdateTime();
  }
  // Turns the reactor until done() holds, reading what reached the
  // collector before each check.
  bool Pump(const std::function<bool()>& done, Collector* collector = nullptr, int turns = 5000) {
    for (int i = 0; i < turns; ++i) {
      if (collector) collector->ReadAvailable();
      if (done()) return true;
      reactor_->Start(true);
    }
    if (collector) collector->ReadAvailable();
    return done();
  }
  // Records of the given URLs, flushed as one batch; returns their text.
  std::string Flush(IcapClientStat& stat, const std::vector<std::string>& urls) {
    MoxCheckResult clean;
    clean.verdict = MOX_RES_OK;
    for (const std::string& url : urls) {
      boost::shared_ptr<scantest::FakeObject> object(new scantest::FakeObject("", url));
      stat.ReqAdd(object, 42, clean);
    }
    const std::string text = stat.BufferedRecords();
    stat.Store_Runtime_stat();
    return text;
  }
  std::vector<std::string> Urls(const std::string& prefix, int count) {
    std::vector<std::string> urls;
    for (int i = 0; i < count; ++i) urls.push_back("http://" + prefix + ".test/" + std::to_string(i));
    return urls;
  }

  icaptest::TestLog log_{10};
  testsupport::TempDir dir_;
  boost::shared_ptr<ChildCounterBoard> counters_;
  boost::shared_ptr<ChildFlagBoard> flags_;
  boost::shared_ptr<ManagerCounters> record_;
  Scb_Child_proxy<true> board_;
  boost::shared_ptr<Net::Manager> reactor_;
};

// The collector gets the records of each flush; when it goes away the write
// error is logged, the records made meanwhile wait, a connect is tried every
// 10 seconds, and once the collector is back they all arrive.
TEST_F(SinkTest, CollectorDownAndBackUp) {
  std::unique_ptr<Collector> collector(new Collector());
  const int port = collector->port();
  Config->icapserver_statistics.avstatisticsaddress = Collector::Address(port);
  IcapClientStat stat(board_, record_.get(), reactor_);
  const boost::shared_ptr<StatHandler>& sink = stat.sinks()->socket();

  Advance(9);
  reactor_->Start(true);
  EXPECT_FALSE(sink->HasIdleFd()) << "connected before 10 seconds";
  Advance(1);
  ASSERT_TRUE(Pump([&] { return sink->HasIdleFd(); }));
  EXPECT_TRUE(log_.Contains("Connection to statistic done : 127.0.0.1:" + std::to_string(port)));
  ASSERT_TRUE(collector->Accept());

  std::string expected = Flush(stat, Urls("first", 3));
  expected += Flush(stat, Urls("second", 2));
  ASSERT_TRUE(Pump([&] { return collector->text() == expected && sink->HasIdleFd(); }, collector.get()))
      << collector->text();
  EXPECT_EQ(5u, Lines(collector->text()).size());
  EXPECT_TRUE(stat.sinks()->file()->PendingBytes() == 0 && !stat.sinks()->file()->HasIdleFd());

  // The collector goes away: some flush fails. What went into a write that
  // failed on the way is not written again; a write refused at once keeps
  // its records for the next connection.
  collector->Close();
  const std::string error = "Write error to 127.0.0.1:" + std::to_string(port) + " :write";
  std::string last_batch;
  for (int i = 0; i < 20 && !log_.Contains(error); ++i) {
    last_batch = Flush(stat, Urls("lost" + std::to_string(i), 1));
    Pump([&] { return sink->HasIdleFd() || log_.Contains(error); });
  }
  ASSERT_TRUE(log_.Contains(error)) << log_.Text();
  EXPECT_FALSE(sink->HasIdleFd());
  std::string kept;
  if (sink->PendingBytes() != 0) {
    EXPECT_EQ(static_cast<int64_t>(last_batch.size()), sink->PendingBytes());
    kept = last_batch;
  }

  // While it is down the records wait and each attempt is logged.
  kept += Flush(stat, Urls("kept-a", 3));
  const std::string refused = "Cannot connect to 127.0.0.1:" + std::to_string(port) + " : connect";
  Advance(9);
  reactor_->Start(true);
  EXPECT_EQ(0u, Count(log_.Text(), refused));
  Advance(1);
  ASSERT_TRUE(Pump([&] { return Count(log_.Text(), refused) == 1; }));
  kept += Flush(stat, Urls("kept-b", 2));
  EXPECT_EQ(static_cast<int64_t>(kept.size()), sink->PendingBytes());

  // Back up: the next attempt, 10 seconds after the last, connects and the
  // records that waited go out at once; later ones follow.
  collector.reset(new Collector(port));
  Advance(9);
  reactor_->Start(true);
  EXPECT_EQ(static_cast<int64_t>(kept.size()), sink->PendingBytes());
  Advance(1);
  ASSERT_TRUE(Pump([&] { return sink->PendingBytes() == 0 && sink->HasIdleFd(); }));
  ASSERT_TRUE(collector->Accept());
  ASSERT_TRUE(Pump([&] { return collector->text() == kept; }, collector.get())) << collector->text();
  kept += Flush(stat, Urls("after", 2));
  ASSERT_TRUE(Pump([&] { return collector->text() == kept && sink->HasIdleFd(); }, collector.get()))
      << collector->text();
  EXPECT_EQ(1u, Count(log_.Text(), refused));
}

// A sink strategy that only counts what the handler asks of it.
class CountingNotify : public StatHandler::Notify {
 public:
  void fd_create(boost::weak_ptr<StatHandler>) override { ++creates; }
  void fd_error(boost::weak_ptr<StatHandler>, boost::weak_ptr<Net::Fd_IO>) override { ++errors; }
  void fd_write_ready(boost::weak_ptr<StatHandler>, boost::weak_ptr<Net::Fd_IO>) override { ++write_readies; }
  std::string target() const override { return "test sink"; }
  int creates = 0, errors = 0, write_readies = 0;
};

boost::shared_ptr<Net::MemBuff> Batch(char fill, int64_t size) {
  return boost::shared_ptr<Net::MemBuff>(new Net::MemBuff(std::string(static_cast<size_t>(size), fill)));
}

// While no descriptor takes them, batches collect up to the limit; past it
// all of them are dropped, and each drop is logged once.
TEST_F(SinkTest, PendingDataDroppedPastTheLimit) {
  boost::shared_ptr<CountingNotify> notify(new CountingNotify());
  boost::shared_ptr<StatHandler> handler(new StatHandler(boost::weak_ptr<Net::IPoller>(reactor_), notify));
  handler->Start();
  EXPECT_EQ(1, notify->creates);
  const std::string dropped = "Statistics records for test sink dropped";
  for (int i = 0; i < 5; ++i) handler->AddStat(Batch('a', 1048576));
  EXPECT_EQ(StatHandler::kMaxPending, handler->PendingBytes());
  EXPECT_FALSE(log_.Contains(dropped));
  handler->AddStat(Batch('b', 1));
  EXPECT_EQ(0, handler->PendingBytes());
  EXPECT_EQ(1u, Count(log_.Text(), dropped));
  EXPECT_TRUE(log_.Contains(dropped + ": 5242881 bytes waiting"));

  handler->AddStat(Batch('c', 10));
  EXPECT_EQ(10, handler->PendingBytes());
  handler->AddStat(Batch('d', StatHandler::kMaxPending));
  EXPECT_EQ(0, handler->PendingBytes());
  EXPECT_EQ(2u, Count(log_.Text(), dropped));
}

// The handler over a pipe whose reader the test plays: a batch that arrives
// while a write runs goes out with it, and so do batches that arrive after
// the running write grew past the limit; nothing is written twice.
class PipeSinkTest : public SinkTest {
 protected:
  PipeSinkTest() : notify_(new CountingNotify()) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    read_end_ = ends[0];
    fcntl(read_end_, F_SETFL, O_NONBLOCK);
    handler_.reset(new StatHandler(boost::weak_ptr<Net::IPoller>(reactor_), notify_));
    handler_->StartFd(boost::shared_ptr<Net::Fd_IO>(new Net::Fd_IO(handler_, -1, -1, ends[1], false)));
  }
  ~PipeSinkTest() override {
    handler_.reset();
    if (read_end_ >= 0) close(read_end_);
  }
  void Drain() {
    char bytes[65536];
    ssize_t n;
    while ((n = read(read_end_, bytes, sizeof bytes)) > 0) received_.append(bytes, static_cast<size_t>(n));
  }
  bool PumpPipe(const std::function<bool()>& done) {
    for (int i = 0; i < 20000; ++i) {
      Drain();
      if (done()) return true;
      reactor_->Start(true);
    }
    return done();
  }

  boost::shared_ptr<CountingNotify> notify_;
  boost::shared_ptr<StatHandler> handler_;
  int read_end_;
  std::string received_;
};

TEST_F(PipeSinkTest, BatchesJoinTheRunningWrite) {
  const boost::weak_ptr<Net::Fd_IO> none;
  EXPECT_FALSE(handler_->Busy(none));
  // Larger than a pipe holds: the write stays unfinished after the first
  // writable event.
  handler_->AddStat(Batch('a', 300000));
  EXPECT_FALSE(handler_->HasIdleFd());
  EXPECT_TRUE(handler_->Busy(none));
  reactor_->Start(true);
  ASSERT_EQ(1, notify_->write_readies);
  handler_->AddStat(Batch('b', 1000));
  std::string expected = std::string(300000, 'a') + std::string(1000, 'b');
  ASSERT_TRUE(PumpPipe([&] { return handler_->HasIdleFd(); }));
  EXPECT_EQ(expected, received_);
  EXPECT_FALSE(handler_->Busy(none));
  EXPECT_EQ(0, handler_->PendingBytes());

  // A running write past the limit takes no more; the batches that follow
  // are kept and written after it.
  received_.clear();
  handler_->AddStat(Batch('c', StatHandler::kMaxPending));
  reactor_->Start(true);
  handler_->AddStat(Batch('d', 100));
  handler_->AddStat(Batch('e', 100));
  handler_->AddStat(Batch('f', 100));
  expected = std::string(StatHandler::kMaxPending, 'c') + std::string(100, 'd') + std::string(100, 'e') +
             std::string(100, 'f');
  ASSERT_TRUE(PumpPipe([&] { return handler_->HasIdleFd(); }));
  EXPECT_EQ(expected.size(), received_.size());
  EXPECT_TRUE(expected == received_);
  EXPECT_FALSE(log_.Contains("dropped"));
  EXPECT_EQ(0, notify_->errors);
}

// A reopen request takes effect after the current write: the handler then
// lets go of the descriptor and asks for a new one. A descriptor that fails
// at the start of a write is given up, and its data waits for the next one.
TEST_F(PipeSinkTest, ReopenAndFailure) {
  handler_->RequestReopen();
  handler_->AddStat(Batch('a', 10));
  ASSERT_TRUE(PumpPipe([&] { return received_.size() == 10 && notify_->creates == 1; }));
  EXPECT_FALSE(handler_->ReopenRequested());
  EXPECT_FALSE(handler_->HasIdleFd());

  int ends[2];
  ASSERT_EQ(0, pipe2(ends, O_CLOEXEC));
  close(ends[0]);
  handler_->StartFd(boost::shared_ptr<Net::Fd_IO>(new Net::Fd_IO(handler_, -1, -1, ends[1], false)));
  handler_->RequestReopen();
  handler_->AddStat(Batch('b', 20));
  ASSERT_TRUE(PumpPipe([&] { return notify_->errors == 1; }));
  EXPECT_EQ(1, notify_->creates);
  EXPECT_FALSE(handler_->ReopenRequested());
  EXPECT_FALSE(handler_->HasIdleFd());
  EXPECT_EQ(20, handler_->PendingBytes());
}

// The statistics file: opened 10 seconds after start (and retried every 10
// seconds while that fails), records appended; after a reopen request the
// next batch still goes to the old file, and the file is created anew under
// its name 10 seconds later.
TEST_F(SinkTest, StatisticsFile) {
  const std::string folder = dir_.file("stats");
  const std::string path = folder + "/av.log";
  Config->icapserver_statistics.avstatisticsfile = path;
  IcapClientStat stat(board_, record_.get(), reactor_);
  const boost::shared_ptr<StatHandler>& sink = stat.sinks()->file();
  const std::string cannot_open = "Cannot open " + path + " file: open(): ";

  std::string early = Flush(stat, Urls("early", 2));
  Advance(10);
  ASSERT_TRUE(Pump([&] { return log_.Contains(cannot_open); }));
  Advance(10);
  ASSERT_TRUE(Pump([&] { return Count(log_.Text(), cannot_open) == 2; }));
  ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
  Advance(10);
  // The records made while it could not open are written at once.
  ASSERT_TRUE(Pump([&] { return sink->HasIdleFd() && testsupport::ReadFile(path) == early; }));
  struct stat info;
  ASSERT_EQ(0, ::stat(path.c_str(), &info));
  EXPECT_EQ(0u, info.st_mode & 0137);  // at most 0640

  std::string written = early + Flush(stat, Urls("one", 3));
  ASSERT_TRUE(Pump([&] { return testsupport::ReadFile(path) == written && sink->HasIdleFd(); }));

  const std::string old_path = folder + "/av.log.1";
  ASSERT_EQ(0, rename(path.c_str(), old_path.c_str()));
  stat.RequestReopen();
  written += Flush(stat, Urls("two", 1));
  ASSERT_TRUE(Pump([&] { return testsupport::ReadFile(old_path) == written; }));
  EXPECT_FALSE(testsupport::FileExists(path));
  const std::string later = Flush(stat, Urls("three", 2));
  Advance(10);
  ASSERT_TRUE(Pump([&] { return sink->HasIdleFd(); }));
  const std::string last = Flush(stat, Urls("four", 1));
  ASSERT_TRUE(Pump([&] { return testsupport::FileExists(path) && testsupport::ReadFile(path) == later + last; }))
      << testsupport::ReadFile(path);
  EXPECT_EQ(written, testsupport::ReadFile(old_path));
}

// The child's last flush runs when its reactor shuts down its events (here
// the shutdown comes from a timed event, as the child's request limit does):
// the records go to an idle file before the loop ends; a sink still waiting
// for its descriptor is not retried.
class ChildEventDouble : public Net::Events::Callback {
 public:
  ChildEventDouble(IcapClientStat* stat, Net::Manager* reactor) : stat_(stat), reactor_(reactor) {}
  bool Fn(int, void*) override {
    reactor_->Shutdown();
    return true;
  }
  void Shutdown(int, void*) override { stat_->Store_Runtime_stat(); }

 private:
  IcapClientStat* stat_;
  Net::Manager* reactor_;
};

TEST_F(SinkTest, LastFlushAtShutdown) {
  const std::string path = dir_.file("av.log");
  Config->icapserver_statistics.avstatisticsfile = path;
  Config->icapserver_statistics.avstatisticsaddress = Collector::Address(1);  // refuses
  IcapClientStat stat(board_, record_.get(), reactor_);
  Advance(10);
  ASSERT_TRUE(Pump([&] { return stat.sinks()->file()->HasIdleFd() && log_.Contains("Cannot connect"); }));

  MoxCheckResult clean;
  clean.verdict = MOX_RES_OK;
  stat.ReqAdd(boost::shared_ptr<scantest::FakeObject>(new scantest::FakeObject("", "http://last.test/")), 7, clean);
  const std::string records = stat.BufferedRecords();
  boost::shared_ptr<Net::Events> events = reactor_->GetEvents().lock();
  events->AddEvent(boost::shared_ptr<Net::Events::Callback>(new ChildEventDouble(&stat, reactor_.get())), 1, nullptr);
  Advance(1);
  reactor_->Start(false);
  EXPECT_EQ(records, testsupport::ReadFile(path));
  EXPECT_FALSE(stat.sinks()->file()->Busy(boost::weak_ptr<Net::Fd_IO>()));
  EXPECT_EQ(static_cast<int64_t>(records.size()), stat.sinks()->socket()->PendingBytes());
  EXPECT_TRUE(log_.Contains("SocketNotify::Shutdown()"));
}

// Moves the test's clock once, while the reactor polls: the events then
// fall due in the run after the poll.
class ClockStepDuringPoll : public Net::Events::Callback1 {
 public:
  explicit ClockStepDuringPoll(int seconds) : seconds_(seconds) {}
  bool BeforePoll(int, void*) override { return true; }
  bool AfterPoll(int, void*) override {
    g_stat_now += seconds_;
    Net::Manager::UpdateTime();
    return false;
  }

 private:
  int seconds_;
};

// A child that reaches its request limit shuts its reactor down from its
// timed event, after the poll, when the loop ends without giving the events
// their Shutdown call; the records of its last period still reach the file.
TEST_F(SinkTest, RequestLimitFlushesTheLastRecords) {
  const std::string path = dir_.file("av.log");
  Config->icapserver_statistics.avstatisticsfile = path;
  Config->icapserver_process.maxreqsperchild = 1;
  boost::shared_ptr<IcapClientStat> stat(new IcapClientStat(board_, record_.get(), reactor_));
  boost::shared_ptr<ChildEvent> events(new ChildEvent(reactor_, board_, stat));
  events->Start();
  Advance(10);
  ASSERT_TRUE(Pump([&] { return stat->sinks()->file()->HasIdleFd(); }));

  MoxCheckResult clean;
  clean.verdict = MOX_RES_OK;
  stat->ReqAdd(1);
  stat->ReqAdd(boost::shared_ptr<scantest::FakeObject>(new scantest::FakeObject("", "http://limit.test/")), 9, clean);
  const std::string records = stat->BufferedRecords();
  reactor_->GetEvents().lock()->AddEvent(
      boost::shared_ptr<Net::Events::Callback1>(new ClockStepDuringPoll(5)), nullptr);
  reactor_->Start(false);
  EXPECT_EQ(records, testsupport::ReadFile(path));
}

// Two children append to one statistics file at the same moments: every
// record arrives whole, none is lost.
TEST_F(SinkTest, TwoChildrenAppendToOneFile) {
  const std::string path = dir_.file("av.log");
  Config->icapserver_statistics.avstatisticsfile = path;
  const int kBatches = 150;
  const int kRecords = 20;
  int start[2];
  ASSERT_EQ(0, pipe(start));
  std::vector<pid_t> children;
  for (int k = 0; k < 2; ++k) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(start[1]);
      char go;
      int status = read(start[0], &go, 1) == 0 ? 0 : 2;
      NewReactor();
      Scb_Child_proxy<true> board = Scb_Child_proxy<true>::Bind(getpid(), counters_, flags_);
      {
        IcapClientStat stat(board, record_.get(), reactor_);
        Advance(10);
        if (!Pump([&] { return stat.sinks()->file()->HasIdleFd(); })) status = 3;
        for (int b = 0; b < kBatches && status == 0; ++b) {
          Flush(stat, Urls("child" + std::to_string(k) + "-" + std::to_string(b), kRecords));
          if (!Pump([&] { return stat.sinks()->file()->HasIdleFd(); })) status = 4;
        }
      }
      reactor_.reset();
      _exit(status);
    }
    children.push_back(pid);
  }
  close(start[0]);
  close(start[1]);  // both start now
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  const std::vector<std::string> lines = Lines(testsupport::ReadFile(path));
  EXPECT_EQ(static_cast<size_t>(2 * kBatches * kRecords), lines.size());
  std::set<std::string> urls;
  for (const std::string& line : lines) {
    const size_t url = line.rfind('\t');
    ASSERT_NE(std::string::npos, url) << line;
    EXPECT_EQ(4u, static_cast<size_t>(std::count(line.begin(), line.end(), '\t'))) << line;
    urls.insert(line.substr(url + 1));
  }
  EXPECT_EQ(static_cast<size_t>(2 * kBatches * kRecords), urls.size());
}

}  // namespace
}  // namespace IcapServer
