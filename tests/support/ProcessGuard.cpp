#include "tests/support/ProcessGuard.h"

#include <sys/mman.h>

#include <atomic>
#include <new>

#include "tests/support/ProcessGuardTable.h"

namespace testsupport {

GuardTable* TheGuardTable() {
  // Shared with the guard process, which the binary forks before main: what
  // the tests register later is what the guard reads once they have ended.
  static GuardTable* const table = [] {
    void* memory =
        mmap(nullptr, sizeof(GuardTable), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    return memory == MAP_FAILED ? nullptr : new (memory) GuardTable();
  }();
  return table;
}

int GuardGroup(pid_t group) {
  GuardTable* table = TheGuardTable();
  if (table == nullptr || group <= 1) return -1;
  for (int i = 0; i < GuardTable::kSlots; ++i) {
    int free_slot = 0;
    if (table->groups[i].compare_exchange_strong(free_slot, group)) return i;
  }
  return -1;
}

void UnguardGroup(int handle) {
  GuardTable* table = TheGuardTable();
  if (table != nullptr && handle >= 0 && handle < GuardTable::kSlots) table->groups[handle].store(0);
}

}  // namespace testsupport
