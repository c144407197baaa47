/* A repair made while an object is checked: an object that begins "FIXD"
 * (its record checks the start) loses those four bytes and is marked cured
 * (RFlags 0x2). The check itself finds nothing. */
#include "drop.h"

int decode(void) {
  if (DropFirstFour(Area_Owner)) RFlags |= 0x2;
  return 0;
}

int cure(void) { return 12; }
