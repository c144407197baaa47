#include "engine/moxio/IFile.h"

namespace moxio {

bool IFile::CopyFrom(IFile* source) {
  if (source == nullptr) return false;
  if (SetPosition(0, eMoveBegin) != 0 || !SetEndOfFile()) return false;
  unsigned char piece[4096];
  for (;;) {
    unsigned long got = 0;
    if (!source->Read(piece, sizeof(piece), &got)) return false;
    if (got == 0) return true;
    unsigned long put = 0;
    if (!Write(piece, got, &put) || put < got) return false;
  }
}

int64_t MovePosition(int64_t position, int64_t size, int64_t offset, EMoveMethod method, int64_t reach) {
  int64_t base;
  switch (method) {
    case eMoveBegin:
      base = 0;
      break;
    case eMoveCurrent:
      base = position;
      break;
    case eMoveEnd:
      base = size;
      break;
    default:
      return -1;
  }
  // base is not negative: a negative offset cannot overflow the sum, a
  // positive one is compared before it is added.
  if (base < 0) return -1;
  if (offset < 0) return base + offset < 0 ? -1 : base + offset;
  return offset > reach - base ? -1 : base + offset;
}

}  // namespace moxio
