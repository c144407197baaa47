/* The kernel module of the sample bases: one entry over the whole object in
 * class 1 (where the sample record stands), no standard cure, and a
 * standard jump that answers its first parameter. scripts/run-server.sh
 * compiles it with the module kit (engine/modkit/compile-module). */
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

/* A module built from this one may run code of its own first. */
#ifndef KERNEL_FIRST_ENTRY_HOOK
#define KERNEL_FIRST_ENTRY_HOOK()
#endif

int GetFirstEntry(void) {
  KERNEL_FIRST_ENTRY_HOOK();
  Sub_Type = 1;
  return 1;
}

int GetNextEntry(void) { return 0; }
