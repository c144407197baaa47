// How a test binary (and its forks) tells its guard process of ProcessGuard.h
// what is its own: a message on a socket that the guard reads, carrying a
// pidfd of the process in SCM_RIGHTS. A pidfd names one process, not a
// number: a signal sent through it reaches that process (or, for a group,
// the group that process leads) or nothing, never a later process given the
// same number. The guard is a 64-bit program also where the binary is a
// 32-bit one: the message's layout is the same in both.
#ifndef TESTS_SUPPORT_PROCESSGUARDCHANNEL_H
#define TESTS_SUPPORT_PROCESSGUARDCHANNEL_H

#include <sys/types.h>

#include <cstdint>

namespace testsupport {

struct GuardMessage {
  enum Kind : uint32_t {
    kFork = 1,   // the pidfd's process: a fork of the binary (or of a fork)
    kGroup = 2,  // the process group that the pidfd's process leads
  };
  uint32_t kind;
  int32_t pid;  // the process's number when it was sent (for the guard's looks at /proc)
};

static_assert(sizeof(GuardMessage) == 8, "the message's layout is the same in 32-bit and 64-bit programs");

// Sends a pidfd of `pid` (opened here) to the guard; false when the binary
// has no guard, or the kernel no pidfds. Async-signal-safe (a fork of a
// process that runs threads calls it). For `pid` other than the caller,
// it must be a child of the caller not yet reaped: its number then names it.
bool TellGuard(GuardMessage::Kind kind, pid_t pid);
// Set once by the guard's start: the binary's end of the socket.
void SetGuardChannel(int fd);

}  // namespace testsupport

#endif  // TESTS_SUPPORT_PROCESSGUARDCHANNEL_H
