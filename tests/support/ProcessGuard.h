// What a test binary started ends with it, however the binary ends: a
// normal exit, a SIGTERM, SIGINT or SIGHUP (from ctest, its time-out or the
// test command stopping), or a SIGKILL. Programs that daemonize, or run in
// sessions and process groups of their own, would otherwise outlive a
// binary that was killed before its fixtures' TearDown ran.
//
// Every test binary links ProcessGuard.cpp, which, before main, starts a
// guard process of its own: not a child of the binary and in a session of
// its own, so that no signal meant for the binary or its group reaches it
// and no wait of the tests sees it. When the binary has ended, the guard
// stops (SIGTERM, then SIGKILL after 2 s) every process that is still
// running and
//  - carries the binary's mark in its environment: the binary puts a
//    variable of its own into its environment at start, which every program
//    it runs inherits, and so does whatever those programs fork or run;
//  - is a fork of the binary that ran no other program: every fork records
//    its pid (pthread_atfork) in memory the guard shares, and one that
//    still runs the binary's program with its arguments and initial
//    environment, and started before the binary ended, is such a fork (a
//    later run of the same command line is not);
//  - belongs to a process group registered below (for programs that may
//    lose the mark: their own environment rewritten, or a clean one).
#ifndef TESTS_SUPPORT_PROCESSGUARD_H
#define TESTS_SUPPORT_PROCESSGUARD_H

#include <sys/types.h>

namespace testsupport {

// Registers the process group `group` (> 1) to be stopped with the binary;
// a handle for UnguardGroup, or -1 when the table is full. Forks of the
// binary (fixtures that start peers from a child) may register too.
int GuardGroup(pid_t group);
// The group ended or was stopped by the test itself: no longer a concern
// (a number is reused once its group has ended).
void UnguardGroup(int handle);

}  // namespace testsupport

#endif  // TESTS_SUPPORT_PROCESSGUARD_H
