/*
 * Defines the static time that FakeClock's methods set and read.
 */
#include "tests/icapserver/net/NetTestUtil.h"

namespace nettest {
time_t FakeClock::now_ = 0;
}  // namespace nettest
