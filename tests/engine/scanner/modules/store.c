/* Extractor of the test "store" archives: "STOR", then members, each a
 * name length (one byte, 0 ends the archive), the name, a 32-bit
 * little-endian size and the stored bytes. A member whose name starts with
 * "!" is only listed. */
#include "magic.h"

static mk_u8 buffer[4096];

int decode(void) {
  void* scanner = Area_Owner;
  mk_u8 length;
  mk_u8 size_bytes[4];
  mk_u32 size;
  if (P_N == 0) return Recognise(scanner, "STOR");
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
    mk_u16 chunk = size > sizeof(buffer) ? (mk_u16)sizeof(buffer) : (mk_u16)size;
    mk_u16 got = _P_Read(scanner, buffer, chunk);
    if (got == 0) return 1;
    if (_Write(scanner, buffer, got) != got) return 3;
    size -= got;
  }
  return 0;
}
