/* Extractor of an archive that contains itself: "SELF" and anything after
 * it; its one member, "self", is a copy of the whole archive. */
#include "modkit.h"

int decode(void) {
  void* scanner = Area_Owner;
  mk_u8 magic[4];
  if (P_N == 0) {
    _P_Seek(scanner, 0, 0);
    if (_P_Read(scanner, magic, 4) != 4) return 1;
    return magic[0] == 'S' && magic[1] == 'E' && magic[2] == 'L' && magic[3] == 'F' ? 0 : 1;
  }
  /* The recognition read the magic; a copy leaves the archive at its end. */
  if (_P_Seek(scanner, 0, 1) >= File_Length) return 2;
  Zip_Name[0] = 's';
  Zip_Name[1] = 'e';
  Zip_Name[2] = 'l';
  Zip_Name[3] = 'f';
  Zip_Name[4] = 0;
  return _Copy_P_File(scanner) == 0 ? 0 : 3;
}
