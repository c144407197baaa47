/* Unpacker of the test packed programs: "UNPK" followed by the program,
 * which it writes out as the unpacked image. */
#include "modkit.h"

static mk_u8 buffer[4096];

int decode(void) {
  void* scanner = Area_Owner;
  mk_u8 magic[4];
  mk_u16 got;
  if (P_N == 0) {
    _P_Seek(scanner, 0, 0);
    if (_P_Read(scanner, magic, 4) != 4) return 1;
    return magic[0] == 'U' && magic[1] == 'N' && magic[2] == 'P' && magic[3] == 'K' ? 0 : 1;
  }
  _P_Seek(scanner, 4, 0);
  while ((got = _P_Read(scanner, buffer, sizeof(buffer))) != 0) {
    if (_Write(scanner, buffer, got) != got) return 3;
  }
  return 0;
}
