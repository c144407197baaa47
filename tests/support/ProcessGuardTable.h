// The table of process groups that ProcessGuard.h registers, in memory
// shared between a test binary (and its forks) and its guard process.
#ifndef TESTS_SUPPORT_PROCESSGUARDTABLE_H
#define TESTS_SUPPORT_PROCESSGUARDTABLE_H

#include <atomic>

namespace testsupport {

struct GuardTable {
  static constexpr int kSlots = 256;
  std::atomic<int> groups[kSlots] = {};  // 0: a free slot
  // The pids of the binary's forks (and their forks), the last kForks of
  // them: each fork records itself (pthread_atfork), before it runs any
  // other program or ends, which the guard tells by what it runs.
  static constexpr unsigned kForks = 8192;
  std::atomic<int> forks[kForks] = {};
  std::atomic<unsigned> next_fork{0};
};

// The table, made on first use (null when it cannot be).
GuardTable* TheGuardTable();

}  // namespace testsupport

#endif  // TESTS_SUPPORT_PROCESSGUARDTABLE_H
