/* Extractor of the test "store" archives ("STOR" and members, see store.h). */
#include "store.h"

int decode(void) { return StoreDecode("STOR"); }
