/* Drops the first four bytes of the object: the rest moves to its start and
 * the object is four bytes shorter. 1 when done, 0 when the object is shorter
 * than four bytes or a read, a write or the size change failed. */
#ifndef TESTS_ENGINE_SCANNER_MODULES_DROP_H
#define TESTS_ENGINE_SCANNER_MODULES_DROP_H

#include "modkit.h"

static mk_u8 drop_buffer[4096];

static inline int DropFirstFour(void* scanner) {
  mk_u32 length = File_Length;
  mk_u32 at = 4;
  if (length < 4) return 0;
  while (at < length) {
    mk_u32 chunk = length - at > sizeof(drop_buffer) ? sizeof(drop_buffer) : length - at;
    if (_Seek(scanner, at) != at || _Read(scanner, drop_buffer, chunk) != chunk) return 0;
    if (_Seek(scanner, at - 4) != at - 4 || _Write(scanner, drop_buffer, chunk) != chunk) return 0;
    at += chunk;
  }
  return _Ch_Size(scanner, length - 4) ? 1 : 0;
}

#endif
