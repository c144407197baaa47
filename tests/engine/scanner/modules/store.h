/* The member loop of the test "store" archives: `magic`, then members,
 * each a name length (one byte, 0 ends the archive), the name, a 32-bit
 * little-endian size and the stored bytes. A member whose name starts with
 * "!" is only listed. */
#ifndef TESTS_ENGINE_SCANNER_MODULES_STORE_H
#define TESTS_ENGINE_SCANNER_MODULES_STORE_H

#include "magic.h"

static mk_u8 store_buffer[4096];

static inline int StoreDecode(const char* magic) {
  void* scanner = Area_Owner;
  mk_u8 length;
  mk_u8 size_bytes[4];
  mk_u32 size;
  if (P_N == 0) return Recognise(scanner, magic);
  if (_P_Read(scanner, &length, 1) != 1 || length == 0) return 2;
  if (_P_Read(scanner, Zip_Name, length) != length) return 1;
  Zip_Name[length] = 0;
  /* A name starting with "!" is listed without being walked. */
  if (Zip_Name[0] == '!') RFlags |= 0x800;
  if (_P_Read(scanner, size_bytes, 4) != 4) return 1;
  size = size_bytes[0] | (size_bytes[1] << 8) | (size_bytes[2] << 16) | ((mk_u32)size_bytes[3] << 24);
  if (!_CheckExt(scanner)) {
    _P_Seek(scanner, (int)size, 1);
    return 0;
  }
  while (size > 0) {
    mk_u16 chunk = size > sizeof(store_buffer) ? (mk_u16)sizeof(store_buffer) : (mk_u16)size;
    mk_u16 got = _P_Read(scanner, store_buffer, chunk);
    if (got == 0) return 1;
    if (_Write(scanner, store_buffer, got) != got) return 3;
    size -= got;
  }
  return 0;
}

#endif
