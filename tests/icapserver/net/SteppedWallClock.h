// A wall clock that the Net layer's tests step: this test binary defines
// clock_gettime(2) itself (SteppedWallClock.cpp), so every read of a clock
// in it, the Net layer's included, comes through here. The wall clocks
// (CLOCK_REALTIME, CLOCK_REALTIME_COARSE) read the system's plus an offset
// that a test steps, as an operator setting the date or a resumed virtual
// machine steps it; every other clock, CLOCK_MONOTONIC above all, reads as
// it is. A test can also make the next reads of its own thread fail, as
// the wall clock's fail past 2038 where time_t has 32 bits; a failed read
// leaves in its timespec a time far from any reading, as an uninitialised
// one may hold. time(2) and gettimeofday(2) are not stepped: the Net layer
// reads neither.
#ifndef TESTS_ICAPSERVER_NET_STEPPEDWALLCLOCK_H
#define TESTS_ICAPSERVER_NET_STEPPEDWALLCLOCK_H

#include <cstdint>
#include <ctime>

namespace nettest {

// The wall clock steps while one lives; it reads true again once it goes,
// and no read fails any more.
class SteppedWallClock {
 public:
  SteppedWallClock() = default;
  ~SteppedWallClock();
  SteppedWallClock(const SteppedWallClock&) = delete;
  SteppedWallClock& operator=(const SteppedWallClock&) = delete;

  // Moves the wall clock by `seconds` (back when negative), on top of the
  // steps before.
  void Step(int64_t seconds);
  // The next `count` reads of clock `id` by this thread fail (EOVERFLOW);
  // id -1: of any clock.
  void FailReads(clockid_t id, int count);
};

}  // namespace nettest

#endif  // TESTS_ICAPSERVER_NET_STEPPEDWALLCLOCK_H
