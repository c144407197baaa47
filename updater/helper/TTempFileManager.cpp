/*
 * Serves blocks straight from malloc and free; the size given to Delete and the file are ignored.
 */
#include "updater/helper/TTempFileManager.h"

#include <cstdlib>

namespace moxio {

void* TTempFileManager::New(unsigned long size, TMemFile* /*file*/) {
  if (size == 0) return nullptr;
  return std::malloc(size);
}

void TTempFileManager::Delete(void* block, unsigned long /*size*/, TMemFile* /*file*/) { std::free(block); }

}  // namespace moxio
