/* Extractor of the test "store" archives that begin "SCUR" (see store.h),
 * with a cure entry: it cures an archive by emptying it, rewriting the
 * container in place as "SCUR" and the end mark. */
#include "store.h"

int decode(void) { return StoreDecode("SCUR"); }

int cure(void) {
  void* scanner = Area_Owner;
  static const mk_u8 empty[5] = {'S', 'C', 'U', 'R', 0};
  if (_Seek(scanner, 0) != 0) return 12;
  if (_Write(scanner, empty, sizeof(empty)) != sizeof(empty)) return 12;
  return _Ch_Size(scanner, sizeof(empty)) ? 3 : 12;
}
