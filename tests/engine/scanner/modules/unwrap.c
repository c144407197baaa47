/* A detection of files that begin "WRAP" (its record checks the start),
 * cured by dropping those four bytes: the rest moves to the file's start. */
#include "modkit.h"

static mk_u8 buffer[4096];

int decode(void) { return 1; }

int cure(void) {
  void* scanner = Area_Owner;
  mk_u32 length = File_Length;
  mk_u32 at = 4;
  if (length < 4) return 12;
  while (at < length) {
    mk_u32 chunk = length - at > sizeof(buffer) ? sizeof(buffer) : length - at;
    if (_Seek(scanner, at) != at || _Read(scanner, buffer, chunk) != chunk) return 12;
    if (_Seek(scanner, at - 4) != at - 4 || _Write(scanner, buffer, chunk) != chunk) return 12;
    at += chunk;
  }
  return _Ch_Size(scanner, length - 4) ? 3 : 12;
}
