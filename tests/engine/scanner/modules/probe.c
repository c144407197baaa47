/* A probe of what a walk lets a module do to the object it checks (its
 * records check the object's first two bytes): an object that begins "DELE"
 * is detected and asks to be deleted (RFlags 0x100); one that begins "NCUR"
 * is detected and marked for a cure that only its archive's extractor can
 * make (0x10); one that begins "INNR" is written over with "FIXD" through
 * the object's handle and marked repaired (0x2), whether or not the write
 * went through. Nothing is cured by the record's own cure. */
#include "modkit.h"

int decode(void) {
  void* scanner = Area_Owner;
  static const mk_u8 fixed[4] = {'F', 'I', 'X', 'D'};
  if (Header[0] == 'D') {
    RFlags |= 0x100;
    return 1;
  }
  if (Header[0] == 'N') {
    RFlags |= 0x10;
    return 1;
  }
  if (_Seek(scanner, 0) == 0) _Write(scanner, fixed, sizeof(fixed));
  RFlags |= 0x2;
  return 0;
}

int cure(void) { return 12; }
