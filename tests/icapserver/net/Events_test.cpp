#include "icapserver/net/Events.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "icapserver/net/Error.h"
#include "icapserver/net/Manager.h"
#include "tests/icapserver/net/NetTestUtil.h"

namespace {

using nettest::FakeClock;

// Records "<name>" for each Fn, "<name>:shutdown" for Shutdown.
class Timed : public Net::Events::Callback {
 public:
  Timed(std::vector<std::string>* log, const std::string& name, std::function<bool()> fn = nullptr)
      : log_(log), name_(name), fn_(fn) {}
  bool Fn(int, void*) override {
    log_->push_back(name_);
    return fn_ ? fn_() : true;
  }
  void Shutdown(int, void*) override { log_->push_back(name_ + ":shutdown"); }

 private:
  std::vector<std::string>* log_;
  std::string name_;
  std::function<bool()> fn_;
};

// A timed event that carries work still owed: it runs on after Shutdown.
class Owed : public Timed {
 public:
  using Timed::Timed;
  bool RunsAfterShutdown(int, void*) override { return true; }
};

class PerTurn : public Net::Events::Callback1 {
 public:
  PerTurn(std::vector<std::string>* log, const std::string& name, std::function<bool(bool)> fn = nullptr)
      : log_(log), name_(name), fn_(fn) {}
  bool BeforePoll(int, void*) override { return note(true); }
  bool AfterPoll(int, void*) override { return note(false); }

 private:
  bool note(bool before) {
    log_->push_back(name_ + (before ? ":before" : ":after"));
    return fn_ ? fn_(before) : true;
  }
  std::vector<std::string>* log_;
  std::string name_;
  std::function<bool(bool)> fn_;
};

typedef boost::shared_ptr<Net::Events::Callback> TimedPtr;
typedef boost::shared_ptr<Net::Events::Callback1> PerTurnPtr;
typedef std::vector<std::string> Log;

class EventsTest : public ::testing::Test {
 protected:
  EventsTest() : clock_(1000) {}
  TimedPtr timed(const std::string& name, std::function<bool()> fn = nullptr) {
    return TimedPtr(new Timed(&log, name, fn));
  }
  PerTurnPtr per_turn(const std::string& name, std::function<bool(bool)> fn = nullptr) {
    return PerTurnPtr(new PerTurn(&log, name, fn));
  }
  void run_at(time_t now) {
    FakeClock::Set(now);
    events.Run(false);
  }

  FakeClock clock_;
  Net::Events events;
  Log log;
};

TEST_F(EventsTest, IdsAreSharedByBothKindsAndNeverReused) {
  EXPECT_EQ(0, events.AddEvent(timed("a"), 5, nullptr));
  EXPECT_EQ(1, events.AddEvent(per_turn("b"), nullptr));
  events.RemoveEvent(0);
  EXPECT_EQ(2, events.AddEvent(timed("c"), 5, nullptr));
}

TEST_F(EventsTest, TimeoutFollowsTheFirstEvent) {
  EXPECT_EQ(-1, events.Timeout());
  events.AddEvent(timed("a"), 7, nullptr);
  events.AddEvent(timed("b"), 5, nullptr);
  EXPECT_EQ(5, events.Timeout());
  FakeClock::Set(1008);
  Net::Manager::UpdateTime();
  EXPECT_EQ(0, events.Timeout()) << "an event due 3 seconds ago";
}

TEST_F(EventsTest, RearmsFromTheClockOfThePassThatCalledIt) {
  events.AddEvent(timed("t"), 10, nullptr);
  run_at(1009);
  EXPECT_TRUE(log.empty());
  run_at(1013);
  EXPECT_EQ(Log({"t"}), log);
  run_at(1022);
  EXPECT_EQ(1u, log.size()) << "due at 1023, not 1020";
  run_at(1023);
  EXPECT_EQ(2u, log.size());
}

TEST_F(EventsTest, FalseEndsTheEventAndDelayZeroIsDueEveryRun) {
  int calls = 0;
  events.AddEvent(timed("once", [] { return false; }), 1, nullptr);
  events.AddEvent(timed("zero", [&calls] { return ++calls < 3; }), 0, nullptr);
  EXPECT_EQ(0, events.Timeout());
  run_at(1001);
  run_at(1001);
  EXPECT_EQ(0, events.Timeout());
  run_at(1001);
  run_at(1001);
  EXPECT_EQ(Log({"zero", "once", "zero", "zero"}), log);
  EXPECT_EQ(-1, events.Timeout());
}

// A process clock last refreshed long ago (a child that has not run its
// reactor for a while) does not shorten a new event: its delay counts from
// the moment it is added.
TEST_F(EventsTest, StaleClockDoesNotShortenANewEvent) {
  FakeClock::Set(2000);
  events.AddEvent(timed("late"), 5, nullptr);
  EXPECT_EQ(2000, Net::Manager::Global_time) << "AddEvent refreshes the clock";
  EXPECT_EQ(5, events.Timeout());
  run_at(2004);
  EXPECT_TRUE(log.empty());
  run_at(2005);
  EXPECT_EQ(Log({"late"}), log);
  EXPECT_EQ(5, events.Timeout()) << "re-armed from the clock of the pass";
}

TEST_F(EventsTest, OrderOfEventsDueAtTheSameTime) {
  events.AddEvent(timed("a"), 5, nullptr);
  events.AddEvent(timed("b"), 5, nullptr);  // same as the first: in front of it
  events.AddEvent(timed("early"), 1, nullptr);
  events.AddEvent(timed("c"), 5, nullptr);  // same as one further down: behind it
  run_at(1005);
  EXPECT_EQ(Log({"early", "b", "a", "c"}), log);
}

TEST_F(EventsTest, DuePassFollowsAClockRefreshedByACallback) {
  // The first event's AddEvent refreshes the clock to 1006, at which the
  // second event is due in the same pass.
  events.AddEvent(timed("first",
                        [&] {
                          FakeClock::Set(1006);
                          events.AddEvent(timed("added"), 50, nullptr);
                          return true;
                        }),
                  5, nullptr);
  events.AddEvent(timed("second"), 6, nullptr);
  run_at(1005);
  EXPECT_EQ(Log({"first", "second"}), log);
  EXPECT_EQ(5, events.Timeout()) << "both re-armed from 1006";
}

TEST_F(EventsTest, RemoveFromInsideACallback) {
  // Equal due times: each new event goes in front, so the order is
  // self, killer, victim.
  int victim = events.AddEvent(timed("victim"), 1, nullptr);
  events.AddEvent(timed("killer",
                        [&] {
                          events.RemoveEvent(victim);
                          return true;
                        }),
                  1, nullptr);
  int self = -1;
  self = events.AddEvent(timed("self",
                               [&] {
                                 events.RemoveEvent(self);
                                 return true;
                               }),
                         1, nullptr);
  run_at(1001);
  EXPECT_EQ(Log({"self", "killer"}), log);
  run_at(1002);
  EXPECT_EQ(Log({"self", "killer", "killer"}), log) << "both removed events are gone";
  events.RemoveEvent(12345);  // never given out
  run_at(1003);
  EXPECT_EQ(4u, log.size());
}

TEST_F(EventsTest, PerTurnEvents) {
  int other = -1;
  events.AddEvent(per_turn("p",
                           [&](bool) {
                             events.RemoveEvent(other);
                             return true;
                           }),
                  nullptr);
  other = events.AddEvent(per_turn("q"), nullptr);
  events.AddEvent(per_turn("stop", [](bool before) { return before; }), nullptr);
  events.Run(true);
  events.Run(false);
  events.Run(true);
  EXPECT_EQ(Log({"p:before", "stop:before", "p:after", "stop:after", "p:before"}), log);
}

TEST_F(EventsTest, EventsAddedInsideARunJoinWhenItEnds) {
  // No timed event exists yet: the run that adds one must not leave it aside.
  bool added = false;
  events.AddEvent(per_turn("adder",
                           [&](bool) {
                             if (!added) {
                               added = true;
                               events.AddEvent(timed("new"), 2, nullptr);
                               events.AddEvent(per_turn("new1"), nullptr);
                             }
                             return true;
                           }),
                  nullptr);
  events.Run(true);
  EXPECT_EQ(Log({"adder:before"}), log) << "not called in the run that added them";
  EXPECT_EQ(2, events.Timeout()) << "the new timed event counts for the poll time-out at once";
  run_at(1002);
  EXPECT_EQ(Log({"adder:before", "adder:after", "new1:after", "new"}), log);

  // Added from a timed callback: due on time too.
  log.clear();
  events.AddEvent(timed("spawner",
                        [&] {
                          events.AddEvent(timed("child"), 1, nullptr);
                          return false;
                        }),
                  1, nullptr);
  run_at(1003);
  EXPECT_EQ(1, events.Timeout());
  log.clear();
  run_at(1004);
  EXPECT_EQ(Log({"adder:after", "new1:after", "new", "child"}), log);
}

TEST_F(EventsTest, Shutdown) {
  events.AddEvent(timed("a"), 5, nullptr);
  int removed = events.AddEvent(timed("b"), 6, nullptr);
  events.AddEvent(timed("c",
                        [&] {
                          events.RemoveEvent(removed);
                          return true;
                        }),
                  0, nullptr);
  run_at(1000);
  events.Shutdown();
  try {
    events.AddEvent(timed("late"), 1, nullptr);
    FAIL() << "timed AddEvent after Shutdown must throw";
  } catch (const Net::Error& e) {
    EXPECT_STREQ("AddEvent after shutdown call", e.what());
    EXPECT_EQ(0, e.error_number());
  }
  EXPECT_NO_THROW(events.AddEvent(per_turn("p"), nullptr));
  log.clear();
  run_at(1001);
  EXPECT_EQ(Log({"p:after", "c:shutdown", "a:shutdown"}), log);
  EXPECT_EQ(-1, events.Timeout());

  Net::Events quiet;
  quiet.Shutdown();
  quiet.Run(true);  // nothing to call
  EXPECT_THROW(quiet.AddEvent(timed("x"), 1, nullptr), Net::Error);
}

// Events that carry work still owed keep their due times through Shutdown,
// get no Shutdown call, repeat as before and may be added after it; the
// others are dropped as usual.
TEST_F(EventsTest, EventsThatCarryOwedWorkRunAfterShutdown) {
  events.AddEvent(timed("a"), 5, nullptr);
  events.AddEvent(TimedPtr(new Owed(&log, "owed")), 3, nullptr);
  int repeats = 0;
  events.AddEvent(TimedPtr(new Owed(&log, "again", [&] { return ++repeats < 2; })), 2, nullptr);
  run_at(1001);
  events.Shutdown();
  EXPECT_NO_THROW(events.AddEvent(TimedPtr(new Owed(&log, "late", [] { return false; })), 1, nullptr));
  EXPECT_THROW(events.AddEvent(timed("refused"), 1, nullptr), Net::Error);
  log.clear();
  run_at(1001);
  EXPECT_EQ(Log({"a:shutdown"}), log);
  EXPECT_EQ(1, events.Timeout());
  log.clear();
  run_at(1002);
  EXPECT_EQ(Log({"late", "again"}), log);
  log.clear();
  run_at(1003);
  EXPECT_EQ(Log({"owed"}), log);
  log.clear();
  run_at(1004);
  EXPECT_EQ(Log({"again"}), log);
  log.clear();
  run_at(1010);
  EXPECT_EQ(Log({"owed"}), log);
}

TEST_F(EventsTest, ExceptionFromACallbackLeavesRun) {
  events.AddEvent(timed("boom", []() -> bool { throw std::runtime_error("boom"); }), 0, nullptr);
  EXPECT_THROW(events.Run(false), std::runtime_error);
}

// With the real clock, on a busy reactor that runs its queue every
// millisecond: an event added in the last moments of a second, from a clock
// refreshed just now or from one last refreshed in the previous second,
// fires only once its whole delay has passed, and not much later. Times are
// read from the clock that the queue reads.
TEST(EventsRealClockTest, AnEventAddedJustBeforeASecondBoundaryWaitsItsWholeDelay) {
  Net::Manager::SetClock(nullptr);
  auto now_ms = [] {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
  };
  Net::Events events;
  Log log;
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "clock refreshed" : "clock of the previous second");
    // Wait for the last 60 ms of a second.
    const int64_t deadline = now_ms() + 3000;
    while (now_ms() % 1000 < 940 && now_ms() < deadline) usleep(1000);
    Net::Manager::UpdateTime();
    if (i == 1) --Net::Manager::Global_time;
    int64_t fired = 0;
    // Read before the event is added: the delay counts from a moment no
    // earlier than this.
    const int64_t added = now_ms();
    events.AddEvent(TimedPtr(new Timed(&log, "t",
                                       [&fired, &now_ms] {
                                         fired = now_ms();
                                         return false;
                                       })),
                    1, nullptr);
    const int timeout = events.Timeout();
    if (now_ms() < added + 1000) {
      EXPECT_EQ(1, timeout) << "a poll that waits this long finds the event due";
    }
    while (fired == 0 && now_ms() < added + 10000) {
      events.Run(false);
      usleep(1000);
    }
    ASSERT_NE(0, fired) << "never fired";
    EXPECT_GE(fired - added, 1000) << "fired early";
  }
}

}  // namespace
