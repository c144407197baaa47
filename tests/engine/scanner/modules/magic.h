/* Recognition shared by the test extractors and unpackers: the container,
 * read from its start through the P handle, begins with the four bytes of
 * `magic`. Answers 0 when it does (the module's "recognised"), else 1. */
#ifndef TESTS_ENGINE_SCANNER_MODULES_MAGIC_H
#define TESTS_ENGINE_SCANNER_MODULES_MAGIC_H

#include "modkit.h"

static inline int Recognise(void* scanner, const char* magic) {
  mk_u8 head[4];
  int i;
  _P_Seek(scanner, 0, 0);
  if (_P_Read(scanner, head, 4) != 4) return 1;
  for (i = 0; i < 4; ++i) {
    if (head[i] != (mk_u8)magic[i]) return 1;
  }
  return 0;
}

/* Names the member in Zip_Name. */
static inline void NameMember(const char* name) {
  int i;
  for (i = 0; name[i] != 0 && i < 511; ++i) Zip_Name[i] = name[i];
  Zip_Name[i] = 0;
}

#endif
