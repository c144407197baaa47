/* Extractor of the test "store" archives that begin "SFAL" (see store.h),
 * with a cure entry that always fails and writes nothing. */
#include "store.h"

int decode(void) { return StoreDecode("SFAL"); }

int cure(void) { return 12; }
