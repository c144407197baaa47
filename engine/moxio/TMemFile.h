// Memory files: moxio::TMemFile over a list of blocks ("meml://" names,
// whose address is a caller's TMemListScanParams) and moxio::TTempMemFile,
// the engine's memory temporary file, which takes its blocks from the
// context's memory budget.
//
// A memory file over a caller's list leaves the list (with any blocks it
// appended and the final size in the descriptor) to the caller; without
// both allocate and free functions it can be read and overwritten within
// its blocks but can neither grow nor shrink. Files grow in 4096-byte
// blocks; the bytes a file gains (a gap before a write past the end, or a
// larger end) read as zeros. Positions and sizes are 32-bit, and a
// write whose end would pass 4 GiB fails instead of wrapping.
//
// Internal to the engine's file layer, except the two caller records
// TMemList and TMemListScanParams, which hosts fill in.
#ifndef ENGINE_MOXIO_TMEMFILE_H
#define ENGINE_MOXIO_TMEMFILE_H

#include <cstdint>

#include "engine/moxio/IFile.h"

namespace moxio {

// One block of a memory file.
struct TMemList {
  uint32_t length;  // bytes of the block
  TMemList* next;   // next block, null at the end
  void* data;       // the block's bytes
};

// The descriptor of a memory file over a caller's block list.
struct TMemListScanParams {
  TMemList* first;           // first block; the file appends new blocks to this list
  uint32_t size;             // the file's size in bytes, kept up to date by the file
  const char* logical_name;  // returned by GetLogicalFilename
  void* (*allocate)(unsigned size);  // the caller's block allocator, or null
  void (*free)(void* block);         // the caller's block release, or null
};

// A located block: [start, end) of the file and its list node.
struct TMLExIndex {
  uint32_t start;
  uint32_t end;
  TMemList* block;
};

// The block index of one memory file.
class TMemListEx {
 public:
  TMemListEx(TMemList** first, IMemFile_Allocator* allocator, TMemFile* file);
  ~TMemListEx() { clear_index(); }
  TMemListEx(const TMemListEx&) = delete;
  TMemListEx& operator=(const TMemListEx&) = delete;

  // Entry holding `offset` (by division while all blocks have one length,
  // else by bisection), or -1.
  int find_num_index(uint32_t offset) const;
  bool find_block(uint32_t offset, TMLExIndex* found) const;
  // Appends a block of `length` bytes from the allocator (data and node both
  // count against it); false without an allocator or memory.
  bool add_new_block(uint32_t length);
  // To `count` blocks: fewer give their data back, more are added as 4096-
  // byte blocks (those added before a failure stay). Needs an allocator
  // unless the count is unchanged.
  bool resize(int count);
  // Enough blocks for `bytes`: keeps those up to the block of byte bytes-1,
  // or adds 4096-byte blocks.
  bool set_max_data_size(uint32_t bytes);
  // With an allocator gives every block back and empties the list; without
  // one does nothing.
  void clear();
  bool build_index();
  bool add_index(TMemList* block);
  bool reserve_index_size(int entries);
  void clear_index();

  int count() const { return count_; }
  uint32_t total() const { return total_; }
  uint32_t uniform_length() const { return uniform_length_; }
  const TMLExIndex& entry(int index) const { return entries_[index]; }
  IMemFile_Allocator* allocator() const { return allocator_; }

 private:
  void give_back(TMemList* block);

  int count_;
  int capacity_;
  uint32_t total_;
  uint32_t uniform_length_;
  TMLExIndex* entries_;
  TMemList** first_;
  TMemList* last_;
  IMemFile_Allocator* allocator_;
  TMemFile* file_;
};

class TMemFile : public IFile {
 public:
  // A file over a caller's list; a TUserAllocator over the descriptor's
  // functions when both are set. Null for a null descriptor or no memory.
  static TMemFile* Create(TMemListScanParams* descriptor);
  // Takes `allocator` (may be null): it is released with the file, or at
  // once when the file cannot be made.
  static TMemFile* Create(IMemFile_Allocator* allocator, TMemListScanParams* descriptor);
  // Frees the index and releases the allocator; the blocks stay in the list.
  ~TMemFile() override;

  bool Resize(uint32_t bytes);
  bool switch_next_block();
  // Budget memory bookkeeping of the context's allocator.
  void AdjustTempSize(long delta) { temp_size_ += static_cast<int32_t>(delta); }

  const char* GetLogicalFilename() override { return descriptor_->logical_name; }
  uint64_t GetSize() override { return descriptor_->size; }
  int64_t GetPosition() override { return position_; }
  // Within 32 bits: a move past them fails.
  int64_t SetPosition(int64_t offset, EMoveMethod method) override;
  bool SetEndOfFile() override { return Resize(position_); }
  bool Read(void* buffer, unsigned long size, unsigned long* done) override;
  bool Write(const void* data, unsigned long size, unsigned long* done) override;
  bool GetDataBuffer(int index, const void** data, unsigned* length) override;
  bool Close() override;
  bool Unlink() override;
  bool SetUnlinkOnClose() override { return true; }
  bool IsConvertableTo(EImplementation /*kind*/) override { return false; }
  unsigned long GetTempSize() override { return temp_size_ > 0 ? static_cast<unsigned long>(temp_size_) : 0; }

 protected:
  TMemFile(IMemFile_Allocator* allocator, TMemListScanParams* descriptor);
  bool Build() { return index_.build_index(); }

 private:
  bool Locate();
  void ZeroRange(uint32_t from, uint32_t to);

  TMemListEx index_;
  uint32_t position_;
  int32_t temp_size_;
  TMLExIndex current_;
  TMemListScanParams* descriptor_;
};

// The caller's allocate and free functions as a block supplier; deleted by
// its Release.
class TUserAllocator : public IMemFile_Allocator {
 public:
  TUserAllocator(void* (*allocate)(unsigned), void (*free)(void*)) : allocate_(allocate), free_(free) {}
  void* New(unsigned long size, TMemFile* file) override;
  void Delete(void* block, unsigned long size, TMemFile* file) override;
  void Release() override { delete this; }

 private:
  void* (*allocate_)(unsigned);
  void (*free_)(void*);
};

// A memory file that is its own descriptor.
class TTempMemFile_Descriptor : protected TMemListScanParams {
 protected:
  TTempMemFile_Descriptor() : TMemListScanParams() {}
};

class TTempMemFile : private TTempMemFile_Descriptor, public TMemFile {
 public:
  // An empty memory temporary file over `allocator`, or null.
  static TTempMemFile* Create(IMemFile_Allocator* allocator);
  // Unlinks first, giving every block back to the allocator.
  ~TTempMemFile() override;
  bool IsConvertableTo(EImplementation kind) override { return kind == eImplDiskTemp || kind == eImplOther; }

 private:
  explicit TTempMemFile(IMemFile_Allocator* allocator);
};

}  // namespace moxio

#endif  // ENGINE_MOXIO_TMEMFILE_H
