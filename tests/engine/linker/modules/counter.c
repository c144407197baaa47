/* Counts its calls in a static, reports through Printf, leaves the count and
 * the checksum of Page_A in Header and keeps a running total in a common
 * block. jmp() comes before decode(): decode() must still be the entry. */
#include "modkit.h"

static int calls;
int totals[3] __attribute__((common));

int jmp(void) { return 0x77; }

int decode(void) {
  mk_u32 sum;
  calls++;
  totals[0] += calls;
  sum = Check_Sum(Page_A, 16);
  Header[0] = (mk_u8)calls;
  Header[4] = (mk_u8)sum;
  Header[5] = (mk_u8)(sum >> 8);
  Header[6] = (mk_u8)(sum >> 16);
  Header[7] = (mk_u8)(sum >> 24);
  RFlags |= 0x20;
  Printf("call %d of %s", calls, "counter");
  return 0x100 + calls;
}

int cure(void) { return 3; }
