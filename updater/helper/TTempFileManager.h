// moxio::TTempFileManager: the updater's supplier of memory blocks for
// temporary memory files, an implementation of moxio::IMemFile_Allocator.
//
// The front end creates one when it starts and destroys it when it exits.
// No operation of the updater keeps temporary files in memory, so in
// practice it hands out nothing; it is here so that code written against the
// engine's file interface links and runs unchanged.
//
// Public header.
#ifndef UPDATER_HELPER_TTEMPFILEMANAGER_H
#define UPDATER_HELPER_TTEMPFILEMANAGER_H

#include <cstddef>

namespace moxio {

class TMemFile;

// Abstract supplier of memory blocks for memory files. The base bodies hand
// out nothing: New returns NULL, Delete and Release do nothing.
class IMemFile_Allocator {
 public:
  virtual void* New(unsigned long /*size*/, TMemFile* /*file*/) { return nullptr; }
  virtual void Delete(void* /*block*/, unsigned long /*size*/, TMemFile* /*file*/) {}
  // Called when a memory file stops using the allocator.
  virtual void Release() {}
  virtual ~IMemFile_Allocator() {}
};

// Hands out plain heap blocks. Blocks must be given back with Delete before
// the manager goes.
class TTempFileManager : public IMemFile_Allocator {
 public:
  TTempFileManager() {}
  TTempFileManager(const TTempFileManager&) = delete;
  TTempFileManager& operator=(const TTempFileManager&) = delete;
  ~TTempFileManager() override {}

  // A block of `size` bytes, or NULL for a size of 0 or when memory runs out.
  void* New(unsigned long size, TMemFile* file) override;
  // Releases a block from New; NULL is ignored.
  void Delete(void* block, unsigned long size, TMemFile* file) override;
};

}  // namespace moxio

#endif  // UPDATER_HELPER_TTEMPFILEMANAGER_H
