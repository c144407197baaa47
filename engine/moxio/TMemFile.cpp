/*
 * Presents a linked list of memory blocks as one file with 32-bit offsets. Reads and writes find
 * the block under the position through an index of start and end offsets, cache it, and then
 * follow the list from block to block. Growing and shrinking go through the allocator and must
 * keep the list, the index and the descriptor's size in step. Without an allocator the blocks
 * belong to the caller and are neither added nor freed. A temporary file carries its own
 * descriptor and gives its blocks back when destroyed.
 */
#include "engine/moxio/TMemFile.h"

#include <cstring>
#include <new>

#include "engine/moxstd/moxmem.h"

namespace moxio {

namespace {
// Storage grows in whole blocks of this size, so the blocks often hold more bytes than the file's
// size says.
const uint32_t kGrowBlock = 4096;
const uint32_t kIndexPage = 4096;
}  // namespace

// ---- block index ----

TMemListEx::TMemListEx(TMemList** first, IMemFile_Allocator* allocator, TMemFile* file)
    : count_(0),
      capacity_(0),
      total_(0),
      uniform_length_(0),
      entries_(nullptr),
      first_(first),
      last_(nullptr),
      allocator_(allocator),
      file_(file) {}

int TMemListEx::find_num_index(uint32_t offset) const {
  if (count_ == 0) return -1;
  // With blocks of one length a division finds the block: offset 10000 in 4096-byte blocks is
  // index 2. A uniform length of 0 means mixed lengths and leads to the binary search, where `end`
  // is exclusive.
  if (uniform_length_ != 0) {
    uint32_t index = offset / uniform_length_;
    return index < static_cast<uint32_t>(count_) ? static_cast<int>(index) : -1;
  }
  int low = 0;
  int high = count_ - 1;
  while (low <= high) {
    int middle = low + (high - low) / 2;
    if (offset < entries_[middle].start) {
      high = middle - 1;
    } else if (offset >= entries_[middle].end) {
      low = middle + 1;
    } else {
      return middle;
    }
  }
  return -1;
}

bool TMemListEx::find_block(uint32_t offset, TMLExIndex* found) const {
  int index = find_num_index(offset);
  if (index < 0) return false;
  if (found != nullptr) *found = entries_[index];
  return true;
}

bool TMemListEx::reserve_index_size(int entries) {
  if (entries < 0) return false;
  size_t bytes = static_cast<size_t>(entries) * sizeof(TMLExIndex);
  // Capacity is rounded up to whole pages so that adding single blocks seldom reallocates. If an
  // entry took 16 bytes, 300 entries would need 4800 bytes, thus two pages with room for 512.
  size_t pages = (bytes + kIndexPage - 1) / kIndexPage;
  int capacity = static_cast<int>(pages * kIndexPage / sizeof(TMLExIndex));
  if (capacity == capacity_) {
    if (count_ > entries) count_ = entries;
    return true;
  }
  TMLExIndex* fresh = nullptr;
  if (capacity != 0) {
    fresh = static_cast<TMLExIndex*>(mox_allocate_memory(static_cast<size_t>(capacity) * sizeof(TMLExIndex)));
    // Nothing has changed yet, so the old index stays valid when memory is short.
    if (fresh == nullptr) return false;
  }
  int keep = count_ < entries ? count_ : entries;
  if (keep > 0) std::memcpy(fresh, entries_, static_cast<size_t>(keep) * sizeof(TMLExIndex));
  mox_free_memory(entries_);
  entries_ = fresh;
  capacity_ = capacity;
  count_ = keep;
  return true;
}

// Frees the index alone; the blocks and their list are untouched.
void TMemListEx::clear_index() {
  mox_free_memory(entries_);
  entries_ = nullptr;
  count_ = 0;
  capacity_ = 0;
}

bool TMemListEx::add_index(TMemList* block) {
  uint32_t start = count_ == 0 ? 0 : entries_[count_ - 1].end;
  // Summed in 64 bits so that the limit can be tested: a 4096-byte block starting at 0xFFFFF000
  // would end at 4 GiB and is refused.
  uint64_t end = static_cast<uint64_t>(start) + block->length;
  if (end > 0xFFFFFFFFu) return false;  // a file stays within 32 bits
  if (count_ == capacity_ && !reserve_index_size(count_ + 1)) return false;
  if (count_ == 0) {
    uniform_length_ = block->length;
  } else if (block->length != uniform_length_) {
    uniform_length_ = 0;
  }
  entries_[count_].start = start;
  entries_[count_].end = static_cast<uint32_t>(end);
  entries_[count_].block = block;
  ++count_;
  total_ = static_cast<uint32_t>(end);
  return true;
}

// Expects an empty index, because add_index appends. The list is counted first so that the index
// is allocated once.
bool TMemListEx::build_index() {
  int blocks = 0;
  for (TMemList* block = *first_; block != nullptr; block = block->next) ++blocks;
  if (!reserve_index_size(blocks)) return false;
  last_ = nullptr;
  for (TMemList* block = *first_; block != nullptr; block = block->next) {
    if (!add_index(block)) return false;
    last_ = block;
  }
  return true;
}

bool TMemListEx::add_new_block(uint32_t length) {
  if (allocator_ == nullptr) return false;
  void* data = allocator_->New(length, file_);
  if (data == nullptr) return false;
  TMemList* node = static_cast<TMemList*>(allocator_->New(sizeof(TMemList), file_));
  if (node == nullptr) {
    allocator_->Delete(data, length, file_);
    return false;
  }
  node->length = length;
  node->data = data;
  node->next = nullptr;
  // The node is indexed before it is linked, so a failure can free both pieces without having to
  // take anything out of the list.
  if (!add_index(node)) {
    allocator_->Delete(node, sizeof(TMemList), file_);
    allocator_->Delete(data, length, file_);
    return false;
  }
  if (last_ != nullptr) {
    last_->next = node;
  } else {
    *first_ = node;
  }
  last_ = node;
  return true;
}

void TMemListEx::give_back(TMemList* block) {
  // The data goes first because its address and length are stored in the node.
  allocator_->Delete(block->data, block->length, file_);
  allocator_->Delete(block, sizeof(TMemList), file_);
}

bool TMemListEx::resize(int count) {
  if (count < 1) {
    clear();
    return true;
  }
  if (count == count_) return true;
  if (allocator_ == nullptr) return false;
  if (count < count_) {
    TMemList* keep_last = entries_[count - 1].block;
    for (int i = count; i < count_; ++i) give_back(entries_[i].block);
    // The last kept block still points at a block that was just given back, so the chain has to be
    // cut here.
    keep_last->next = nullptr;
    last_ = keep_last;
    total_ = entries_[count - 1].end;
    count_ = count;
    reserve_index_size(count);  // shrinking never loses the kept entries
    return true;
  }
  if (!reserve_index_size(count)) return false;
  while (count_ < count) {
    // Blocks gained before a failure stay in the list, the index and the total, and a later call
    // continues from them.
    if (!add_new_block(kGrowBlock)) return false;
  }
  return true;
}

bool TMemListEx::set_max_data_size(uint32_t bytes) {
  if (bytes == 0) {
    clear();
    return true;
  }
  if (bytes < total_) {
    // Looks up the last byte to keep, not the first to drop: with 4096-byte blocks, 4096 bytes
    // keep one block and 4097 keep two.
    int index = find_num_index(bytes - 1);
    if (index < 0) return false;
    return resize(index + 1);
  }
  if (bytes > total_) {
    // Rounded up to whole blocks: going from 4096 to 10000 bytes lacks 5904, so two blocks are
    // added and the storage becomes 12288 bytes.
    uint64_t more = (static_cast<uint64_t>(bytes) - total_ + kGrowBlock - 1) / kGrowBlock;
    if (more > 0x7FFFFFFF - static_cast<uint64_t>(count_)) return false;
    return resize(count_ + static_cast<int>(more));
  }
  return true;
}

void TMemListEx::clear() {
  // A caller's own blocks stay in place, list and index included.
  if (allocator_ == nullptr) return;
  TMemList* block = *first_;
  while (block != nullptr) {
    TMemList* next = block->next;
    give_back(block);
    block = next;
  }
  *first_ = nullptr;
  total_ = 0;
  uniform_length_ = 0;
  last_ = nullptr;
  clear_index();
}

// ---- memory file ----

TMemFile::TMemFile(IMemFile_Allocator* allocator, TMemListScanParams* descriptor)
    : index_(&descriptor->first, allocator, this), position_(0), temp_size_(0), current_(), descriptor_(descriptor) {}

TMemFile::~TMemFile() {
  // The blocks are not freed here, since they may belong to the caller's record; TTempMemFile
  // empties itself earlier, in its own destructor.
  index_.clear_index();
  if (index_.allocator() != nullptr) index_.allocator()->Release();
}

TMemFile* TMemFile::Create(TMemListScanParams* descriptor) {
  if (descriptor == nullptr) return nullptr;
  IMemFile_Allocator* allocator = nullptr;
  // Both callbacks are needed. With only one of them the file works on the existing blocks and
  // cannot grow.
  if (descriptor->allocate != nullptr && descriptor->free != nullptr) {
    allocator = new (std::nothrow) TUserAllocator(descriptor->allocate, descriptor->free);
    if (allocator == nullptr) return nullptr;
  }
  return Create(allocator, descriptor);
}

TMemFile* TMemFile::Create(IMemFile_Allocator* allocator, TMemListScanParams* descriptor) {
  TMemFile* file = descriptor != nullptr ? new (std::nothrow) TMemFile(allocator, descriptor) : nullptr;
  if (file == nullptr) {
    // The allocator is taken over even on failure, so the caller must not release it again.
    if (allocator != nullptr) allocator->Release();
    return nullptr;
  }
  if (!file->Build()) {
    delete file;  // releases the allocator
    return nullptr;
  }
  return file;
}

bool TMemFile::Resize(uint32_t bytes) {
  uint32_t old_size = descriptor_->size;
  // The cached block may be among those about to be freed, so it is forgotten before the list
  // shrinks.
  if (bytes < old_size) current_.block = nullptr;
  if (!index_.set_max_data_size(bytes)) return false;
  descriptor_->size = bytes;
  // Needed even when no block was added: growing from 100 to 200 bytes inside one 4096-byte block
  // exposes bytes 100 to 199 with their old content.
  if (bytes > old_size) ZeroRange(old_size, bytes);
  return true;
}

// The bytes a file gains read as zeros, not as what its blocks held before
// (data cut off earlier, or another user's memory).
void TMemFile::ZeroRange(uint32_t from, uint32_t to) {
  int index = index_.find_num_index(from);
  for (; index >= 0 && index < index_.count() && from < to; ++index) {
    const TMLExIndex& entry = index_.entry(index);
    uint32_t end = entry.end < to ? entry.end : to;
    std::memset(static_cast<unsigned char*>(entry.block->data) + (from - entry.start), 0, end - from);
    // From the second block on `from` equals the block's start, so clearing begins at its first
    // byte.
    from = end;
  }
}

bool TMemFile::switch_next_block() {
  // Follows the list and derives the offsets from the block lengths, which saves an index search
  // at each block boundary.
  if (current_.block == nullptr || current_.block->next == nullptr) return false;
  current_.start = current_.end;
  current_.block = current_.block->next;
  current_.end = current_.start + current_.block->length;
  return true;
}

bool TMemFile::Locate() {
  // Sequential access mostly stays in the cached block and skips the search. When the search fails
  // the cache stays empty, so no old block can be used by mistake.
  if (current_.block != nullptr && position_ >= current_.start && position_ < current_.end) return true;
  current_.block = nullptr;
  return index_.find_block(position_, &current_);
}

int64_t TMemFile::SetPosition(int64_t offset, EMoveMethod method) {
  const int64_t position = MovePosition(position_, descriptor_->size, offset, method);
  // A negative result means the move was refused, and the old position is kept.
  if (position >= 0) position_ = static_cast<uint32_t>(position);
  return position;
}

bool TMemFile::Read(void* buffer, unsigned long size, unsigned long* done) {
  if (done != nullptr) *done = 0;
  if (size == 0 || position_ >= descriptor_->size) return true;
  if (buffer == nullptr) return false;
  if (!Locate()) return false;
  // Limited by the file's size and not by the blocks, whose tail beyond the size is not file
  // content.
  unsigned long remaining = descriptor_->size - position_;
  if (size < remaining) remaining = size;
  unsigned char* out = static_cast<unsigned char*>(buffer);
  unsigned long copied = 0;
  while (remaining > 0) {
    uint32_t chunk = current_.end - position_;
    if (chunk > remaining) chunk = static_cast<uint32_t>(remaining);
    std::memcpy(out + copied, static_cast<unsigned char*>(current_.block->data) + (position_ - current_.start), chunk);
    copied += chunk;
    remaining -= chunk;
    position_ += chunk;
    if (done != nullptr) *done = copied;
    // The next block is fetched only while bytes are still wanted. If the list ends before the
    // recorded size, the read stops short and `done` tells how much was copied.
    if (remaining > 0 && position_ >= current_.end && !switch_next_block()) break;
  }
  return true;
}

bool TMemFile::Write(const void* data, unsigned long size, unsigned long* done) {
  if (done != nullptr) *done = 0;
  if (size == 0) return true;
  if (data == nullptr) return false;
  // The end of the write must stay within 32 bits: a wrapped end would
  // shrink the file and write outside its blocks.
  if (static_cast<uint64_t>(position_) + size > 0xFFFFFFFFu) return false;
  uint32_t end = position_ + static_cast<uint32_t>(size);
  // All the storage is obtained before the first byte is copied. When the allocator refuses, the
  // position has not moved and `done` is 0, so TFile::Write can convert the file and repeat the
  // whole piece.
  if (end > descriptor_->size && !Resize(end)) return false;
  if (!Locate()) return false;
  const unsigned char* in = static_cast<const unsigned char*>(data);
  unsigned long copied = 0;
  while (copied < size) {
    uint32_t chunk = current_.end - position_;
    if (chunk > size - copied) chunk = static_cast<uint32_t>(size - copied);
    std::memcpy(static_cast<unsigned char*>(current_.block->data) + (position_ - current_.start), in + copied, chunk);
    copied += chunk;
    position_ += chunk;
    if (done != nullptr) *done = copied;
    if (copied < size && position_ >= current_.end && !switch_next_block()) return false;
  }
  return true;
}

bool TMemFile::GetDataBuffer(int index, const void** data, unsigned* length) {
  const void* stretch = nullptr;
  unsigned stretch_length = 0;
  // An index outside the list gives null and length 0 but still returns true, so callers recognise
  // the end by the null. The length is the whole block's, which may reach past the file's size.
  if (index >= 0 && index < index_.count()) {
    stretch = index_.entry(index).block->data;
    stretch_length = index_.entry(index).block->length;
  }
  if (data != nullptr) *data = stretch;
  if (length != nullptr) *length = stretch_length;
  return true;
}

bool TMemFile::Close() {
  // Only the position and the cached block are reset; the content stays and can be read again.
  position_ = 0;
  current_.block = nullptr;
  return true;
}

bool TMemFile::Unlink() {
  position_ = 0;
  Resize(0);
  return true;
}

void* TUserAllocator::New(unsigned long size, TMemFile* /*file*/) {
  // The callback takes an unsigned, so a larger size would be cut and yield too small a block.
  if (allocate_ == nullptr || size > 0xFFFFFFFFu) return nullptr;
  return allocate_(static_cast<unsigned>(size));
}

void TUserAllocator::Delete(void* block, unsigned long /*size*/, TMemFile* /*file*/) {
  if (free_ != nullptr && block != nullptr) free_(block);
}

// ---- memory temporary file ----

TTempMemFile::TTempMemFile(IMemFile_Allocator* allocator)
    : TTempMemFile_Descriptor(), TMemFile(allocator, static_cast<TMemListScanParams*>(this)) {}

// This must happen before the base destructor runs, because that one drops the index and releases
// the allocator needed to free the blocks.
TTempMemFile::~TTempMemFile() { Unlink(); }

TTempMemFile* TTempMemFile::Create(IMemFile_Allocator* allocator) {
  return new (std::nothrow) TTempMemFile(allocator);
}

}  // namespace moxio
