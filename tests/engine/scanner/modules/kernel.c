/* The kernel module of the test bases: one entry over the whole object in
 * class 1 (a header starting "NS" leaves the class undetermined), no
 * standard cure, and a standard jump that answers its first parameter. */
#include "modkit.h"
#include "modkit_nocure.h"

static int entry_taken;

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
  entry_taken = 1;
  Sub_Type = (Header[0] == 'N' && Header[1] == 'S') ? 255 : 1;
  return 1;
}

int GetNextEntry(void) {
  entry_taken = 0;
  return 0;
}
