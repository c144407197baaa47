// A load of the bases that a test holds at the point it chooses, for an
// engine of the daemon's (the tests' stand-in engine, and the real one in
// the integration tests' vantord). The control file, read and removed at
// the start of each load, holds one word:
//   stop             the daemon stops itself (SIGSTOP), having taken the
//                    load request;
//   delay <seconds>  the load takes that much longer and works all along,
//                    as a real slow load does (many or large base files, a
//                    slow disk): it advances a step every quarter of a
//                    second (EngineService_LoadStep), as the real engine
//                    does at each base file and block that it takes in;
//   hang <seconds>   the load takes that much longer without a single
//                    step: the daemon runs, asleep, but does nothing, as
//                    a load stuck on a read that never returns.
// Without the file the load goes on at once.
#ifndef TESTS_ICAPSERVER_ENGINESERVICE_LOADHOLD_H
#define TESTS_ICAPSERVER_ENGINESERVICE_LOADHOLD_H

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "icapserver/engineservice/ServiceInternal.h"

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
  double seconds = 0;
  if (word == "delay" || word == "hang") in >> seconds;
  unlink(control.c_str());
  if (word == "stop") raise(SIGSTOP);
  const double step = word == "delay" ? 0.25 : seconds;
  // A signal (the daemon's stop signal) may end a sleep early.
  for (const double end = LoadHoldClock() + seconds; LoadHoldClock() < end;) {
    const double step_end = LoadHoldClock() + step < end ? LoadHoldClock() + step : end;
    for (double left = step_end - LoadHoldClock(); left > 0; left = step_end - LoadHoldClock()) {
      struct timespec pause = {static_cast<time_t>(left), static_cast<long>((left - static_cast<time_t>(left)) * 1e9)};
      nanosleep(&pause, nullptr);
    }
    if (word == "delay") EngineService_LoadStep();
  }
}

}  // namespace enginetest

#endif  // TESTS_ICAPSERVER_ENGINESERVICE_LOADHOLD_H
