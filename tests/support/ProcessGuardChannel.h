// The table of process groups that ProcessGuard.h registers, in memory
// shared between a test binary (and its forks) and its guard process. The
// guard is a 64-bit program also where the binary is a 32-bit one: the
// layout is the same in both (32-bit fields, no padding).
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

static_assert(sizeof(GuardTable) == (GuardTable::kSlots + GuardTable::kForks + 1) * 4,
              "the table's layout is the same in 32-bit and 64-bit programs");
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<unsigned>::is_always_lock_free,
              "the table is shared by processes");

// The table, made on first use (null when it cannot be).
GuardTable* TheGuardTable();
// A descriptor (close-on-exec) of the file that holds the table, for the
// guard to map (the guard's start closes it then); -1 when the table is not
// a file's.
int GuardTableDescriptor();

}  // namespace testsupport

#endif  // TESTS_SUPPORT_PROCESSGUARDTABLE_H
