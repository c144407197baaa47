/* Extractor of a two-volume test archive: "VOLS", a name length (one byte)
 * and the path of the second volume; its one member, "joined", is the whole
 * second volume, reached through the engine's next-volume call. */
#include "magic.h"

static mk_u8 buffer[4096];

int decode(void) {
  void* scanner = Area_Owner;
  mk_u8 length;
  mk_u16 got;
  if (P_N == 0) return Recognise(scanner, "VOLS");
  if (_P_Seek(scanner, 0, 1) >= File_Length) return 2;
  if (_P_Read(scanner, &length, 1) != 1) return 1;
  if (_P_Read(scanner, Full_Name, length) != length) return 1;
  Full_Name[length] = 0;
  if (!_NextVolume(scanner)) return 1;
  while ((got = _P_Read(scanner, buffer, sizeof(buffer))) != 0) {
    if (_Write(scanner, buffer, got) != got) return 3;
  }
  NameMember("join");
  return 0;
}
