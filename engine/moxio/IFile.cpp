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

uint32_t MovePosition(uint32_t position, uint32_t size, int offset, EMoveMethod method) {
  switch (method) {
    case eMoveBegin:
      return static_cast<uint32_t>(offset);
    case eMoveCurrent:
      return position + static_cast<uint32_t>(offset);
    case eMoveEnd:
      return size + static_cast<uint32_t>(offset);
  }
  return position;
}

}  // namespace moxio
