/* Keeps a static of the same name as counter.c: the kit's prefixes let both
 * link side by side. Only jmp() is defined, so it is the decode entry. */
#include "modkit.h"

static int calls;

int jmp(void) {
  calls += 2;
  return calls;
}
