// A load of the bases that a test holds at the point it chooses, for an
// engine of the daemon's (the tests' stand-in engine, and the real one in
// the integration tests' vantord): the control file, read and removed at
// the start of each load, holds "stop" (the daemon stops itself, SIGSTOP,
// having taken the load request) or "delay <seconds>" (the load takes that
// much longer, the daemon running, asleep, all the while). Without the file
// the load goes on at once.
#ifndef TESTS_ICAPSERVER_ENGINESERVICE_LOADHOLD_H
#define TESTS_ICAPSERVER_ENGINESERVICE_LOADHOLD_H

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace enginetest {

inline double LoadHoldClock() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Carries out the control file's word, if there is one.
inline void HoldLoad(const std::string& control) {
  std::ifstream in(control);
  std::string word;
  if (!(in >> word)) return;
  double delay = 0;
  if (word == "delay") in >> delay;
  unlink(control.c_str());
  if (word == "stop") raise(SIGSTOP);
  // A signal (the daemon's stop signal) may end a sleep early.
  for (const double end = LoadHoldClock() + delay; LoadHoldClock() < end;) {
    const double left = end - LoadHoldClock();
    struct timespec pause = {static_cast<time_t>(left), static_cast<long>((left - static_cast<time_t>(left)) * 1e9)};
    nanosleep(&pause, nullptr);
  }
}

}  // namespace enginetest

#endif  // TESTS_ICAPSERVER_ENGINESERVICE_LOADHOLD_H
