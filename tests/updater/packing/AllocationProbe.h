// Records the largest single operator new request of the test binary, so a
// test can show that a hostile stated size was refused before memory was
// reserved for it.
#ifndef TESTS_UPDATER_PACKING_ALLOCATIONPROBE_H
#define TESTS_UPDATER_PACKING_ALLOCATIONPROBE_H

#include <cstddef>

namespace packingtest {

void ResetLargestAllocation();
size_t LargestAllocation();

}  // namespace packingtest

#endif  // TESTS_UPDATER_PACKING_ALLOCATIONPROBE_H
