/* Unpacker of the test packed programs: "UNPK" followed by the program,
 * which it writes out as the unpacked image. */
#include "magic.h"

static mk_u8 buffer[4096];

int decode(void) {
  void* scanner = Area_Owner;
  mk_u16 got;
  if (P_N == 0) return Recognise(scanner, "UNPK");
  _P_Seek(scanner, 4, 0);
  while ((got = _P_Read(scanner, buffer, sizeof(buffer))) != 0) {
    if (_Write(scanner, buffer, got) != got) return 3;
  }
  return 0;
}
