/* The kernel module of the engine service's test bases: one entry over the
 * whole object, and a line of text written through the engine at every
 * object it walks, as chatty modules do. */
#include "modkit.h"
#include "modkit_nocure.h"

int DoStdJump(const mk_u8* code, int flag, mk_u16 p1, mk_u16 p2, mk_u16 p3) {
  (void)code;
  (void)flag;
  (void)p2;
  (void)p3;
  return p1;
}

mk_u16 IsProgram(void* work_area, const char* extension) {
  (void)work_area;
  (void)extension;
  return 1;
}

int GetFirstEntry(void) {
  Printf("walking %s", "an object");
  Sub_Type = 1;
  return 1;
}

int GetNextEntry(void) { return 0; }
