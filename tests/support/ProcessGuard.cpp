#include "tests/support/ProcessGuard.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "tests/support/ProcessGuardTable.h"

namespace testsupport {

namespace {

struct SharedTable {
  GuardTable* table = nullptr;
  int fd = -1;
};

// Shared with the guard process, which the binary starts before main: what
// the tests register later is what the guard reads once they have ended.
// The guard is another program, so the memory is a file's: one without a
// name, or where that cannot be made, an anonymous mapping that only the
// binary and its forks share (the guard then finds the marked processes).
const SharedTable& TheSharedTable() {
  static const SharedTable shared = [] {
    SharedTable made;
    const int fd = memfd_create("vantor-test-guard", MFD_CLOEXEC);
    void* memory = MAP_FAILED;
    if (fd >= 0 && ftruncate(fd, sizeof(GuardTable)) == 0)
      memory = mmap(nullptr, sizeof(GuardTable), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (memory != MAP_FAILED) {
      made.fd = fd;
    } else {
      if (fd >= 0) close(fd);
      memory = mmap(nullptr, sizeof(GuardTable), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    }
    if (memory != MAP_FAILED) made.table = new (memory) GuardTable();
    return made;
  }();
  return shared;
}

}  // namespace

GuardTable* TheGuardTable() { return TheSharedTable().table; }
int GuardTableDescriptor() { return TheSharedTable().fd; }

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
