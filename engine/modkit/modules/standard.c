/* The standard entries that every set of bases defines: one entry over the
 * whole object, programs told by their "MZ" header, no standard jump and no
 * standard cure. */
#include "modkit.h"
#include "modkit_nocure.h"

static int entry_taken;

int DoStdJump(int code, int flag, mk_u16 p1, mk_u16 p2, mk_u16 p3) {
  (void)code;
  (void)flag;
  (void)p1;
  (void)p2;
  (void)p3;
  return 0;
}

mk_u16 IsProgram(void* work_area, const char* extension) {
  (void)work_area;
  (void)extension;
  return Header[0] == 'M' && Header[1] == 'Z';
}

int GetFirstEntry(void) {
  entry_taken = 1;
  return 1;
}

int GetNextEntry(void) {
  if (entry_taken) {
    entry_taken = 0;
  }
  return 0;
}
