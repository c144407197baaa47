/* A preload library (LD_PRELOAD) for the tests that step the wall clock
 * under whole programs, as an operator setting the date or a resumed virtual
 * machine steps it. VANTOR_WALL_SHIFT_FILE names a file whose first four
 * bytes hold a signed number of seconds (int32_t, the host's byte order)
 * that every read of the wall clock gets added: clock_gettime(2) of
 * CLOCK_REALTIME and CLOCK_REALTIME_COARSE, time(2) and gettimeofday(2).
 * Every other clock, CLOCK_MONOTONIC above all, reads as it is.
 *
 * The file is mapped shared when the library loads, so a test that rewrites
 * the four bytes steps the clock at once for every process that loaded it,
 * the children that they fork included, while they run. Without the
 * variable, or with a file that cannot be mapped, the clocks read true.
 * The clocks are read by system call (no vDSO), which a signal handler may
 * do too. */
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

static const volatile int32_t* g_shift = NULL;

__attribute__((constructor)) static void MapShift(void) {
  const char* path = getenv("VANTOR_WALL_SHIFT_FILE");
  if (path == NULL || path[0] == '\0') return;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  void* map = mmap(NULL, sizeof(int32_t), PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  if (map != MAP_FAILED) g_shift = (const volatile int32_t*)map;
}

static int IsWallClock(clockid_t id) { return id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE; }

int clock_gettime(clockid_t id, struct timespec* tp) {
  const long result = syscall(SYS_clock_gettime, id, tp);
  if (result != 0) return -1;
  if (IsWallClock(id) && g_shift != NULL) tp->tv_sec += *g_shift;
  return 0;
}

int gettimeofday(struct timeval* tv, void* tz) {
  (void)tz;
  struct timespec now;
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) return -1;
  tv->tv_sec = now.tv_sec;
  tv->tv_usec = (suseconds_t)(now.tv_nsec / 1000);
  return 0;
}

time_t time(time_t* out) {
  struct timespec now;
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) return (time_t)-1;
  if (out != NULL) *out = now.tv_sec;
  return now.tv_sec;
}
