/* Extractor of a flood archive: "FLOD" and a 32-bit little-endian size;
 * its one member, "flood", holds that many bytes of a pattern whose 80-byte
 * blocks differ, so only a byte budget can stop it. */
#include "magic.h"

static mk_u8 buffer[4096];

int decode(void) {
  void* scanner = Area_Owner;
  mk_u8 size_bytes[4];
  mk_u32 size;
  mk_u32 i;
  if (P_N == 0) return Recognise(scanner, "FLOD");
  if (_P_Read(scanner, size_bytes, 4) != 4) return 2;
  size = size_bytes[0] | (size_bytes[1] << 8) | (size_bytes[2] << 16) | ((mk_u32)size_bytes[3] << 24);
  NameMember("flood");
  for (i = 0; i < sizeof(buffer); ++i) buffer[i] = (mk_u8)(i ^ (i >> 8) ^ (i >> 3));
  while (size > 0) {
    mk_u32 chunk = size > sizeof(buffer) ? sizeof(buffer) : size;
    if (_Write(scanner, buffer, chunk) != chunk) return 3;
    size -= chunk;
  }
  return 0;
}
