/* A detection whose cure always succeeds but leaves the object as it was. */
#include "modkit.h"

int decode(void) { return 1; }

int cure(void) {
  Printf("cure %d", 1);
  return 3;
}
