/* A detection of files that begin "GRWC" (its record checks the start),
 * cured by writing "grow" over those four bytes and then appending 40,006
 * bytes, byte i of each 4,096 being (i * 7 + 3) & 0xFF: a cure that makes
 * its file longer. */
#include "modkit.h"

static mk_u8 grow_buffer[4096];

int decode(void) { return 1; }

int cure(void) {
  void* scanner = Area_Owner;
  mk_u32 at = File_Length;
  mk_u32 left = 40006;
  mk_u32 i;
  for (i = 0; i < sizeof(grow_buffer); ++i) grow_buffer[i] = (mk_u8)(i * 7 + 3);
  if (_Seek(scanner, 0) != 0 || _Write(scanner, "grow", 4) != 4) return 12;
  while (left > 0) {
    mk_u32 chunk = left > sizeof(grow_buffer) ? (mk_u32)sizeof(grow_buffer) : left;
    if (_Seek(scanner, at) != at || _Write(scanner, grow_buffer, chunk) != chunk) return 12;
    at += chunk;
    left -= chunk;
  }
  return 3;
}
