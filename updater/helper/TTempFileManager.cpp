#include "updater/helper/TTempFileManager.h"

#include <cstdlib>

namespace moxio {

void* TTempFileManager::New(unsigned long size, TMemFile* /*file*/) {
  if (size == 0) return nullptr;
  void* block = std::malloc(size);
  if (!block) return nullptr;
  bytes_in_use_ += size;
  ++blocks_in_use_;
  return block;
}

void TTempFileManager::Delete(void* block, unsigned long size, TMemFile* /*file*/) {
  if (!block) return;
  std::free(block);
  bytes_in_use_ = size <= bytes_in_use_ ? bytes_in_use_ - size : 0;
  if (blocks_in_use_ > 0) --blocks_in_use_;
}

}  // namespace moxio
