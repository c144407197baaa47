// The signals that the engine service's process-level tests send to a
// vantord under test, and the table those tests print: what failed, the
// signal, bodies in flight, answers, and seconds to carry out the signal.
#ifndef TESTS_INTEGRATION_SIGNALRUNS_H
#define TESTS_INTEGRATION_SIGNALRUNS_H

#include <signal.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/integration/IcapClientRuns.h"
#include "tests/integration/VantordHarness.h"

namespace vantordtest {

// Sends the signal and waits until it has been carried out: a reload
// ended (true when it loaded the bases), a restart started anew, a stop
// ended the manager. The seconds it took.
inline double CarrySignal(Vantord& server, int sig, bool* ok) {
  const char* reloaded = "Reloading of antivirus databases has been finished";
  const char* reload_failed = "Error loading antivirus bases";
  const char* started = "vantord is started";
  const size_t reloads = server.LogCount(reloaded), failures = server.LogCount(reload_failed),
               starts = server.LogCount(started);
  const double begin = Now();
  server.Signal(sig);
  if (sig == SIGTERM) {
    *ok = ParentOf(server.manager()) < 0;
  } else if (sig == SIGUSR1) {
    WaitFor(
        [&] { return server.LogCount(reloaded) > reloads || server.LogCount(reload_failed) > failures; },
        120);
    *ok = server.LogCount(reloaded) > reloads;
  } else {
    *ok = WaitFor([&] { return server.LogCount(started) > starts; }, 120) &&
          !server.WaitChildren(1).empty();
  }
  return Now() - begin;
}

// Adds one row to the table (its heading first): bodies sent while the
// fault held, and the bodies (those and the ones sent after the signal)
// that got their answer. The row is also a property of the test.
inline void AddSignalRow(std::string* table, const std::string& fault, const char* signal, int in_flight,
                         int answers, double seconds) {
  if (table->empty()) *table = "| what failed | signal | bodies in flight | answers | seconds to carry out the signal |\n";
  char row[256];
  snprintf(row, sizeof(row), "| %s | %s | %d | %d | %.1f |\n", fault.c_str(), signal, in_flight, answers, seconds);
  *table += row;
  ::testing::Test::RecordProperty(fault + " " + signal, row);
}

// Whether none of the groups has a process left, waiting up to ten seconds
// for them to end; the failure names what is left.
inline ::testing::AssertionResult GroupsEnded(const std::vector<pid_t>& groups) {
  const bool ended = WaitFor(
      [&] {
        for (pid_t group : groups)
          if (group > 1 && !GroupMembers(group).empty()) return false;
        return true;
      },
      10);
  if (ended) return ::testing::AssertionSuccess();
  ::testing::AssertionResult failure = ::testing::AssertionFailure();
  for (pid_t group : groups)
    for (pid_t pid : group > 1 ? GroupMembers(group) : std::vector<pid_t>())
      failure << "group " << group << ": process " << pid << " ("
              << testsupport::ReadFile("/proc/" + std::to_string(pid) + "/stat") << "); ";
  return failure;
}

}  // namespace vantordtest

#endif  // TESTS_INTEGRATION_SIGNALRUNS_H
