/* Extractor of an archive that contains itself: "SELF" and anything after
 * it; its one member, "self", is a copy of the whole archive. */
#include "magic.h"

int decode(void) {
  void* scanner = Area_Owner;
  if (P_N == 0) return Recognise(scanner, "SELF");
  /* The recognition read the magic; a copy leaves the archive at its end. */
  if (_P_Seek(scanner, 0, 1) >= File_Length) return 2;
  NameMember("self");
  return _Copy_P_File(scanner) == 0 ? 0 : 3;
}
