// What a test binary starts cannot outlive it, however the binary ends: a
// normal exit, a crash, a SIGTERM, SIGINT, SIGHUP or SIGQUIT (from ctest,
// its time-out, a terminal or the test command stopping), or a SIGKILL.
// Daemons, forks in sessions and process groups of their own, programs
// with an environment of their own: all are ended, whatever they did.
//
// Every test binary links ProcessGuardStart.cpp, which, before main, makes
// three processes of the one started:
//   the front (the process started, whose number the caller knows)
//     the guard (vantor_process_guard, ProcessGuardWatch.cpp)
//       the binary (the fork that runs main and the tests)
// The guard is a child subreaper (PR_SET_CHILD_SUBREAPER): every process
// that the binary starts, and that outlives its parent, becomes the guard's
// child, not init's. Once the binary has ended, the guard ends its children
// (SIGTERM, then SIGKILL 2 s later) until it has none: what the binary
// started has then ended, down to the last fork. It signals only its own
// children that it has not reaped, whose numbers no other process can have.
//
// The front waits for the guard's report and then ends as the binary did
// (its exit status, or its signal): everything the binary started has ended
// by then (or still runs 10 s after the binary's end, which the front says
// on stderr). It hands a SIGTERM, SIGINT, SIGHUP or SIGQUIT on to the
// binary, which is in the front's process group and so also gets whatever
// is sent to the group. The guard is in a process group of its own, out of
// reach of those; when the front ends by any other means (a SIGKILL), the
// guard SIGKILLs the binary and ends the rest as above. The binary's own
// number (its getpid()) is therefore not the one its caller knows: a test
// that runs a test binary and needs that number has the binary write it.
//
// What is not covered: a process the binary has another program start (a
// service manager's unit, a server that runs jobs for any client), and a
// binary run without its guard (the program missing: stderr says so).
#ifndef TESTS_SUPPORT_PROCESSGUARD_H
#define TESTS_SUPPORT_PROCESSGUARD_H

#include <cstdint>

namespace testsupport {

// What the guard tells the front once the binary has ended. The guard is a
// program of the host also where the binary is a 32-bit one: the layout is
// the same in both.
struct GuardReport {
  int32_t status;  // the binary's wait status
  uint32_t left;   // the guard's children that still ran when it reported
  int32_t binary;  // the binary's process number
};

static_assert(sizeof(GuardReport) == 12, "the report's layout is the same in 32-bit and 64-bit programs");

}  // namespace testsupport

#endif  // TESTS_SUPPORT_PROCESSGUARD_H
