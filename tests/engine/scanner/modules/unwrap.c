/* A detection of files that begin "WRAP" (its record checks the start),
 * cured by dropping those four bytes: the rest moves to the file's start. */
#include "drop.h"

int decode(void) { return 1; }

int cure(void) { return DropFirstFour(Area_Owner) ? 3 : 12; }
