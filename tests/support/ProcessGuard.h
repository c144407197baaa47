// What a test binary starts cannot outlive it, however the binary ends: a
// normal exit, a crash, a SIGTERM, SIGINT, SIGHUP or SIGQUIT (from ctest,
// its time-out, a terminal or the test command stopping), or a SIGKILL to
// the process started, to the binary or to the guard below. Daemons, forks
// in sessions and process groups of their own, programs with an environment
// of their own: all are ended, whatever they did.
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
// It learns its children's numbers from /proc, in any pid namespace, and
// confirms each (waitid: a child of its own, not ended) before it signals
// it: what /proc says can make it miss a child, never signal another
// process. /proc is taken for what /proc/self/status says of the guard
// (NSpid: a number per pid namespace, /proc's first, the guard's own
// last):
//  - /proc of the guard's own namespace: its children's list there;
//  - /proc of a namespace above the guard's (`unshare --pid --fork`
//    without --mount-proc, a container that shares the host's /proc): the
//    list under its number there, each child's number in the guard's
//    namespace from the child's NSpid;
//  - a /proc that does not show the guard (another namespace's, a file
//    system over it, none): it says so on stderr at its start, and looks
//    for its children among every number a process can have, a waitid
//    each up to pid_max (/proc/sys/kernel/pid_max, else the kernel's
//    largest): at 4194304 numbers a look takes seconds, and what the
//    binary left ends that much later.
// What the look cannot see: on a kernel without NSpid (before 4.1), a
// /proc above the guard's namespace where the guard's number there is the
// same as in its own namespace is taken for its own; the guard then misses
// the children whose numbers differ, and ends them only with the front's
// pid namespace (or not at all).
//
// The front waits for the guard's report and then ends as the binary did
// (its exit status, or its signal): everything the binary started has ended
// by then (or still runs 10 s after the binary's end, which the front says
// on stderr). It hands a SIGTERM, SIGINT, SIGHUP or SIGQUIT on to the
// binary, which is in the front's process group and so also gets whatever
// is sent to the group. The guard is in a process group of its own, out of
// reach of those; when the front ends by any other means (a SIGKILL), the
// guard SIGKILLs the binary and ends the rest as above. The front is a child
// subreaper too: when the guard ends without a report (a SIGKILL, which the
// binary, its child, can send), the binary gets a SIGKILL, and the binary
// and what it left become the front's children, which the front ends as
// the guard would before it exits with 127 and says so on stderr. Only a
// SIGKILL to both the front and the guard leaves what the binary started
// running. The binary's own number (its getpid()) is not the one its
// caller knows: a test that runs a test binary and needs that number has
// the binary write it.
//
// The front may be the first process of a pid namespace (a container's
// entry program). Such a process cannot end by a signal of its own: where
// the binary ended by a signal, the front then exits with 128 and the
// signal, as a shell says it.
//
// A binary that dumps core: the front ends by the same signal, but its wait
// status has no core flag, which only a process that writes a core of its
// own gets (the front's would be a second core, or take the binary's place
// where the cores' name has no process number in it). The front says on
// stderr that the binary dumped core, and the binary's number.
//
// The binary starts at once where the kernel makes the front and the guard
// subreapers before it is made; where it does not take the request from a
// test binary (an emulator), the binary waits until the guard's program,
// a program of the host, has made them so.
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
