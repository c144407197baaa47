/* Extractor of the test "store" archives that begin "SMOV" (see store.h),
 * with a cure entry that removes every member whose stored bytes begin
 * "X5O!" (the test file), moving the members after it up in place, and then
 * cuts the archive after its end mark: a cure that rewrites the rest of its
 * file. curetail.c builds it again for archives that begin "MVTL", whose
 * members before the removed one are not read again. */
#include "store.h"

#ifndef CUREMOVE_MAGIC
#define CUREMOVE_MAGIC "SMOV"
#endif

int decode(void) { return StoreDecode(CUREMOVE_MAGIC); }

static mk_u8 move_buffer[4096];

/* Copies `size` bytes of the object from `from` to `to` (not after it). */
static int Move(void* scanner, mk_u32 from, mk_u32 to, mk_u32 size) {
#ifdef CUREMOVE_SKIP_IN_PLACE
  if (from == to) return 1;
#endif
  while (size > 0) {
    mk_u32 chunk = size > sizeof(move_buffer) ? (mk_u32)sizeof(move_buffer) : size;
    if (_Seek(scanner, from) != from || _Read(scanner, move_buffer, chunk) != chunk) return 0;
    if (from != to && (_Seek(scanner, to) != to || _Write(scanner, move_buffer, chunk) != chunk)) return 0;
    from += chunk;
    to += chunk;
    size -= chunk;
  }
  return 1;
}

int cure(void) {
  void* scanner = Area_Owner;
  mk_u32 length = File_Length;
  mk_u32 read_at = 4;
  mk_u32 write_at = 4;
  mk_u8 head[1 + 255 + 4];
  for (;;) {
    mk_u32 header, size;
    mk_u8 start[4] = {0, 0, 0, 0};
    if (read_at >= length || _Seek(scanner, read_at) != read_at || _Read(scanner, head, 1) != 1) return 12;
    if (head[0] == 0) break;
    header = 1 + (mk_u32)head[0] + 4;
    if (header > length - read_at || _Read(scanner, head + 1, header - 1) != header - 1) return 12;
    size = head[header - 4] | (head[header - 3] << 8) | (head[header - 2] << 16) |
           ((mk_u32)head[header - 1] << 24);
    if (size > length - read_at - header) return 12;
    if (size >= 4 && _Read(scanner, start, 4) != 4) return 12;
    if (!(start[0] == 'X' && start[1] == '5' && start[2] == 'O' && start[3] == '!')) {
      if (!Move(scanner, read_at, write_at, header + size)) return 12;
      write_at += header + size;
    }
    read_at += header + size;
  }
  if (!Move(scanner, read_at, write_at, 1)) return 12;
  return _Ch_Size(scanner, write_at + 1) ? 3 : 12;
}
