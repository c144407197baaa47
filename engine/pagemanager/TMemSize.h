// TMemSize: the page needs of a load, one byte count and one alignment per
// protection class (PageManager::EProtection). Reserve simulates allocations
// in one contiguous area per class, so that the loader can map each class in
// a single block before it places anything.
//
// Public header: the bases loader and the code-module linker use it.
#ifndef ENGINE_PAGEMANAGER_TMEMSIZE_H
#define ENGINE_PAGEMANAGER_TMEMSIZE_H

#include <cstdint>

#include "engine/pagemanager/PageManager.h"

struct TMemSize {
  uint32_t size[PageManager::kProtectionClasses];
  uint32_t alignment[PageManager::kProtectionClasses];

  TMemSize() : size(), alignment() {}

  // Pads the class's count to a multiple of `alignment` (below 1 counts as
  // 1), adds `bytes` and keeps the larger alignment. False, with nothing
  // changed, for a class above 3 or a count that would pass 32 bits.
  bool Reserve(uint64_t bytes, long alignment, PageManager::EProtection protection);
};

#endif  // ENGINE_PAGEMANAGER_TMEMSIZE_H
