/* Keeps a 12-byte context between scans: SaveInterscanData hands it out
 * (the size alone without a buffer), RestoreInterscanData takes it back. */
#include "modkit.h"

static char context[12] = {'c', 'o', 'n', 't', 'e', 'x', 't', '-', '0', '0', '0', '1'};

int SaveInterscanData(void* buffer, mk_u32 size, mk_u32* out_size) {
  mk_u32 i;
  *out_size = sizeof(context);
  if (buffer == 0 || size < sizeof(context)) return 0;
  for (i = 0; i < sizeof(context); ++i) ((char*)buffer)[i] = context[i];
  return 1;
}

int RestoreInterscanData(const void* buffer, mk_u32 size) {
  mk_u32 i;
  if (size != sizeof(context)) return 0;
  for (i = 0; i < size; ++i) context[i] = ((const char*)buffer)[i];
  return 1;
}
