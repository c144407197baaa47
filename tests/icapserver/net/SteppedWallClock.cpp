#include "tests/icapserver/net/SteppedWallClock.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace {
// Milliseconds added to the wall clocks.
std::atomic<int64_t> g_offset_ms(0);
// The failing reads are the arming thread's only: the test framework and
// the sanitizers read clocks too.
thread_local int t_fail_count = 0;
thread_local clockid_t t_fail_id = -1;

bool IsWallClock(clockid_t id) { return id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE; }
}  // namespace

// The C library's own, replaced for this binary: the kernel reads the clock
// (the system call, not the vDSO that the library would use).
extern "C" int clock_gettime(clockid_t id, struct timespec* tp) noexcept {
  if (t_fail_count > 0 && (t_fail_id == -1 || t_fail_id == id)) {
    --t_fail_count;
    tp->tv_sec = 1;
    tp->tv_nsec = 0;
    errno = EOVERFLOW;
    return -1;
  }
  const long result = syscall(SYS_clock_gettime, id, tp);
  if (result != 0 || !IsWallClock(id)) return static_cast<int>(result);
  const int64_t offset = g_offset_ms.load();
  if (offset == 0) return 0;
  const int64_t ms = static_cast<int64_t>(tp->tv_sec) * 1000 + tp->tv_nsec / 1000000 + offset;
  tp->tv_sec = static_cast<time_t>(ms / 1000);
  tp->tv_nsec = static_cast<long>(ms % 1000) * 1000000L + tp->tv_nsec % 1000000;
  return 0;
}

namespace nettest {

SteppedWallClock::~SteppedWallClock() {
  g_offset_ms.store(0);
  t_fail_count = 0;
}

void SteppedWallClock::Step(int64_t seconds) { g_offset_ms.fetch_add(seconds * 1000); }

void SteppedWallClock::FailReads(clockid_t id, int count) {
  t_fail_id = id;
  t_fail_count = count;
}

}  // namespace nettest
