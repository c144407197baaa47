#include "engine/moxio/MoxCache.h"

#include <cstring>
#include <map>
#include <new>

#include "engine/moxio/WriteJournal.h"
#include "engine/moxstd/moxmem.h"

namespace {

struct TCacheBlock {
  int64_t offset;   // a multiple of the block size
  bool dirty;
  uint32_t valid;   // bytes of the block that hold file data
  S_Handle* owner;  // null: free
  unsigned char* data;
  TCacheBlock* next;
  TCacheBlock* previous;
};

// One allocation: descriptors, the most-recently-used list, the blocks.
// Owned descriptors stand before free ones in the list.
struct TCacheMemory {
  TCacheBlock descriptors[MOX_CACHE_BLOCKS];
  TCacheBlock* front;
  TCacheBlock* back;
  unsigned char blocks[MOX_CACHE_BLOCKS][MOX_CACHE_BLOCK_SIZE];
};

enum EHandleState { eStateNothing = 0, eStateRead = 1, eStateWritten = 2 };

// Where the file's own position is not known (the journal moved it).
const int64_t kUnknownPosition = -1;
// The largest position of a handle: a write or a move past it fails.
const int64_t kMaxPosition = INT64_MAX - MOX_CACHE_BLOCK_SIZE;
// The journal's offsets are 32-bit: a journaled handle writes and sets its
// end only within them, and refuses anything further on before it changes
// the file.
const int64_t kJournalReach = 0xFFFFFFFF;

}  // namespace

struct TMoxCache {
  TCacheMemory* memory;
  TMoxFileIO* io;
};

struct S_Handle {
  TOrvHandle file;
  int64_t position;
  int64_t size;             // logical size
  int64_t real_position;    // where the file's own position stands (kUnknownPosition
                            // when not known: the journal reads the file)
  int64_t saved_position;   // of a borrowed handle
  int state;                // EHandleState
  bool written_once;
  bool writable;  // made with write access: writes and end-setting allowed
  bool wrote;     // something was written or the end set through it
  bool error;
  bool borrowed;
  bool size_changed;
  bool journaled;          // keeps what its write-back overwrites until committed
  bool changed;            // the file holds bytes or a size the handle gave it
  bool committed;          // ... since a commit
  bool restore_failed;     // the last give-back (failed commit, revert) left some changes
  bool left_changed;       // a give-back left some changes since the open
  int64_t base_size;       // the file's size at the open or the last commit
  int64_t low_water;       // the lowest end set since then: later bytes are not the file's
  TWriteJournal* journal;  // of a journaled handle: what its write-back changed
  // Of blocks reaching past the low water mark that were written back since
  // the open or the last commit: how many of their bytes are the handle's.
  std::map<int64_t, uint32_t> written;
  TMoxCache* cache;
};

namespace {

bool Usable(const S_Handle* handle) {
  return handle != nullptr && handle != CacheInvalidHandle() && handle->file != nullptr &&
         handle->file != OrvInvalidFileHandle();
}

// Takes a linked block out of the list.
void Unlink(TCacheMemory* memory, TCacheBlock* block) {
  if (block->previous != nullptr) {
    block->previous->next = block->next;
  } else {
    memory->front = block->next;
  }
  if (block->next != nullptr) {
    block->next->previous = block->previous;
  } else {
    memory->back = block->previous;
  }
  block->next = block->previous = nullptr;
}

void PushFront(TCacheMemory* memory, TCacheBlock* block) {
  if (memory->front == block) return;
  Unlink(memory, block);
  block->next = memory->front;
  memory->front->previous = block;
  memory->front = block;
}

void PushBack(TCacheMemory* memory, TCacheBlock* block) {
  if (memory->back == block) return;
  Unlink(memory, block);
  block->previous = memory->back;
  memory->back->next = block;
  memory->back = block;
}

// Moves the file's own position to `offset` when it stands elsewhere.
bool MoveTo(S_Handle* handle, int64_t offset) {
  if (handle->real_position == offset) return true;
  int64_t moved = kUnknownPosition;
  if (!OrvSetFilePointerEx(handle->file, offset, &moved, 0) || moved != offset) {
    handle->real_position = kUnknownPosition;
    return false;
  }
  handle->real_position = offset;
  return true;
}

// The file's size in 64 bits; 0 when it cannot be read.
int64_t FileSize(TOrvHandle file) {
  int64_t size = 0;
  return OrvGetFileSizeEx(file, &size) ? size : 0;
}

// The bytes of a block at `offset` that lie before `end`, at most a block.
uint32_t BytesBefore(int64_t end, int64_t offset) {
  if (end <= offset) return 0;
  return end - offset > MOX_CACHE_BLOCK_SIZE ? MOX_CACHE_BLOCK_SIZE : static_cast<uint32_t>(end - offset);
}

// Notes how many bytes of a block a journaled handle's write-back put in
// the file, where that block reaches past the low water mark (below it the
// file's bytes are the handle's anyway). False when memory is short.
bool NoteWritten(S_Handle* handle, int64_t offset, uint32_t count) {
  if (offset + MOX_CACHE_BLOCK_SIZE <= handle->low_water) return true;
  try {
    handle->written[offset] = count;
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

bool WriteBack(TCacheBlock* block) {
  if (!block->dirty) return true;
  block->dirty = false;
  S_Handle* owner = block->owner;
  if (block->offset >= owner->size) return true;
  const uint32_t length = BytesBefore(owner->size, block->offset);
  if (owner->journaled) {
    // The journal reads the file where it keeps former bytes; its offsets
    // are 32-bit (the handle's writes stay within them).
    owner->real_position = kUnknownPosition;
    if (block->offset + length > kJournalReach ||
        !owner->journal->BeforeWrite(static_cast<uint32_t>(block->offset), length)) {
      owner->error = true;
      return false;
    }
  }
  if (!MoveTo(owner, block->offset)) {
    owner->error = true;
    return false;
  }
  uint32_t put = 0;
  bool ok = OrvWriteFile(owner->file, block->data, length, &put, nullptr);
  owner->real_position += put;
  block->valid = put;
  if (put > 0) owner->changed = true;
  if (owner->journaled) {
    // Another process that changed the file meanwhile stops the rewrite.
    // The journal reads the file there, which moves its position.
    if (!owner->journal->Wrote(static_cast<uint32_t>(block->offset), put, block->data)) ok = false;
    owner->real_position = kUnknownPosition;
    if (!NoteWritten(owner, block->offset, put)) ok = false;
  }
  if (!ok || put != length) {
    owner->error = true;
    return false;
  }
  return true;
}

void ReleaseBlock(TCacheMemory* memory, TCacheBlock* block) {
  block->owner = nullptr;
  block->dirty = false;
  block->valid = 0;
  PushBack(memory, block);
}

// A block that stopped at the file's end when it was read or written back,
// in a file that has grown further on since: the bytes up to the logical
// size lie in the gap and read as zeros instead of ending the read early.
void ExtendIntoGap(TCacheBlock* block, int64_t logical_size) {
  if (block->valid >= MOX_CACHE_BLOCK_SIZE || logical_size <= block->offset + block->valid) return;
  const uint32_t upto = BytesBefore(logical_size, block->offset);
  std::memset(block->data + block->valid, 0, upto - block->valid);
  block->valid = upto;
}

// How much of `got` bytes read at a block offset is the handle's file data:
// a journaled handle moves its end back only at commit, so the file may
// still hold bytes past an end it set, which read as a gap (zeros).
uint32_t FileDataIn(const S_Handle* handle, int64_t offset, uint32_t got) {
  auto found = handle->written.find(offset);
  uint32_t limit = 0;
  if (found != handle->written.end()) {
    limit = found->second;
  } else {
    limit = BytesBefore(handle->low_water, offset);
  }
  return got < limit ? got : limit;
}

TCacheBlock* GetBlock(S_Handle* handle, int64_t offset, bool for_writing) {
  TCacheMemory* memory = handle->cache->memory;
  TCacheBlock* taken = nullptr;
  bool hit = false;
  for (TCacheBlock* block = memory->front; block != nullptr; block = block->next) {
    if (block->owner == nullptr) {
      taken = block;
      break;
    }
    if (block->owner == handle && block->offset == offset) {
      taken = block;
      hit = true;
      break;
    }
  }
  if (taken == nullptr) taken = memory->back;
  PushFront(memory, taken);
  if (!hit) {
    if (taken->owner != nullptr) WriteBack(taken);
    taken->owner = handle;
    taken->offset = offset;
    taken->dirty = for_writing;
    taken->valid = 0;
    uint32_t got = 0;
    bool ok = MoveTo(handle, offset) &&
              OrvReadFile(handle->file, taken->data, MOX_CACHE_BLOCK_SIZE, &got, nullptr);
    if (ok) {
      handle->real_position += got;
      taken->valid = got;
      if (handle->journaled) taken->valid = FileDataIn(handle, offset, got);
    } else if (!for_writing) {
      ReleaseBlock(memory, taken);
      return nullptr;
    }
  }
  if (for_writing) {
    // Bytes past the file's data may hold another file's block: zero them
    // before they can be written back.
    if (taken->valid < MOX_CACHE_BLOCK_SIZE) {
      std::memset(taken->data + taken->valid, 0, MOX_CACHE_BLOCK_SIZE - taken->valid);
    }
    taken->dirty = true;
    taken->valid = MOX_CACHE_BLOCK_SIZE;
    handle->state = eStateWritten;
  } else {
    if (handle->state == eStateNothing) handle->state = eStateRead;
    ExtendIntoGap(taken, handle->size);
  }
  return taken;
}

bool Flush(S_Handle* handle, bool release) {
  switch (handle->state) {
    case eStateNothing:
      return !handle->error;
    case eStateRead:
      if (!release) return !handle->error;
      handle->state = eStateNothing;
      break;
    default:
      handle->state = release ? eStateNothing : eStateRead;
      break;
  }
  TCacheMemory* memory = handle->cache->memory;
  TCacheBlock* block = memory->front;
  while (block != nullptr && block->owner != nullptr) {
    TCacheBlock* next = block->next;
    if (block->owner == handle) {
      if (block->offset < handle->size) {
        WriteBack(block);
        if (release) ReleaseBlock(memory, block);
      } else {
        ReleaseBlock(memory, block);
      }
    }
    block = next;
  }
  return !handle->error;
}

// After the end moved back, no cached block may keep the cut bytes: a later
// read or a write past the end would bring them back. Blocks wholly past the
// end are dropped unwritten, the block holding the end is zeroed after it.
void ForgetBytesPastTheEnd(S_Handle* handle) {
  TCacheMemory* memory = handle->cache->memory;
  TCacheBlock* block = memory->front;
  while (block != nullptr && block->owner != nullptr) {
    TCacheBlock* next = block->next;
    if (block->owner == handle) {
      if (block->offset >= handle->size) {
        ReleaseBlock(memory, block);
      } else {
        const uint32_t keep = BytesBefore(handle->size, block->offset);
        if (keep < MOX_CACHE_BLOCK_SIZE) {
          std::memset(block->data + keep, 0, MOX_CACHE_BLOCK_SIZE - keep);
          if (block->valid > keep && !block->dirty) block->valid = keep;
        }
      }
    }
    block = next;
  }
}

// Gives the file back what a journaled handle's write-back changed since
// the open or the last commit (TWriteJournal::Restore); the handle's blocks
// are dropped and it reads the file as it is again. False when the file
// could not be given back whole: it keeps some of the handle's changes, and
// the handle keeps its error.
bool Undo(S_Handle* handle) {
  handle->real_position = kUnknownPosition;
  const bool ok = handle->journal->Restore();
  TCacheMemory* memory = handle->cache->memory;
  TCacheBlock* block = memory->front;
  while (block != nullptr && block->owner != nullptr) {
    TCacheBlock* next = block->next;
    if (block->owner == handle) ReleaseBlock(memory, block);
    block = next;
  }
  handle->written.clear();
  handle->size = FileSize(handle->file);
  handle->base_size = handle->size;
  handle->low_water = handle->size;
  handle->size_changed = false;
  handle->state = eStateNothing;
  handle->error = !ok;
  handle->restore_failed = !ok;
  if (!ok) handle->left_changed = true;
  handle->changed = handle->committed || handle->left_changed;
  return ok;
}

// Bytes that the file still holds past the lowest end a journaled handle
// set, up to its present end, are a gap for the handle: once every block
// was written back, the ones that no write-back covered are written as
// zeros, before the new end is set.
bool ZeroGap(S_Handle* handle) {
  int64_t extent = FileSize(handle->file);
  if (extent > handle->size) extent = handle->size;
  static const unsigned char zeros[MOX_CACHE_BLOCK_SIZE] = {};
  for (int64_t offset = handle->low_water - handle->low_water % MOX_CACHE_BLOCK_SIZE; offset < extent;
       offset += MOX_CACHE_BLOCK_SIZE) {
    auto found = handle->written.find(offset);
    const int64_t from = found != handle->written.end()
                             ? offset + found->second
                             : (offset > handle->low_water ? offset : handle->low_water);
    const int64_t upto = extent - offset > MOX_CACHE_BLOCK_SIZE ? offset + MOX_CACHE_BLOCK_SIZE : extent;
    if (from >= upto) continue;
    // Within the journal's reach: the handle's end is (Cache_OrvSetEndOfFile).
    if (upto > kJournalReach) return false;
    const uint32_t length = static_cast<uint32_t>(upto - from);
    handle->real_position = kUnknownPosition;
    if (!handle->journal->BeforeWrite(static_cast<uint32_t>(from), length) || !MoveTo(handle, from)) return false;
    uint32_t put = 0;
    const bool wrote = OrvWriteFile(handle->file, zeros, length, &put, nullptr);
    handle->real_position += put;
    const bool undisturbed = handle->journal->Wrote(static_cast<uint32_t>(from), put, zeros);
    handle->real_position = kUnknownPosition;
    if (put > 0) handle->changed = true;
    if (!wrote || !undisturbed || put != length ||
        !NoteWritten(handle, offset, static_cast<uint32_t>(upto - offset))) {
      return false;
    }
  }
  return true;
}

// Writes everything back and sets the file's end. A journaled handle then
// takes what the file holds as its new start, or, when any of it failed,
// gives the file back what it held (Undo) and fails.
bool Commit(S_Handle* handle) {
  bool ok = Flush(handle, true);
  if (ok && handle->journaled && handle->size_changed) ok = ZeroGap(handle);
  // Another process that set the file's end, or changed what the rewrite
  // wrote, while it was rewritten makes the rewrite no cure. The journal
  // reads the file to tell, which moves its position.
  if (ok && handle->journaled) {
    handle->real_position = kUnknownPosition;
    ok = handle->journal->Verify();
  }
  if (ok && handle->size_changed) {
    if (handle->journaled) {
      // The last change of the rewrite: a cut that fails changed nothing.
      handle->real_position = kUnknownPosition;
      ok = handle->size <= kJournalReach && handle->journal->SetEnd(static_cast<uint32_t>(handle->size));
      if (ok && handle->journal->Changed()) handle->changed = true;
    } else {
      ok = MoveTo(handle, handle->size) && OrvSetEndOfFile(handle->file);
    }
  }
  if (!handle->journaled) return ok;
  if (!ok) {
    Undo(handle);
    return false;
  }
  handle->committed = handle->changed;
  handle->journal->Commit();
  handle->written.clear();
  handle->base_size = handle->size;
  handle->low_water = handle->size;
  handle->size_changed = false;
  return true;
}

S_Handle* NewHandle(TMoxCache* cache, TOrvHandle file, bool borrowed, int64_t saved_position,
                    bool writable, bool journaled) {
  S_Handle* handle = new (std::nothrow) S_Handle();
  if (handle == nullptr) return nullptr;
  handle->file = file;
  handle->writable = writable;
  handle->size = FileSize(file);
  handle->journaled = writable && journaled;
  if (handle->journaled) {
    handle->journal = new (std::nothrow) TWriteJournal(cache->io, file);
    if (handle->journal == nullptr) {
      delete handle;
      return nullptr;
    }
  }
  handle->base_size = handle->size;
  handle->low_water = handle->size;
  handle->borrowed = borrowed;
  handle->saved_position = saved_position;
  handle->state = eStateNothing;
  handle->cache = cache;
  return handle;
}

// A cache handle over a file opened for it; the file is closed again when
// the handle cannot be made.
S_Handle* HandleOverOwnFile(TMoxCache* cache, TOrvHandle file, bool writable, bool journaled = true) {
  if (file == OrvInvalidFileHandle()) return CacheInvalidHandle();
  S_Handle* result = NewHandle(cache, file, false, 0, writable, journaled);
  if (result == nullptr) {
    OrvCloseHandle(file);
    return CacheInvalidHandle();
  }
  return result;
}

}  // namespace

TMoxCache* Cache_Init(TMoxFileIO* io) {
  if (io == nullptr) return nullptr;
  TMoxCache* cache = new (std::nothrow) TMoxCache();
  if (cache == nullptr) return nullptr;
  cache->memory = static_cast<TCacheMemory*>(mox_allocate_memory(sizeof(TCacheMemory)));
  if (cache->memory == nullptr) {
    delete cache;
    return nullptr;
  }
  TCacheMemory* memory = cache->memory;
  for (uint32_t i = 0; i < MOX_CACHE_BLOCKS; ++i) {
    TCacheBlock* block = &memory->descriptors[i];
    block->offset = 0;
    block->dirty = false;
    block->valid = 0;
    block->owner = nullptr;
    block->data = memory->blocks[i];
    block->previous = i > 0 ? &memory->descriptors[i - 1] : nullptr;
    block->next = i + 1 < MOX_CACHE_BLOCKS ? &memory->descriptors[i + 1] : nullptr;
  }
  memory->front = &memory->descriptors[0];
  memory->back = &memory->descriptors[MOX_CACHE_BLOCKS - 1];
  cache->io = moxfio_CreateOrUse(io);
  return cache;
}

bool Cache_Destroy(TMoxCache* cache) {
  if (cache == nullptr) return true;
  mox_free_memory(cache->memory);
  moxfio_Release(cache->io);
  delete cache;
  return true;
}

S_Handle* Cache_OrvCreateFile_Ctx(TMoxCache* cache, const char* name, uint32_t access, uint32_t share,
                                  _SECURITY_ATTRIBUTES* security, uint32_t creation, uint32_t flags,
                                  TOrvHandle handle) {
  if (cache == nullptr) return CacheInvalidHandle();
  bool have_handle = handle != nullptr && handle != OrvInvalidFileHandle();
  if (name != nullptr || !have_handle) {
    return HandleOverOwnFile(cache,
                             OrvCreateFile_Ctx(cache->io, name, access | MOX_GENERIC_READ, share, security,
                                               creation, flags, nullptr),
                             (access & MOX_GENERIC_WRITE) != 0);
  }
  int64_t saved = kUnknownPosition;
  int64_t start = kUnknownPosition;
  if (!OrvSetFilePointerEx(handle, 0, &saved, 1) || !OrvSetFilePointerEx(handle, 0, &start, 0) || start != 0) {
    return CacheInvalidHandle();
  }
  S_Handle* result = NewHandle(cache, handle, true, saved, (access & MOX_GENERIC_WRITE) != 0, true);
  return result != nullptr ? result : CacheInvalidHandle();
}

S_Handle* Cache_OrvReopenFile_Ctx(TMoxCache* cache, const char* name, uint32_t access, const TOrvFileId& expected) {
  if (cache == nullptr) return CacheInvalidHandle();
  return HandleOverOwnFile(cache, OrvReopenFile_Ctx(cache->io, name, access | MOX_GENERIC_READ, expected),
                           (access & MOX_GENERIC_WRITE) != 0);
}

S_Handle* Cache_OrvOpenInFolder_Ctx(TMoxCache* cache, int folder, const char* entry, const char* name,
                                    uint32_t access, const TOrvFileId& expected) {
  if (cache == nullptr) return CacheInvalidHandle();
  return HandleOverOwnFile(
      cache, OrvOpenInFolder_Ctx(cache->io, folder, entry, name, access | MOX_GENERIC_READ, expected),
      (access & MOX_GENERIC_WRITE) != 0);
}

bool Cache_OrvGetFileId(S_Handle* handle, TOrvFileId* id) { return Usable(handle) && OrvGetFileId(handle->file, id); }

bool Cache_OrvWrote(S_Handle* handle) { return Usable(handle) && handle->wrote; }

S_Handle* Cache_OrvCreateTempFile_Ctx(TMoxCache* cache, const char* directory, const char* prefix, char* name,
                                      uint32_t size) {
  if (cache == nullptr) return CacheInvalidHandle();
  return HandleOverOwnFile(cache, OrvCreateTempFile_Ctx(cache->io, directory, prefix, name, size), true, false);
}

bool Cache_OrvReadFile(S_Handle* handle, void* buffer, uint32_t size, uint32_t* done, _OVERLAPPED* /*overlapped*/) {
  if (done != nullptr) *done = 0;
  if (!Usable(handle) || handle->error) return false;
  if (handle->position >= handle->size || size == 0) return true;
  if (buffer == nullptr) return false;
  uint32_t remaining = size;
  if (handle->size - handle->position < remaining) remaining = static_cast<uint32_t>(handle->size - handle->position);
  unsigned char* out = static_cast<unsigned char*>(buffer);
  uint32_t copied = 0;
  while (remaining > 0) {
    const int64_t block_offset = handle->position - handle->position % MOX_CACHE_BLOCK_SIZE;
    TCacheBlock* block = GetBlock(handle, block_offset, false);
    if (block == nullptr) return false;
    const uint32_t within = static_cast<uint32_t>(handle->position - block_offset);
    if (within >= block->valid) break;
    uint32_t chunk = block->valid - within;
    if (chunk > remaining) chunk = remaining;
    std::memcpy(out + copied, block->data + within, chunk);
    copied += chunk;
    remaining -= chunk;
    handle->position += chunk;
    if (done != nullptr) *done = copied;
  }
  return true;
}

bool Cache_OrvWriteFile(S_Handle* handle, const void* data, uint32_t size, uint32_t* done,
                        _OVERLAPPED* /*overlapped*/) {
  if (done != nullptr) *done = 0;
  if (!Usable(handle) || handle->error || !handle->writable) return false;
  if (size == 0) return true;
  if (data == nullptr || handle->position > (handle->journaled ? kJournalReach : kMaxPosition) - size) return false;
  handle->wrote = true;
  const unsigned char* in = static_cast<const unsigned char*>(data);
  uint32_t copied = 0;
  while (copied < size) {
    const int64_t block_offset = handle->position - handle->position % MOX_CACHE_BLOCK_SIZE;
    TCacheBlock* block = GetBlock(handle, block_offset, true);
    if (block == nullptr) return false;
    const uint32_t within = static_cast<uint32_t>(handle->position - block_offset);
    uint32_t chunk = MOX_CACHE_BLOCK_SIZE - within;
    if (chunk > size - copied) chunk = size - copied;
    std::memcpy(block->data + within, in + copied, chunk);
    copied += chunk;
    handle->position += chunk;
    if (done != nullptr) *done = copied;
    if (handle->position > handle->size) {
      handle->size = handle->position;
      handle->size_changed = true;
    }
  }
  if (!handle->written_once) {
    handle->written_once = true;
    if (!Flush(handle, false)) {
      if (done != nullptr) *done = 0;
      return false;
    }
  }
  return true;
}

uint32_t Cache_OrvSetFilePointer(S_Handle* handle, int32_t distance, int32_t* high, uint32_t method) {
  int64_t position = kUnknownPosition;
  if (high != nullptr) {
    const int64_t whole =
        static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(*high)) << 32) | static_cast<uint32_t>(distance));
    if (!Cache_OrvSetFilePointerEx(handle, whole, &position, method)) {
      *high = -1;
      return MOX_INVALID_POSITION;
    }
    *high = static_cast<int32_t>(static_cast<uint64_t>(position) >> 32);
    return static_cast<uint32_t>(position);
  }
  // 32 bits: a result that does not fit fails before the position moves.
  if (!Usable(handle) || method > 2) return MOX_INVALID_POSITION;
  const int64_t base = method == 0 ? 0 : method == 1 ? handle->position : handle->size;
  const int64_t target = base + distance;
  if (target < 0 || target >= static_cast<int64_t>(MOX_INVALID_POSITION)) return MOX_INVALID_POSITION;
  handle->position = target;
  return static_cast<uint32_t>(target);
}

bool Cache_OrvSetFilePointerEx(S_Handle* handle, int64_t distance, int64_t* position, uint32_t method) {
  if (!Usable(handle)) return false;
  int64_t base;
  switch (method) {
    case 0:
      base = 0;
      break;
    case 1:
      base = handle->position;
      break;
    case 2:
      base = handle->size;
      break;
    default:
      return false;
  }
  // Both are at most kMaxPosition: the sum is compared before it is made.
  if (distance < 0 ? base + distance < 0 : distance > kMaxPosition - base) return false;
  handle->position = base + distance;
  if (position != nullptr) *position = handle->position;
  return true;
}

bool Cache_OrvSetEndOfFile(S_Handle* handle) {
  if (!Usable(handle) || handle->error || !handle->writable) return false;
  if (handle->journaled && handle->position > kJournalReach) return false;
  handle->wrote = true;
  handle->size = handle->position;
  handle->size_changed = true;
  if (handle->journaled) {
    // Set on the file at commit, once everything else was written: until
    // then the bytes past it are a gap for the handle.
    if (handle->size < handle->low_water) handle->low_water = handle->size;
    for (auto& kept : handle->written) {
      if (kept.first >= handle->size) {
        kept.second = 0;
      } else if (handle->size - kept.first < kept.second) {
        kept.second = static_cast<uint32_t>(handle->size - kept.first);
      }
    }
    ForgetBytesPastTheEnd(handle);
    return true;
  }
  ForgetBytesPastTheEnd(handle);
  bool ok = Flush(handle, false);
  if (!MoveTo(handle, handle->size)) return false;
  return OrvSetEndOfFile(handle->file) && ok;
}

uint32_t Cache_OrvGetFileSize(S_Handle* handle, uint32_t* high) {
  if (high != nullptr) *high = 0;
  if (!Usable(handle)) return MOX_INVALID_POSITION;
  if (high != nullptr) {
    *high = static_cast<uint32_t>(static_cast<uint64_t>(handle->size) >> 32);
    return static_cast<uint32_t>(handle->size);
  }
  return handle->size > 0xFFFFFFFF ? MOX_INVALID_POSITION : static_cast<uint32_t>(handle->size);
}

bool Cache_OrvGetFileSizeEx(S_Handle* handle, int64_t* size) {
  if (size != nullptr) *size = 0;
  if (!Usable(handle) || size == nullptr) return false;
  *size = handle->size;
  return true;
}

bool Cache_OrvFlush(S_Handle* handle) { return Usable(handle) && Flush(handle, true); }

bool Cache_OrvCommit(S_Handle* handle) { return Usable(handle) && Commit(handle); }

bool Cache_OrvRevert(S_Handle* handle) { return Usable(handle) && handle->journaled && Undo(handle); }

bool Cache_OrvWritable(S_Handle* handle) { return Usable(handle) && handle->writable; }

bool Cache_OrvRestoreFailed(S_Handle* handle) { return Usable(handle) && handle->restore_failed; }

bool Cache_OrvCloseHandle(S_Handle* handle, bool* changed, bool* restore_failed) {
  if (changed != nullptr) *changed = false;
  if (restore_failed != nullptr) *restore_failed = false;
  if (!Usable(handle)) return false;
  bool ok;
  if (handle->journaled) {
    ok = Commit(handle);
  } else {
    ok = Flush(handle, true);
    if (handle->size_changed) {
      ok = MoveTo(handle, handle->size) && OrvSetEndOfFile(handle->file) && ok;
    }
  }
  if (changed != nullptr) *changed = handle->changed;
  if (restore_failed != nullptr) *restore_failed = handle->restore_failed;
  if (handle->borrowed) {
    int64_t back = kUnknownPosition;
    if (handle->saved_position != 0 &&
        (!OrvSetFilePointerEx(handle->file, handle->saved_position, &back, 0) || back != handle->saved_position)) {
      ok = false;
    }
  } else {
    ok = OrvCloseHandle(handle->file) && ok;
  }
  delete handle->journal;
  delete handle;
  return ok;
}

bool Cache_OrvDeleteFile_Ctx(TMoxCache* cache, const char* name) {
  return cache != nullptr && OrvDeleteFile_Ctx(cache->io, name);
}

TLocalCache::TLocalCache(TMoxCache** slot, TMoxFileIO* io) : slot_(slot), made_(nullptr) {
  if (slot_ != nullptr && *slot_ == nullptr) {
    made_ = Cache_Init(io);
    *slot_ = made_;
  }
}

TLocalCache::~TLocalCache() {
  if (made_ == nullptr) return;
  Cache_Destroy(made_);
  if (*slot_ == made_) *slot_ = nullptr;
}
