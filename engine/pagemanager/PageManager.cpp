/*
 * Hands out page memory in three layers: TPageManager picks a TPageManager_Single by protection
 * class, which advances an offset through its newest block and asks its factory for another when
 * the request does not fit. The current_ fields mirror the last block in the list, so AddBlock and
 * FreeAll must keep both in step. Memory of classes 0 and 2 has to be filled before
 * ApplyProtection, because writes to it fault afterwards.
 */
#include "engine/pagemanager/PageManager.h"

#include <sys/mman.h>
#include <unistd.h>

#include <new>

#include "engine/moxstd/moxmem.h"

namespace PageManager {

namespace {

int SystemProtection(EProtection protection) {
  switch (protection) {
    case eProtectionReadWrite:
      return PROT_READ | PROT_WRITE;
    case eProtectionCode:
      return PROT_READ | PROT_EXEC;
    case eProtectionWritableCode:
      return PROT_READ | PROT_WRITE | PROT_EXEC;
    default:
      return PROT_READ;
  }
}

// Replaces a null factory, so AddBlock can call factory_ untested and simply gets no block.
IPageBlock* NoBlockFactory(size_t /*size*/, EProtection /*protection*/) { return nullptr; }

IPageBlock* AsBlock(moxstd::TListElement_Link* link) { return static_cast<IPageBlock*>(link); }

}  // namespace

size_t SystemPageSize() {
  // sysconf answers -1 on failure; falling back to 1 keeps the divisions by the page size valid.
  long size = sysconf(_SC_PAGESIZE);
  return size > 0 ? static_cast<size_t>(size) : 1;
}

TPageBlock_mmap::TPageBlock_mmap(size_t size) : address_(nullptr), size_(0) {
  size_t page = SystemPageSize();
  // Rounds up without forming size + page - 1, which could wrap. With 4096-byte pages, 5000 bytes
  // give 1 + 1 = 2 pages, so 8192 are mapped.
  size_t pages = size / page + (size % page != 0 ? 1 : 0);
  // mmap rejects a length of zero, so an empty request still takes one page.
  if (pages == 0) pages = 1;
  size_t rounded = pages * page;
  // Dividing back exposes a product that wrapped, which would otherwise map far less than was
  // asked for.
  void* address = rounded / page == pages
                      ? mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                      : MAP_FAILED;
  if (address == MAP_FAILED) {
    mox_notify_out_of_resource(INotification_libmoxmem::eResourcePages);
    return;
  }
  address_ = address;
  size_ = rounded;
}

TPageBlock_mmap::~TPageBlock_mmap() {
  if (address_ != nullptr) munmap(address_, size_);
}

bool TPageBlock_mmap::ApplyProtection(EProtection protection) {
  if (address_ == nullptr) return false;
  return mprotect(address_, size_, SystemProtection(protection)) == 0;
}

// A failed mapping still yields a block object, with a null address, so a non-null result does not
// prove there is memory.
IPageBlock* BlockFactory_mmap(size_t size, EProtection /*protection*/) {
  return new (std::nothrow) TPageBlock_mmap(size);
}

// ---------------------------------------------------------------------------

TPageManager_Single::TPageManager_Single(EProtection protection, BlockFactory factory)
    : protection_(protection),
      factory_(factory != nullptr ? factory : NoBlockFactory),
      stat_(),
      current_(nullptr),
      current_address_(0),
      current_size_(0),
      current_used_(0) {}

TPageManager_Single::~TPageManager_Single() { FreeAll(); }

bool TPageManager_Single::TryAllocate(size_t size, size_t alignment, TPageSection* section) {
  if (current_ == nullptr) return false;
  uintptr_t next = current_address_ + current_used_;
  // Aligns the absolute address, not the offset in the block: at 0x1005 with alignment 8 the
  // remainder is 5 and the gap 3, giving 0x1008.
  size_t remainder = static_cast<size_t>(next % alignment);
  size_t gap = remainder == 0 ? 0 : alignment - remainder;
  size_t left = current_size_ - current_used_;
  // The gap is tested first so that left - gap cannot wrap, and gap + size is summed only once it
  // is known to fit.
  if (gap > left || size > left - gap) return false;
  section->address = reinterpret_cast<void*>(next + gap);
  section->size = size;
  current_used_ += gap + size;
  stat_.allocated_bytes += size;
  stat_.skipped_bytes += gap;
  stat_.allocations += 1;
  return true;
}

bool TPageManager_Single::AddBlock(size_t size) {
  IPageBlock* block = factory_(size, protection_);
  if (block == nullptr) return false;
  // The list owns the block from here on; FreeAll deletes it.
  blocks_.insert_before(block, blocks_.end());
  current_ = block;
  current_address_ = reinterpret_cast<uintptr_t>(block->GetAddress());
  // A block without an address stays listed with size 0, so a later non-empty request does not fit
  // and asks the factory again.
  current_size_ = current_address_ != 0 ? block->GetSize() : 0;
  current_used_ = 0;
  stat_.block_bytes += current_size_;
  stat_.blocks += 1;
  return true;
}

TPageSection TPageManager_Single::Allocate(size_t size, size_t alignment) {
  TPageSection section = {nullptr, 0};
  if (alignment == 0) alignment = 1;
  if (TryAllocate(size, alignment, &section)) return section;
  // A fresh block starts at a page boundary, which meets alignments up to the
  // page size; a larger alignment needs room for its gap as well.
  size_t request = size;
  if (alignment > SystemPageSize()) {
    // Keeps the sum below from wrapping to a small request.
    if (size > SIZE_MAX - alignment) return section;
    request = size + alignment;
  }
  if (!AddBlock(request)) return section;
  // The result can be ignored: section is written only on success and otherwise still holds the
  // null address and size 0.
  TryAllocate(size, alignment, &section);
  return section;
}

bool TPageManager_Single::Reserve(size_t bytes) {
  // Counts raw bytes, so later alignment gaps use up part of the reserve; TMemSize::Reserve
  // computes a count that includes them.
  if (current_ != nullptr && current_size_ - current_used_ >= bytes) return true;
  return AddBlock(bytes);
}

bool TPageManager_Single::ApplyProtection() {
  bool all = true;
  for (moxstd::TListElement_Link* link = blocks_.begin(); link != blocks_.end(); link = link->next) {
    // A block whose mapping failed also refuses, which makes the whole result false.
    if (!AsBlock(link)->ApplyProtection(protection_)) all = false;
  }
  return all;
}

void TPageManager_Single::FreeAll() {
  while (!blocks_.empty()) {
    IPageBlock* block = AsBlock(blocks_.begin());
    // Unlinked before deletion, because the link is a base of the block and dies with it.
    blocks_.erase(block);
    delete block;
  }
  stat_ = TPageStat();
  // Left set, these would let TryAllocate hand out addresses in freed blocks.
  current_ = nullptr;
  current_address_ = 0;
  current_size_ = 0;
  current_used_ = 0;
}

bool TPageManager_Single::IsMyAddress(const void* address) const {
  uintptr_t value = reinterpret_cast<uintptr_t>(address);
  moxstd::TList_Base& blocks = const_cast<moxstd::TList_Base&>(blocks_);
  for (moxstd::TListElement_Link* link = blocks.begin(); link != blocks.end(); link = link->next) {
    const IPageBlock* block = AsBlock(link);
    uintptr_t start = reinterpret_cast<uintptr_t>(block->GetAddress());
    // Subtracting avoids an overflow in start + size. The whole block matches, including gaps and
    // bytes not yet handed out.
    if (start != 0 && value >= start && value - start < block->GetSize()) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------

TPageManager::TPageManager(BlockFactory factory) {
  for (int i = 0; i < kProtectionClasses; ++i) {
    // A failed allocation leaves a null entry, which the other methods test for.
    classes_[i] = new (std::nothrow) TPageManager_Single(static_cast<EProtection>(i), factory);
  }
}

TPageManager::~TPageManager() {
  for (int i = 0; i < kProtectionClasses; ++i) delete classes_[i];
}

bool TPageManager::IsValid() const {
  for (int i = 0; i < kProtectionClasses; ++i) {
    if (classes_[i] == nullptr) return false;
  }
  return true;
}

TPageManager_Single* TPageManager::Class(EProtection protection) const {
  if (protection < 0 || protection >= kProtectionClasses) return nullptr;
  return classes_[protection];
}

TPageSection TPageManager::Allocate(size_t size, long alignment, EProtection protection) {
  TPageManager_Single* single = Class(protection);
  if (single == nullptr) return TPageSection{nullptr, 0};
  // A negative alignment cast to size_t would become huge, hence the test before the cast.
  return single->Allocate(size, alignment > 0 ? static_cast<size_t>(alignment) : 1);
}

bool TPageManager::Reserve(EProtection protection, size_t bytes) {
  TPageManager_Single* single = Class(protection);
  return single != nullptr && single->Reserve(bytes);
}

bool TPageManager::ApplyProtection() {
  bool all = true;
  for (int i = 0; i < kProtectionClasses; ++i) {
    if (classes_[i] != nullptr && !classes_[i]->ApplyProtection()) all = false;
  }
  return all;
}

void TPageManager::FreeAll() {
  for (int i = 0; i < kProtectionClasses; ++i) {
    if (classes_[i] != nullptr) classes_[i]->FreeAll();
  }
}

bool TPageManager::GetStatistic(EProtection protection, TPageStat* statistic) const {
  TPageManager_Single* single = Class(protection);
  if (single == nullptr || statistic == nullptr) return false;
  *statistic = single->GetStatistic();
  return true;
}

bool TPageManager::IsMyAddress(EProtection protection, const void* address) const {
  TPageManager_Single* single = Class(protection);
  return single != nullptr && single->IsMyAddress(address);
}

EProtection TPageManager::GetProtection(bool /*read*/, bool write, bool execute) {
  // Relies on the enum's values: write and execute give 1 + 2 = 3, eProtectionWritableCode.
  return static_cast<EProtection>((write ? 1 : 0) + (execute ? 2 : 0));
}

}  // namespace PageManager
