/* Unpacker of the test packed programs that name their image's length:
 * "SZPK", the length (four bytes, least significant first) and the image,
 * which it writes out; what follows the image is not read. */
#include "magic.h"

static mk_u8 buffer[4096];

int decode(void) {
  void* scanner = Area_Owner;
  mk_u8 size[4];
  mk_u32 left;
  if (P_N == 0) return Recognise(scanner, "SZPK");
  if (_P_Seek(scanner, 4, 0) != 4 || _P_Read(scanner, size, 4) != 4) return 3;
  left = size[0] | (size[1] << 8) | (size[2] << 16) | ((mk_u32)size[3] << 24);
  while (left > 0) {
    mk_u16 chunk = left > sizeof(buffer) ? (mk_u16)sizeof(buffer) : (mk_u16)left;
    if (_P_Read(scanner, buffer, chunk) != chunk || _Write(scanner, buffer, chunk) != chunk) return 3;
    left -= chunk;
  }
  return 0;
}
