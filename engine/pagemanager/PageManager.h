// PageManager::TPageManager: the memory of a loaded database that lives until
// the database unloads and is protected once the load is done: sections and
// common blocks of code modules, names areas and record areas.
//
// Memory comes in four classes (EProtection). Each class is a list of large
// blocks mapped from the system, oldest first; an allocation is a pointer
// bump in the class's newest block, with no header and no single free. When
// a request does not fit, a block of the request's size (rounded up to whole
// pages) is added and becomes current; whatever was left in the old block is
// abandoned. All blocks go back to the system at once (FreeAll, destructor).
//
// Blocks are readable and writable from creation; ApplyProtection gives each
// block its class's protection, after which class 0 and 2 memory is
// read-only. Nothing here throws; failures answer false or no address.
// One thread at a time; there are no locks.
//
// Public header: the bases loader and the code-module linker use it.
#ifndef ENGINE_PAGEMANAGER_PAGEMANAGER_H
#define ENGINE_PAGEMANAGER_PAGEMANAGER_H

#include <cstddef>
#include <cstdint>

#include "engine/moxstd/TList.h"

namespace PageManager {

// The protection classes. Any other value gets read protection when applied;
// calls that name a class above 3 fail or return nothing.
enum EProtection : int32_t {
  eProtectionRead = 0,          // read-only data: records, names, read-only sections
  eProtectionReadWrite = 1,     // writable sections, common blocks
  eProtectionCode = 2,          // read and execute
  eProtectionWritableCode = 3,  // read, write and execute
};
const int kProtectionClasses = 4;

// A block of pages, linked into its class's list through its base.
class IPageBlock : public moxstd::TListElement_Link {
 public:
  IPageBlock() : moxstd::TListElement_Link() {}
  virtual ~IPageBlock() {}
  virtual bool ApplyProtection(EProtection /*protection*/) { return false; }
  virtual void* GetAddress() const { return nullptr; }
  virtual size_t GetSize() const { return 0; }

  IPageBlock(const IPageBlock&) = delete;
  IPageBlock& operator=(const IPageBlock&) = delete;
};

// An anonymous private read-write mapping of `size` bytes rounded up to whole
// pages. A mapping that fails leaves address and size 0 and tells the
// allocator's out-of-resource notifier (resource 1). Unmapped on destruction.
class TPageBlock_mmap : public IPageBlock {
 public:
  explicit TPageBlock_mmap(size_t size);
  ~TPageBlock_mmap() override;
  bool ApplyProtection(EProtection protection) override;
  void* GetAddress() const override { return address_; }
  size_t GetSize() const override { return size_; }

 private:
  void* address_;
  size_t size_;
};

// Makes a block of at least `size` bytes for class `protection`; null when
// the block object itself cannot be made.
typedef IPageBlock* (*BlockFactory)(size_t size, EProtection protection);
IPageBlock* BlockFactory_mmap(size_t size, EProtection protection);

// The system's page size (1 when it reports a value not above 0).
size_t SystemPageSize();

struct TPageStat {
  size_t block_bytes;       // bytes in blocks
  size_t allocated_bytes;   // bytes handed out
  size_t skipped_bytes;     // bytes passed over to meet alignments
  size_t blocks;            // number of blocks
  size_t allocations;       // number of allocations
};

// The result of an allocation: size 0 when there is no address.
struct TPageSection {
  void* address;
  size_t size;
};

// One class: its blocks, statistics and current block.
class TPageManager_Single {
 public:
  TPageManager_Single(EProtection protection, BlockFactory factory);
  ~TPageManager_Single();
  TPageManager_Single(const TPageManager_Single&) = delete;
  TPageManager_Single& operator=(const TPageManager_Single&) = delete;

  TPageSection Allocate(size_t size, size_t alignment);
  bool Reserve(size_t bytes);
  bool ApplyProtection();
  void FreeAll();
  const TPageStat& GetStatistic() const { return stat_; }
  bool IsMyAddress(const void* address) const;

 private:
  bool TryAllocate(size_t size, size_t alignment, TPageSection* section);
  // Asks the factory for a block and makes it current; false when it made none.
  bool AddBlock(size_t size);

  moxstd::TList_Base blocks_;
  EProtection protection_;
  BlockFactory factory_;
  TPageStat stat_;
  IPageBlock* current_;
  uintptr_t current_address_;
  size_t current_size_;
  size_t current_used_;
};

class TPageManager {
 public:
  // Four classes whose blocks come from `factory` (the system's mappings by
  // default; tests hand in their own).
  explicit TPageManager(BlockFactory factory = BlockFactory_mmap);
  ~TPageManager();
  TPageManager(const TPageManager&) = delete;
  TPageManager& operator=(const TPageManager&) = delete;

  // False when any class could not be made.
  bool IsValid() const;

  // `size` bytes of class `protection` at a multiple of `alignment` (0 or
  // less counts as 1); no address when the class is above 3, the sizes
  // overflow or no block can be had.
  TPageSection Allocate(size_t size, long alignment, EProtection protection);
  // Makes the next `bytes` of the class come from one block, adding a block
  // when the current one has less left; false only when no block was made.
  bool Reserve(EProtection protection, size_t bytes);
  // Gives every block its class's protection; false when any refused (the
  // rest are still processed).
  bool ApplyProtection();
  // Frees every block of every class and resets the statistics.
  void FreeAll();
  bool GetStatistic(EProtection protection, TPageStat* statistic) const;
  bool IsMyAddress(EProtection protection, const void* address) const;

  // The class of a module section: write + 2 x execute; read does not matter.
  static EProtection GetProtection(bool read, bool write, bool execute);

 private:
  TPageManager_Single* Class(EProtection protection) const;

  TPageManager_Single* classes_[kProtectionClasses];
};

}  // namespace PageManager

#endif  // ENGINE_PAGEMANAGER_PAGEMANAGER_H
