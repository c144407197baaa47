#include "icapserver/net/Manager.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "icapserver/net/Error.h"
#include "icapserver/net/Events.h"
#include "icapserver/net/Fd_IO.h"
#include "icapserver/net/ListenSocket.h"
#include "icapserver/net/ManagerImp.h"
#include "icapserver/net/NetSocket.h"
#include "tests/icapserver/net/NetTestUtil.h"
#include "tests/icapserver/net/SteppedWallClock.h"

namespace {

using nettest::RecordingHandler;
using nettest::SocketPair;
typedef boost::shared_ptr<RecordingHandler> HandlerPtr;
typedef boost::shared_ptr<Net::Fd_IO> FdPtr;
typedef std::vector<std::string> Calls;

// One end of a fresh socket pair as a registered-able descriptor; the other
// end stays in `peer`.
struct Endpoint {
  explicit Endpoint(int read_timeout = -1, int write_timeout = -1) : handler(new RecordingHandler()) {
    fd.reset(new Net::Fd_IO(handler, read_timeout, write_timeout, pair.release_a(), false));
    peer = pair.b;
  }
  void make_readable() { ASSERT_EQ(1, write(peer, "x", 1)); }
  // Each time the read side is ready, reads what came and arms it again.
  void keep_reading(Net::Manager* manager) {
    handler->on_in = [this, manager](boost::weak_ptr<Net::Fd>) {
      char bytes[16];
      int n = 0;
      fd->Read(bytes, sizeof bytes, n);
      manager->SetPoll(fd, 2);
    };
  }
  // A small send buffer, written until it takes no more: a write armed now
  // waits for the peer.
  void fill() {
    int size = 4096;
    setsockopt(fd->get_fd(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    const std::string block(65536, 'f');
    int count = 0;
    while (fd->Write(block.data(), block.size(), count) == Net::IO_DONE) {
    }
  }
  SocketPair pair;
  HandlerPtr handler;
  FdPtr fd;
  int peer;
};

// Counts the per-turn calls of the reactor's queue.
class TurnCounter : public Net::Events::Callback1 {
 public:
  bool BeforePoll(int, void*) override {
    ++before;
    return true;
  }
  bool AfterPoll(int, void*) override {
    ++after;
    return true;
  }
  int before = 0, after = 0;
};

class CountingTimed : public Net::Events::Callback {
 public:
  explicit CountingTimed(std::function<void()> fn) : fn_(fn) {}
  bool Fn(int, void*) override {
    if (fn_) fn_();
    return true;
  }
  void Shutdown(int, void*) override { ++shutdowns; }
  int shutdowns = 0;

 private:
  std::function<void()> fn_;
};

boost::shared_ptr<Net::Manager> NewManager() { return boost::shared_ptr<Net::Manager>(new Net::Manager()); }

// Time-outs are whole seconds, counted on a clock of milliseconds.
TEST(ManagerTimeouts, ExpiredAndDeadline) {
  struct Case {
    int64_t start;
    int timeout;
    int64_t now;
    bool expired;
    int deadline;
  } cases[] = {
      {100000, 5, 104000, false, 1000}, {100000, 5, 104999, false, 1},      {100000, 5, 105000, true, 0},
      {100999, 5, 105000, false, 999},  {100000, 5, 200000, true, 0},       {100000, 0, 500000, false, -1},
      {100000, -1, 500000, false, -1},  {100000, 5, 90000, false, 15000},   {0, INT_MAX, 0, false, INT_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.start << "+" << c.timeout << " at " << c.now);
    EXPECT_EQ(c.expired, Net::ManagerImp::Expired(c.start, c.timeout, c.now));
    if (c.now >= c.start) {
      EXPECT_EQ(c.deadline, Net::ManagerImp::Deadline(c.start, c.timeout, c.now));
    }
  }
}

// A time-out of N seconds runs out only once N seconds have passed since
// its arming, however late in a second of the clock it was armed and
// however often the reactor turns meanwhile (a descriptor that is always
// readable turns it at once, again and again). Counted in whole seconds,
// one armed at x.9 ran out at the first turn after x+N: 0.1 s early for N = 1.
TEST(Manager, ATimeOutRunsOutOnlyAfterItsWholeLength) {
  boost::shared_ptr<Net::Manager> manager = NewManager();
  Endpoint full(-1, 1);
  full.fill();
  Endpoint waker;
  waker.make_readable();
  waker.handler->on_in = [&](boost::weak_ptr<Net::Fd> fd) { manager->SetPoll(fd, 2); };
  manager->SetPoll(waker.fd, 2);
  manager->Start(true);
  while (Net::Manager::ClockMs() % 1000 < 850) usleep(1000);
  const auto armed = std::chrono::steady_clock::now();
  manager->SetPoll(full.fd, 4);
  auto ran_out = armed;
  while (full.handler->calls.empty() && std::chrono::steady_clock::now() - armed < std::chrono::seconds(5)) {
    manager->Start(true);
    ran_out = std::chrono::steady_clock::now();
    usleep(2000);
  }
  EXPECT_EQ(Calls({"out_timeout"}), full.handler->calls);
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(ran_out - armed).count(), 1000)
      << "milliseconds from the arming to the time-out";
}

// A step of the wall clock while a wait is pending (an operator sets the
// date, a virtual machine resumes) neither ends the wait early nor
// stretches it: descriptor time-outs and timed events count on the
// monotonic clock, while the reactor's time of day follows the step. A
// readable descriptor turns the reactor again and again meanwhile, as
// other clients' traffic does; counted on the wall clock, a step forward
// ended every wait at the next turn, and a step back put a descriptor's
// off by the step (and made an event due at once).
TEST(Manager, AWallClockStepNeitherCutsNorStretchesAWait) {
  const int kSeconds = 1;
  struct Case {
    const char* name;
    int64_t step;  // seconds
    bool write;    // the wait is a full socket's write, else a read
  } cases[] = {
      {"forward during a read", 3600, false},
      {"forward during a write", 3600, true},
      {"back during a read", -3600, false},
      {"back during a write", -3600, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nettest::SteppedWallClock wall;
    boost::shared_ptr<Net::Manager> manager = NewManager();
    Endpoint waiting(c.write ? -1 : kSeconds, c.write ? kSeconds : -1);
    if (c.write) waiting.fill();
    Endpoint other;
    other.keep_reading(manager.get());
    manager->SetPoll(other.fd, 2);
    typedef std::chrono::steady_clock Steady;
    const Steady::time_point armed = Steady::now();
    Steady::time_point ended = armed, fired = armed;
    waiting.handler->on_in_timeout = waiting.handler->on_out_timeout = [&](boost::weak_ptr<Net::Fd>) {
      ended = Steady::now();
    };
    manager->SetPoll(waiting.fd, c.write ? 4 : 2);
    manager->GetEvents().lock()->AddEvent(boost::shared_ptr<Net::Events::Callback>(new CountingTimed([&] {
                                            if (fired == armed) fired = Steady::now();
                                          })),
                                          kSeconds, nullptr);
    for (int turn = 0; (ended == armed || fired == armed) && Steady::now() - armed < std::chrono::seconds(4);
         ++turn) {
      other.make_readable();
      manager->Start(true);
      if (turn == 0) wall.Step(c.step);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_LE(std::abs(static_cast<long long>(Net::Manager::Global_time - time(nullptr) - c.step)), 2)
        << "the time of day follows the step";
    EXPECT_EQ(Calls({c.write ? "out_timeout" : "in_timeout"}), waiting.handler->calls);
    const std::pair<const char*, Steady::time_point> ends[] = {{"the descriptor's time-out", ended},
                                                               {"the timed event", fired}};
    for (const auto& end : ends) {
      SCOPED_TRACE(end.first);
      const long long taken =
          end.second == armed ? -1 : std::chrono::duration_cast<std::chrono::milliseconds>(end.second - armed).count();
      EXPECT_GE(taken, kSeconds * 1000 - 1) << "ms from the arming (-1: never)";
      EXPECT_LE(taken, kSeconds * 1000 + 1500) << "ms from the arming";
    }
  }
}

// A failed read of a clock (the wall clock's, past 2038 where time_t has
// 32 bits) is not used: the clock keeps its last good reading, and the
// next good one counts on from it.
TEST(Manager, AFailedClockReadIsNotUsed) {
  nettest::SteppedWallClock wall;
  Net::Manager::UpdateTime();
  const time_t day_before = time(nullptr);
  const int64_t before = Net::Manager::ClockMs();
  wall.FailReads(-1, 1);
  const int64_t failed = Net::Manager::ClockMs();
  EXPECT_GE(failed, before);
  EXPECT_LE(failed, Net::Manager::ClockMs());
  // The wall clock fails alone.
  wall.FailReads(CLOCK_REALTIME, 1);
  Net::Manager::UpdateTime();
  EXPECT_GE(Net::Manager::Global_time, day_before - 1);
  EXPECT_LE(Net::Manager::Global_time, time(nullptr));
  EXPECT_GE(Net::Manager::Global_ms, before);
  EXPECT_LE(Net::Manager::Global_ms, Net::Manager::ClockMs());
  Net::Manager::UpdateTime();
  EXPECT_GE(Net::Manager::Global_time, day_before);
}

TEST(Manager, SetPollRefusesMaskZeroAndClosedDescriptors) {
  boost::shared_ptr<Net::Manager> manager = NewManager();
  Endpoint e;
  try {
    manager->SetPoll(e.fd, 0);
    FAIL();
  } catch (const Net::Error& error) {
    EXPECT_STREQ("Invalid poll type mask", error.what());
    EXPECT_EQ(0, error.error_number());
  }
  e.fd->Close();
  try {
    manager->SetPoll(e.fd, 2);
    FAIL();
  } catch (const Net::Error& error) {
    EXPECT_STREQ("Invalid fd number", error.what());
  }
  EXPECT_NO_THROW(manager->RemovePoll(e.fd)) << "closed descriptors are ignored";

  // A descriptor that no longer exists is the shared-pointer library's error.
  boost::weak_ptr<Net::Fd_IO> gone = e.fd;
  e.fd.reset();
  EXPECT_THROW(manager->SetPoll(gone, 2), boost::bad_weak_ptr);
  EXPECT_THROW(manager->RemovePoll(gone), boost::bad_weak_ptr);
  EXPECT_THROW(manager->SetPoll(boost::weak_ptr<Net::ListenSocket>()), boost::bad_weak_ptr);
}

TEST(Manager, ReadinessConsumesTheInterestAndTheRegistrationIsDropped) {
  boost::shared_ptr<Net::Manager> manager = NewManager();
  Endpoint once, again;
  once.make_readable();
  again.make_readable();
  int rearmed = 0;
  again.handler->on_in = [&](boost::weak_ptr<Net::Fd> fd) {
    if (++rearmed < 3) manager->SetPoll(fd, 2);
  };
  manager->SetPoll(once.fd, 2);
  manager->SetPoll(again.fd, 2);
  boost::weak_ptr<Net::Fd_IO> once_weak = once.fd, again_weak = again.fd;
  once.fd.reset();
  again.fd.reset();
  manager->Start(true);
  EXPECT_EQ(Calls({"in"}), once.handler->calls);
  EXPECT_TRUE(once_weak.expired()) << "no interest left: the reactor let the descriptor go";
  EXPECT_FALSE(again_weak.expired());
  manager->Start(true);
  manager->Start(true);
  EXPECT_EQ(3, rearmed);
  EXPECT_TRUE(again_weak.expired());
}

TEST(Manager, BothSidesFireInOneTurnWriteFirst) {
  boost::shared_ptr<Net::Manager> manager = NewManager();
  Endpoint e;
  e.make_readable();
  manager->SetPoll(e.fd, 2);
  manager->SetPoll(e.fd, 4);
  manager->Start(true);
  EXPECT_EQ(Calls({"out", "in"}), e.handler->calls);
}

TEST(Manager, RemoveThenSetPollKeepsOnlyTheNewInterest) {
  boost::shared_ptr<Net::Manager> manager = NewManager();
  Endpoint e;
  e.make_readable();
  manager->SetPoll(e.fd, 2);
  manager->RemovePoll(e.fd);
  manager->SetPoll(e.fd, 4);
  manager->Start(true);
  EXPECT_EQ(Calls({"out"}), e.handler->calls);
}

TEST(Manager, ConnectWaitClearsTheWholeMask) {
  boost::shared_ptr<Net::Manager> manager = NewManager();
  Endpoint e;
  manager->SetPoll(e.fd, 8);
  boost::weak_ptr<Net::Fd_IO> weak = e.fd;
  e.fd.reset();
  manager->Start(true);
  EXPECT_EQ(Calls({"out"}), e.handler->calls);
  EXPECT_TRUE(weak.expired());
}

TEST(Manager, ClosedDescriptorIsDroppedWithoutACall) {
  boost::shared_ptr<Net::Manager> manager = NewManager();
  Endpoint closed, ready;
  manager->SetPoll(closed.fd, 2);
  manager->SetPoll(ready.fd, 2);
  closed.make_readable();
  ready.make_readable();
  closed.fd->Close();
  boost::weak_ptr<Net::Fd_IO> weak = closed.fd;
  closed.fd.reset();
  manager->Start(true);
  EXPECT_TRUE(closed.handler->calls.empty());
  EXPECT_EQ(Calls({"in"}), ready.handler->calls);
  EXPECT_TRUE(weak.expired());
}

TEST(Manager, IdleDescriptorTimesOutAndZeroNeverDoes) {
  boost::shared_ptr<Net::Manager> manager = NewManager();
  Endpoint idle(1, -1), patient(0, -1);
  manager->SetPoll(patient.fd, 2);
  manager->SetPoll(idle.fd, 2);
  boost::weak_ptr<Net::Fd_IO> idle_weak = idle.fd, patient_weak = patient.fd;
  idle.fd.reset();
  patient.fd.reset();
  // Returns once a turn times out; the 0 time-out must not keep it waiting.
  while (idle.handler->calls.empty()) manager->Start(true);
  EXPECT_EQ(Calls({"in_timeout"}), idle.handler->calls);
  EXPECT_TRUE(idle_weak.expired());
  EXPECT_TRUE(patient.handler->calls.empty());
  EXPECT_FALSE(patient_weak.expired());
}

TEST(Manager, WriteTimeoutOfAFullSocket) {
  boost::shared_ptr<Net::Manager> manager = NewManager();
  Endpoint full(-1, 1);
  full.fill();
  manager->SetPoll(full.fd, 4);
  while (full.handler->calls.empty()) manager->Start(true);
  EXPECT_EQ(Calls({"out_timeout"}), full.handler->calls);
}

// A handler that watches the waits of its writes is told where each wait
// begins: at the first poll after the arming that does not find the socket
// ready, once, and in the same turn (the poll does not wait for it). A
// write the socket takes at once is no wait, nor one armed while the read
// side is served (an answer to what was just read): that poll did not
// look at it, and the next finds it ready. The write time-out counts
// from there: time that passed between the arming and that poll (the
// process did not run meanwhile) is no wait of the peer's, and a time-out
// that ran out before any poll came to the write starts anew there instead
// of ending it; the next one that runs out ends it.
TEST(Manager, AWritesWaitBeginsAtTheFirstPollThatFindsItNotReady) {
  boost::shared_ptr<Net::Manager> manager = NewManager();
  Endpoint ready(-1, 600);
  ready.handler->watch_waits = true;
  manager->SetPoll(ready.fd, 4);
  manager->Start(true);
  EXPECT_EQ(Calls({"out"}), ready.handler->calls);

  Endpoint answering(-1, 600);
  answering.handler->watch_waits = true;
  answering.handler->on_in = [&](boost::weak_ptr<Net::Fd>) { manager->SetPoll(answering.fd, 4); };
  answering.make_readable();
  manager->SetPoll(answering.fd, 2);
  manager->Start(true);
  EXPECT_EQ(Calls({"in"}), answering.handler->calls);
  manager->Start(true);
  EXPECT_EQ(Calls({"in", "out"}), answering.handler->calls);

  Endpoint full(-1, 600);
  full.handler->watch_waits = true;
  full.fill();
  manager->SetPoll(full.fd, 4);
  const auto began = std::chrono::steady_clock::now();
  manager->Start(true);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
  EXPECT_EQ(Calls({"out_waits"}), full.handler->calls);
  // The peer reads all: the write is ready, and the wait is not told again.
  char drain[65536];
  while (recv(full.peer, drain, sizeof drain, MSG_DONTWAIT) > 0) {
  }
  manager->Start(true);
  EXPECT_EQ(Calls({"out_waits", "out"}), full.handler->calls);

  // The clock passes the time-out before the first poll.
  nettest::FakeClock clock(1000);
  Endpoint paused(-1, 10);
  paused.handler->watch_waits = true;
  paused.fill();
  manager->SetPoll(paused.fd, 4);
  nettest::FakeClock::Set(1020);
  manager->Start(true);
  EXPECT_EQ(Calls({"out_waits"}), paused.handler->calls);
  nettest::FakeClock::Set(1040);
  manager->Start(true);
  EXPECT_EQ(Calls({"out_waits", "out_timeout"}), paused.handler->calls);

  // The first poll comes 8 s after the arming: the 10 s count from there.
  Endpoint late(-1, 10);
  late.handler->watch_waits = true;
  late.fill();
  manager->SetPoll(late.fd, 4);
  nettest::FakeClock::Set(1048);
  manager->Start(true);
  EXPECT_EQ(Calls({"out_waits"}), late.handler->calls);
  // A readable descriptor ends the next poll at once.
  Endpoint waker;
  waker.make_readable();
  manager->SetPoll(waker.fd, 2);
  nettest::FakeClock::Set(1055);
  manager->Start(true);
  EXPECT_EQ(Calls({"out_waits"}), late.handler->calls) << "timed from the arming";
  nettest::FakeClock::Set(1058);
  manager->Start(true);
  EXPECT_EQ(Calls({"out_waits", "out_timeout"}), late.handler->calls);
}

// Arming one side starts that side's time-out only: a peer that keeps
// sending (the read side armed again after every read) while it takes
// nothing of a full socket still meets the write time-out, and the writes
// never restart the read time-out.
TEST(Manager, ArmingOneSideLeavesTheOtherSidesTimeOut) {
  boost::shared_ptr<Net::Manager> manager = NewManager();
  Endpoint full(60, 1);
  full.fill();
  boost::weak_ptr<Net::Fd_IO> weak = full.fd;
  full.keep_reading(manager.get());
  manager->SetPoll(full.fd, 4);
  manager->SetPoll(full.fd, 2);
  const auto began = std::chrono::steady_clock::now();
  int sends = 0;
  while (std::find(full.handler->calls.begin(), full.handler->calls.end(), "out_timeout") ==
             full.handler->calls.end() &&
         std::chrono::steady_clock::now() - began < std::chrono::seconds(6)) {
    full.make_readable();
    ++sends;
    manager->Start(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  EXPECT_LT(seconds, 3.5) << "the write time-out came after " << sends << " sends";
  EXPECT_EQ(0, std::count(full.handler->calls.begin(), full.handler->calls.end(), "in_timeout"));

  // The other way round: a peer that takes bytes does not restart the read
  // time-out of a descriptor whose read side waits.
  Endpoint quiet(1, 60);
  quiet.handler->on_out = [&](boost::weak_ptr<Net::Fd>) { manager->SetPoll(quiet.fd, 4); };
  manager->SetPoll(quiet.fd, 2);
  manager->SetPoll(quiet.fd, 4);
  const auto quiet_began = std::chrono::steady_clock::now();
  while (std::find(quiet.handler->calls.begin(), quiet.handler->calls.end(), "in_timeout") ==
             quiet.handler->calls.end() &&
         std::chrono::steady_clock::now() - quiet_began < std::chrono::seconds(6)) {
    manager->Start(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - quiet_began).count(), 3.5);
}

TEST(Manager, HandlerExceptionLeavesStart) {
  boost::shared_ptr<Net::Manager> manager = NewManager();
  Endpoint e;
  e.make_readable();
  e.handler->on_in = [](boost::weak_ptr<Net::Fd>) { throw std::runtime_error("handler failed"); };
  manager->SetPoll(e.fd, 2);
  EXPECT_THROW(manager->Start(false), std::runtime_error);
}

// A listening loopback socket with one client waiting to be accepted.
struct Listener {
  Listener() : socket(new Net::NetSocket()), handler(new RecordingHandler()) {
    EXPECT_EQ(0, socket->Listen(nettest::Loopback(0), 16)) << socket->LastErrStr();
    Net::Net_addr<AF_INET> address;
    socket->SockName(address);
    port = address.port();
    listen.reset(new Net::ListenSocket(handler, socket->get_fd()));
  }
  void connect_client() {
    boost::shared_ptr<Net::NetSocket> client(new Net::NetSocket());
    ASSERT_EQ(0, client->Connect(nettest::Loopback(port))) << client->LastErrStr();
    clients.push_back(client);
  }
  boost::shared_ptr<Net::NetSocket> socket;
  HandlerPtr handler;
  boost::shared_ptr<Net::ListenSocket> listen;
  int port;
  std::vector<boost::shared_ptr<Net::NetSocket> > clients;
};

TEST(Manager, ListenSocketKeepsItsInterest) {
  Listener l;
  boost::shared_ptr<Net::Manager> manager(new Net::Manager(l.listen));
  manager->SetPoll(l.listen);  // registered already: no second registration
  // One accept per readiness; the interest must survive the first one.
  // (Serving a listen socket alone does not end a Start(true) turn.)
  int accepted = 0;
  l.handler->on_in = [&](boost::weak_ptr<Net::Fd>) {
    boost::shared_ptr<Net::NetSocket> target(new Net::NetSocket());
    if (l.socket->Accept(target) == 0 && ++accepted == 2) manager->Stop();
  };
  l.connect_client();
  l.connect_client();
  manager->Start(false);
  EXPECT_EQ(2, accepted);
  EXPECT_EQ(2, l.handler->count("in"));
}

TEST(Manager, ListenSocketsAreServedInRegistrationOrder) {
  // The constructor keeps the vector's order; SetPoll puts a new one first.
  Listener a, b, c;
  std::vector<boost::shared_ptr<Net::ListenSocket> > listens = {a.listen, b.listen};
  boost::shared_ptr<Net::Manager> manager(new Net::Manager(listens));
  manager->SetPoll(c.listen);
  std::vector<std::string> order;
  a.handler->on_in = [&](boost::weak_ptr<Net::Fd>) { order.push_back("a"); };
  b.handler->on_in = [&](boost::weak_ptr<Net::Fd>) { order.push_back("b"); };
  c.handler->on_in = [&](boost::weak_ptr<Net::Fd>) {
    order.push_back("c");
    if (order.size() > 1) manager->Stop();
  };
  a.connect_client();
  b.connect_client();
  c.connect_client();
  manager->Start(false);
  ASSERT_GE(order.size(), 3u);
  EXPECT_EQ(std::vector<std::string>({"c", "a", "b"}),
            std::vector<std::string>(order.begin(), order.begin() + 3));
}

TEST(Manager, ListenSocketsArePolledAgainDuringLongPasses) {
  // While shutting down (one descriptor busy) the listen socket is neither
  // polled with the others nor again during the pass.
  for (bool shutting_down : {false, true}) {
    SCOPED_TRACE(shutting_down ? "shutting down" : "running");
    Listener l;
    l.connect_client();  // never accepted: the listen socket stays ready
    boost::shared_ptr<Net::Manager> manager(new Net::Manager(l.listen));
    std::vector<std::unique_ptr<Endpoint> > endpoints;
    int served = 0;
    std::vector<int> listen_seen_at;
    l.handler->on_in = [&](boost::weak_ptr<Net::Fd>) { listen_seen_at.push_back(served); };
    for (int i = 0; i < 250; ++i) {
      endpoints.emplace_back(new Endpoint());
      endpoints.back()->make_readable();
      endpoints.back()->handler->on_in = [&](boost::weak_ptr<Net::Fd>) { ++served; };
      manager->SetPoll(endpoints.back()->fd, 2);
    }
    if (shutting_down) {
      endpoints.back()->handler->busy_fn = [](boost::weak_ptr<Net::Fd>) { return true; };
      manager->Shutdown();
    }
    manager->Start(true);
    EXPECT_EQ(250, served);
    if (shutting_down) {
      EXPECT_TRUE(listen_seen_at.empty());
      EXPECT_EQ(Calls({"shutdown", "in"}), endpoints.front()->handler->calls);
    } else {
      EXPECT_EQ(std::vector<int>({0, 99, 199}), listen_seen_at) << "before the 100th and the 200th visit";
    }
  }
}

TEST(Manager, StopFromAHandlerEndsTheLoopAtTheEndOfTheTurn) {
  boost::shared_ptr<Net::Manager> manager = NewManager();
  boost::shared_ptr<TurnCounter> turns(new TurnCounter());
  manager->GetEvents().lock()->AddEvent(turns, nullptr);
  Endpoint e;
  e.make_readable();
  e.handler->on_in = [&](boost::weak_ptr<Net::Fd>) { manager->Stop(); };
  manager->SetPoll(e.fd, 2);
  manager->Start(false);
  EXPECT_EQ(1, turns->before);
  EXPECT_EQ(1, turns->after) << "the turn finishes";
  manager->Start(false);
  EXPECT_EQ(1, turns->before) << "a stopped reactor returns at once";
}

// Signal-driven tests: the handler reaches the reactor through a global, as
// the server's child does.
Net::Manager* g_manager = nullptr;
volatile sig_atomic_t g_in_signal = 0;
int g_wake_fd = -1;
// Set once the loop has run its first Run(true): a signal that comes earlier
// (a loaded machine) is ignored and the next one of the repeating timer counts.
volatile sig_atomic_t g_loop_entered = 0;
volatile sig_atomic_t g_fired = 0;

void StopOnSignal(int) {
  if (g_loop_entered) g_manager->Stop();
}

int g_client_fd = -1;
sockaddr_in g_listen_address;

// Asks for the shutdown, makes the busy descriptor readable and starts a
// connection that a shutting-down reactor must never accept.
void ShutdownOnSignal(int) {
  if (g_fired) return;
  g_fired = 1;
  g_in_signal = 1;
  g_manager->Shutdown();
  if (g_wake_fd >= 0) (void)!write(g_wake_fd, "w", 1);
  g_client_fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  (void)!connect(g_client_fd, reinterpret_cast<sockaddr*>(&g_listen_address), sizeof g_listen_address);
  g_in_signal = 0;
}

// SIGALRM every 50 ms while it lives, so that a signal which arrives before
// the loop waits in poll is followed by one that interrupts the wait.
class SignalScope {
 public:
  SignalScope(Net::Manager* manager, void (*handler)(int)) {
    g_manager = manager;
    g_loop_entered = 0;
    g_fired = 0;
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, &old_);
    itimerval timer = {};
    timer.it_value.tv_usec = 50000;
    timer.it_interval.tv_usec = 50000;
    setitimer(ITIMER_REAL, &timer, nullptr);
  }
  ~SignalScope() {
    itimerval timer = {};
    setitimer(ITIMER_REAL, &timer, nullptr);
    sigaction(SIGALRM, &old_, nullptr);
    g_manager = nullptr;
    g_wake_fd = -1;
  }

 private:
  struct sigaction old_;
};

TEST(Manager, StopFromASignalDuringPollSkipsTheRestOfTheTurn) {
  class EnteringCounter : public TurnCounter {
   public:
    bool BeforePoll(int id, void* data) override {
      g_loop_entered = 1;
      return TurnCounter::BeforePoll(id, data);
    }
  };
  boost::shared_ptr<Net::Manager> manager = NewManager();
  boost::shared_ptr<TurnCounter> turns(new EnteringCounter());
  manager->GetEvents().lock()->AddEvent(turns, nullptr);
  SignalScope signal_scope(manager.get(), &StopOnSignal);
  manager->Start(false);  // nothing registered: only the signal ends the wait
  EXPECT_EQ(1, turns->before);
  EXPECT_EQ(0, turns->after);
}

volatile sig_atomic_t g_wait_signal = 0;

void StopOnWaitSignal(int) {
  g_wait_signal = 1;
  if (g_manager) g_manager->Stop();
}

bool Blocked(int sig) {
  sigset_t now;
  sigprocmask(SIG_SETMASK, nullptr, &now);
  return sigismember(&now, sig) == 1;
}

// With a wait mask, a signal that the process keeps blocked is taken in the
// poll's wait and nowhere else: the turn's own work runs with it blocked
// and not yet delivered, the wait takes the pending one (its handler stops
// the loop), and the mask is as before once the loop has ended.
TEST(Manager, ASignalBlockedOutsideTheWaitIsTakenInTheWait) {
  class MaskProbe : public TurnCounter {
   public:
    bool BeforePoll(int id, void* data) override {
      blocked_before = Blocked(SIGUSR2);
      delivered_before = g_wait_signal != 0;
      return TurnCounter::BeforePoll(id, data);
    }
    bool blocked_before = false;
    bool delivered_before = true;
  };
  sigset_t usr2, old_mask;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  ASSERT_EQ(0, sigprocmask(SIG_BLOCK, &usr2, &old_mask));
  struct sigaction action = {}, old_action;
  action.sa_handler = StopOnWaitSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGUSR2, &action, &old_action);

  boost::shared_ptr<Net::Manager> manager = NewManager();
  g_manager = manager.get();
  g_wait_signal = 0;
  boost::shared_ptr<MaskProbe> probe(new MaskProbe());
  manager->GetEvents().lock()->AddEvent(probe, nullptr);
  // Should the wait not take the signal, this ends the loop.
  boost::shared_ptr<CountingTimed> limit(new CountingTimed([&manager] { manager->Stop(); }));
  manager->GetEvents().lock()->AddEvent(limit, 5, nullptr);
  sigset_t during;
  sigprocmask(SIG_SETMASK, nullptr, &during);
  sigdelset(&during, SIGUSR2);
  manager->SetWaitMask(during);
  raise(SIGUSR2);
  EXPECT_EQ(0, g_wait_signal) << "delivered while blocked";
  manager->Start(false);

  EXPECT_EQ(1, g_wait_signal) << "the wait did not take the signal";
  EXPECT_EQ(1, probe->before);
  EXPECT_TRUE(probe->blocked_before);
  EXPECT_FALSE(probe->delivered_before);
  EXPECT_TRUE(Blocked(SIGUSR2));
  g_manager = nullptr;
  sigaction(SIGUSR2, &old_action, nullptr);
  sigprocmask(SIG_SETMASK, &old_mask, nullptr);
}

TEST(Manager, ShutdownFromASignalWaitsForBusyHandlersAndStopsAccepting) {
  Listener l;
  boost::shared_ptr<Net::Manager> manager(new Net::Manager(l.listen));
  boost::shared_ptr<CountingTimed> timer(new CountingTimed(nullptr));
  manager->GetEvents().lock()->AddEvent(timer, 100, nullptr);

  Endpoint busy;
  bool done = false;
  bool shutdown_in_signal = false;
  busy.handler->busy_fn = [&](boost::weak_ptr<Net::Fd>) { return !done; };
  busy.handler->on_shutdown = [&](boost::weak_ptr<Net::Fd>) { shutdown_in_signal = g_in_signal; };
  busy.handler->on_in = [&](boost::weak_ptr<Net::Fd>) {
    char c;
    (void)!read(busy.fd->get_fd(), &c, 1);
    done = true;
  };
  manager->SetPoll(busy.fd, 2);
  g_wake_fd = busy.peer;

  g_listen_address = nettest::Loopback(l.port).address;
  int accepted = 0;
  l.handler->on_in = [&](boost::weak_ptr<Net::Fd>) {
    boost::shared_ptr<Net::NetSocket> target(new Net::NetSocket());
    if (l.socket->Accept(target) == 0) ++accepted;
  };
  SignalScope signal_scope(manager.get(), &ShutdownOnSignal);
  manager->Start(false);
  close(g_client_fd);
  EXPECT_EQ(0, accepted) << "no connection is accepted once shutting down";
  EXPECT_EQ(Calls({"shutdown", "in"}), busy.handler->calls);
  EXPECT_FALSE(shutdown_in_signal) << "handlers are called from the loop, not from the signal handler";
  EXPECT_EQ(1, timer->shutdowns);
}

TEST(Manager, ShutdownCalledByATimedEvent) {
  // Due during Run(true): the same turn's Run(false) gives the other timed
  // events their Shutdown call. Due during Run(false): the loop ends at the
  // start of the next turn without another run of the queue.
  for (bool during_before : {true, false}) {
    SCOPED_TRACE(during_before ? "during Run(true)" : "during Run(false)");
    boost::shared_ptr<Net::Manager> manager = NewManager();
    boost::shared_ptr<Net::Events> events = manager->GetEvents().lock();
    boost::shared_ptr<TurnCounter> turns(new TurnCounter());
    events->AddEvent(turns, nullptr);
    boost::shared_ptr<CountingTimed> watch(new CountingTimed(nullptr));
    events->AddEvent(watch, 100, nullptr);
    boost::shared_ptr<CountingTimed> trigger(new CountingTimed([&] {
      bool before = turns->before > turns->after;
      if (before == during_before) manager->Shutdown();
    }));
    events->AddEvent(trigger, 0, nullptr);
    manager->Start(false);
    EXPECT_EQ(during_before ? 1 : 0, watch->shutdowns);
    EXPECT_EQ(1, turns->after);
  }
}

// Raises SIGUSR1 from the first Run(true) of the loop: after the flags were
// looked at and before the loop waits in poll, the window a signal must not
// fall into unseen.
class RaiseBeforePoll : public Net::Events::Callback1 {
 public:
  bool BeforePoll(int, void*) override {
    raise(SIGUSR1);
    return false;
  }
  bool AfterPoll(int, void*) override { return false; }
};

void StopNow(int) { g_manager->Stop(); }
void ShutdownNow(int) { g_manager->Shutdown(); }

TEST(Manager, StopOrShutdownRaisedJustBeforePollEndsAnIdleLoop) {
  struct Case {
    const char* name;
    void (*handler)(int);
  };
  for (const Case& c : {Case{"Stop", &StopNow}, Case{"Shutdown", &ShutdownNow}}) {
    SCOPED_TRACE(c.name);
    // Made before the fork: the child's loop must not rely on the parent's
    // wake-up channel.
    boost::shared_ptr<Net::Manager> manager = NewManager();
    int report[2];
    ASSERT_EQ(0, pipe(report));
    const pid_t child = fork();
    ASSERT_NE(-1, child);
    if (child == 0) {
      close(report[0]);
      g_manager = manager.get();
      struct sigaction action = {};
      action.sa_handler = c.handler;
      sigaction(SIGUSR1, &action, nullptr);
      manager->GetEvents().lock()->AddEvent(boost::shared_ptr<RaiseBeforePoll>(new RaiseBeforePoll()), nullptr);
      manager->Start(false);  // nothing registered and no timed event: no time-out
      (void)!write(report[1], "r", 1);
      _exit(0);
    }
    close(report[1]);
    pollfd wait_for = {report[0], POLLIN, 0};
    char byte = 0;
    const bool returned = poll(&wait_for, 1, 10000) == 1 && read(report[0], &byte, 1) == 1;
    EXPECT_TRUE(returned) << "Start never returned";
    close(report[0]);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
}

TEST(Manager, BusyCountsLiveDescriptorRegistrationsOnly) {
  boost::shared_ptr<Net::Manager> manager = NewManager();
  Endpoint e;
  e.handler->busy_fn = [](boost::weak_ptr<Net::Fd>) { return true; };
  EXPECT_FALSE(manager->Busy());
  manager->SetPoll(e.fd, 2);
  EXPECT_TRUE(manager->Busy());
  manager->RemovePoll(e.fd);
  EXPECT_FALSE(manager->Busy());
}

// A held registration stays with the reactor while it has no interest left,
// unpolled: a readiness consumes only the interest, and the descriptor,
// still readable, calls nothing until it registers interest again. The
// hold ends when it is released, when the registration is removed and
// when the descriptor is closed: the registration is then dropped at the
// next pass, which lets the descriptor go.
TEST(Manager, HeldRegistrationStaysUnpolledUntilTheHoldEnds) {
  enum Ending { kReleased, kRemoved, kClosed };
  for (Ending ending : {kReleased, kRemoved, kClosed}) {
    SCOPED_TRACE(ending == kReleased ? "released" : ending == kRemoved ? "removed" : "closed");
    boost::shared_ptr<Net::Manager> manager = NewManager();
    Endpoint held, other;  // other makes each turn return
    held.make_readable();
    manager->SetPoll(held.fd, 2);
    manager->Hold(held.fd, true);
    boost::weak_ptr<Net::Fd_IO> weak = held.fd;
    held.fd.reset();
    manager->Start(true);
    EXPECT_EQ(Calls({"in"}), held.handler->calls);
    EXPECT_FALSE(weak.expired()) << "held without interest";

    // The byte is still unread: a polled descriptor would be ready again.
    other.make_readable();
    manager->SetPoll(other.fd, 2);
    manager->Start(true);
    EXPECT_EQ(Calls({"in"}), held.handler->calls) << "polled without interest";
    ASSERT_FALSE(weak.expired());

    // Interest again: served as before, and still held afterwards.
    manager->SetPoll(boost::weak_ptr<Net::Fd>(weak.lock()), 2);
    manager->Start(true);
    EXPECT_EQ(Calls({"in", "in"}), held.handler->calls);
    ASSERT_FALSE(weak.expired());

    if (ending == kReleased) manager->Hold(boost::weak_ptr<Net::Fd>(weak.lock()), false);
    if (ending == kRemoved) manager->RemovePoll(boost::weak_ptr<Net::Fd>(weak.lock()));
    if (ending == kClosed) weak.lock()->Close();
    manager->SetPoll(other.fd, 2);
    manager->Start(true);
    EXPECT_TRUE(weak.expired()) << "dropped at the next pass";
    EXPECT_EQ(Calls({"in", "in"}), held.handler->calls);
  }
}

// Runs a function before the first poll it sees, once.
class BeforeFirstPoll : public Net::Events::Callback1 {
 public:
  explicit BeforeFirstPoll(std::function<void()> fn) : fn_(fn) {}
  bool BeforePoll(int, void*) override {
    fn_();
    return false;
  }
  bool AfterPoll(int, void*) override { return false; }

 private:
  std::function<void()> fn_;
};

// A registration that stops being live between passes (its hold released,
// or its descriptor closed, from the reactor's queue) is dropped before the
// turn's wait, not whenever a later pass reaches it: here the one ready
// descriptor comes first and ends the pass.
TEST(Manager, RegistrationEndedOutsideAPassIsDroppedBeforeTheWait) {
  for (bool closed : {false, true}) {
    SCOPED_TRACE(closed ? "closed" : "released");
    boost::shared_ptr<Net::Manager> manager = NewManager();
    Endpoint ready, held;
    manager->SetPoll(ready.fd, 2);
    manager->Hold(held.fd, true);
    boost::weak_ptr<Net::Fd_IO> weak = held.fd;
    held.fd.reset();
    boost::shared_ptr<BeforeFirstPoll> end(new BeforeFirstPoll([&] {
      if (closed)
        weak.lock()->Close();
      else
        manager->Hold(boost::weak_ptr<Net::Fd>(weak.lock()), false);
    }));
    manager->GetEvents().lock()->AddEvent(end, nullptr);
    ready.make_readable();
    manager->Start(true);
    EXPECT_EQ(Calls({"in"}), ready.handler->calls);
    EXPECT_TRUE(weak.expired());
    EXPECT_TRUE(held.handler->calls.empty());
  }
}

// A held registration without interest is live for a graceful shutdown: it
// gets the shutdown call and the loop runs on while its handler is busy.
// Holding registers a descriptor that has no registration yet; a closed
// descriptor cannot be held, and releasing one that is not registered does
// nothing.
TEST(Manager, HeldRegistrationCountsForTheShutdown) {
  boost::shared_ptr<Net::Manager> manager = NewManager();
  Endpoint held, closed, stranger;
  int asks = 0;
  held.handler->busy_fn = [&](boost::weak_ptr<Net::Fd>) { return ++asks < 4; };
  manager->Hold(held.fd, true);
  EXPECT_TRUE(manager->Busy());
  manager->Shutdown();
  manager->Start(false);
  EXPECT_EQ(Calls({"shutdown"}), held.handler->calls);
  EXPECT_EQ(4, asks) << "the loop ended only once the held descriptor was no longer busy";

  closed.fd->Close();
  try {
    manager->Hold(closed.fd, true);
    ADD_FAILURE() << "a closed descriptor was held";
  } catch (const Net::Error& e) {
    EXPECT_STREQ("Invalid fd number", e.what());
  }
  stranger.handler->busy_fn = [](boost::weak_ptr<Net::Fd>) { return true; };
  manager->Hold(stranger.fd, false);
  EXPECT_FALSE(manager->Busy());
}

// A descriptor may stop being busy with time alone, while nothing happens
// on it: a graceful shutdown looks again within a fraction of a second, not only
// when a descriptor becomes ready. (The peer's write after ten seconds only
// keeps a loop that never looks again from hanging the test.)
TEST(Manager, ShutdownLooksAgainAtBusyDescriptorsWithoutReadiness) {
  boost::shared_ptr<Net::Manager> manager = NewManager();
  Endpoint quiet;
  const auto start = std::chrono::steady_clock::now();
  const auto free_at = start + std::chrono::milliseconds(1500);
  quiet.handler->busy_fn = [&](boost::weak_ptr<Net::Fd>) { return std::chrono::steady_clock::now() < free_at; };
  manager->SetPoll(quiet.fd, 2);
  manager->Shutdown();
  std::atomic<bool> ended(false);
  std::thread waker([&] {
    for (int i = 0; i < 200 && !ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!ended) (void)!write(quiet.peer, "x", 1);
  });
  manager->Start(false);
  ended = true;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  waker.join();
  EXPECT_GE(seconds, 1.5);
  EXPECT_LT(seconds, 8) << "the loop waited for the descriptor to become ready";
}

}  // namespace
