// What a test binary started ends with it, however the binary ends: a
// normal exit, a SIGTERM, SIGINT or SIGHUP (from ctest, its time-out or the
// test command stopping), or a SIGKILL. Programs that daemonize, or run in
// sessions and process groups of their own, would otherwise outlive a
// binary that was killed before its fixtures' TearDown ran.
//
// Every test binary links ProcessGuardStart.cpp, which, before main, starts
// a guard process of its own: not a child of the binary and in a session of
// its own, so that no signal meant for the binary or its group reaches it
// and no wait of the tests sees it. When the binary has ended, the guard
// stops (SIGTERM, then SIGKILL after 2 s) what is still running of
//  - the processes that carry the binary's mark in their environment: the
//    binary puts a variable of its own into its environment at start, which
//    every program it runs inherits, and so does whatever those programs
//    fork or run;
//  - every fork of the binary (and of its forks): each sends the guard a
//    pidfd of itself as it starts (pthread_atfork);
//  - the process groups registered below (for programs that may lose the
//    mark: their own environment rewritten, or a clean one).
// It signals a process or a group only through a pidfd taken while the
// process was known to be the binary's (a fork, a child not yet reaped, a
// process that showed the mark when its pidfd was opened), never by its
// number alone: a number given again to another process, a later run of
// the same command line among them, is never signalled. Without pidfds
// (kernels before 5.3) it therefore stops nothing, and without group
// signals through a pidfd (before 6.9) only a registered group's leader.
#ifndef TESTS_SUPPORT_PROCESSGUARD_H
#define TESTS_SUPPORT_PROCESSGUARD_H

#include <sys/types.h>

namespace testsupport {

// Registers the process group that `leader` leads (or is about to lead:
// setpgid(0, 0) in the child) to be stopped with the binary. `leader` must
// be a child of the caller that it has not reaped yet, so that its number
// still names it. Forks of the binary (fixtures that start peers from a
// child) may register too. Nothing needs to be undone: a group that has
// ended is never signalled, whatever number its leader had. False where the
// binary has no guard or the kernel no pidfds.
bool GuardGroup(pid_t leader);

}  // namespace testsupport

#endif  // TESTS_SUPPORT_PROCESSGUARD_H
