/* Extractor of a flood archive: "FLOD" and a 32-bit little-endian size;
 * its one member, "flood", holds that many bytes of a pattern whose 80-byte
 * blocks differ, so only a byte budget can stop it. */
#include "modkit.h"

static mk_u8 buffer[4096];

int decode(void) {
  void* scanner = Area_Owner;
  mk_u8 magic[4];
  mk_u8 size_bytes[4];
  mk_u32 size;
  mk_u32 i;
  if (P_N == 0) {
    _P_Seek(scanner, 0, 0);
    if (_P_Read(scanner, magic, 4) != 4) return 1;
    return magic[0] == 'F' && magic[1] == 'L' && magic[2] == 'O' && magic[3] == 'D' ? 0 : 1;
  }
  if (_P_Read(scanner, size_bytes, 4) != 4) return 2;
  size = size_bytes[0] | (size_bytes[1] << 8) | (size_bytes[2] << 16) | ((mk_u32)size_bytes[3] << 24);
  Zip_Name[0] = 'f';
  Zip_Name[1] = 'l';
  Zip_Name[2] = 'o';
  Zip_Name[3] = 'o';
  Zip_Name[4] = 'd';
  Zip_Name[5] = 0;
  for (i = 0; i < sizeof(buffer); ++i) buffer[i] = (mk_u8)(i ^ (i >> 8) ^ (i >> 3));
  while (size > 0) {
    mk_u32 chunk = size > sizeof(buffer) ? sizeof(buffer) : size;
    if (_Write(scanner, buffer, chunk) != chunk) return 3;
    size -= chunk;
  }
  return 0;
}
