// The engine's block cache: 16 blocks of 16 KiB shared by every handle of
// one cache, replaced in least-recently-used order, in front of the
// Win32-shaped file calls (OrvFile.h). The scanner and the bases loader do
// all object and base-file access through it, so repeated small reads at
// nearby offsets cost one read of the file per block.
//
// A cache handle (S_Handle*) keeps its own position and logical size, both
// 64-bit (the 32-bit forms of the calls check their bound, see OrvFile.h). Its
// dirty blocks are written back at flush, at close, when their descriptor
// is taken for another block, and once right after the handle's first
// write. A failed write-back sets the handle's error flag: its reads,
// writes and end-setting then fail until it is closed. A gap left by a
// write past the end, or by moving the end back and writing further on,
// reads and is written back as zeros, never as bytes a block held before.
//
// A handle made without write access (MOX_GENERIC_WRITE) never writes: its
// writes and end-setting fail, a borrowed file's included, whatever that
// file was opened for.
//
// A handle with write access over a file that is not a temporary file is
// journaled (TWriteJournal, WriteJournal.h): before its write-back first
// overwrites a range of the file, the bytes there are kept on disk in the
// temporary folder (a range whose bytes cannot be kept is not written), and
// an end it sets reaches the file only at commit, after every block was
// written. A commit (Cache_OrvCommit, and the close) that fails gives the
// file back what the handle changed since the open or the last commit, and
// only that: a rewrite that cannot be finished leaves the file as it was.
// Another process that cuts or appends to the file while it is rewritten
// stops the rewrite: between two write-backs, at the next one; during a
// write-back, at that one where the file's end or, for one that reaches the
// end, the bytes right below it show it (a cut that the write-back extends
// again); after the last, at the commit. The commit also reads back every
// byte that the handle wrote back since the open or the last commit (a
// digest per 16 KiB, which tells another process's bytes from the
// handle's, not an attack): where another process wrote over them, or cut
// the file below them and extended it again to the same end (with zeros,
// or with bytes of its own), at any moment before that look, the commit
// sees it as well (save the second case below). The commit then fails. The other process's end stays;
// where it wrote into what the rewrite had written, or past the file's
// former end, or where its end cuts through a 16 KiB unit the rewrite
// wrote, the bytes there stay too, and the give-back says it is not whole
// (Cache_OrvRestoreFailed), as it does where a write-back extended a file
// the other process cut. What the journal cannot see is taken as the
// rewrite's, and the commit goes through (WriteJournal.h says why):
// - a change that leaves the file's end as the handle left it at each look
//   and lies outside the bytes the handle wrote back: bytes written in
//   place, or a cut and an extension back to that end, made before the
//   first write-back, between two, after the last, or during one, save in
//   the 16 KiB right below one that reaches the end and at the start of
//   the gap it leaves. The file then keeps the other's bytes, or the zeros
//   of its cut, beside the rewrite's;
// - a change made during a write-back to bytes that the handle wrote back
//   earlier into the same 16 KiB and that this one does not cover (where
//   the commit writes zeros over a gap, or a block is written back again
//   after the handle moved its end back into it);
// - a change made after the commit's look at what it changes;
// - for a handle opened by name, another file renamed over the name while
//   the rewrite goes on: the handle writes, commits and gives back the file
//   it opened, and the name then leads to the other one.
// The journal's offsets are 32-bit: a journaled handle refuses a write
// whose end, or an end, past 4 GiB - 1 (the file is not changed for it); it
// reads the file's end in 64 bits.
//
// CacheInvalidHandle() (all ones) is the failure value of the create calls;
// null or invalid handles make every call fail. Every S_Handle must be
// closed before its cache is destroyed. Single-threaded.
//
// Public header.
#ifndef ENGINE_MOXIO_MOXCACHE_H
#define ENGINE_MOXIO_MOXCACHE_H

#include <cstdint>

#include "engine/moxio/OrvFile.h"

struct TMoxCache;
struct S_Handle;

inline S_Handle* CacheInvalidHandle() { return reinterpret_cast<S_Handle*>(~static_cast<uintptr_t>(0)); }

const uint32_t MOX_CACHE_BLOCKS = 16;
const uint32_t MOX_CACHE_BLOCK_SIZE = 16384;

// A new cache holding a reference to `io`, or null (null io, no memory).
TMoxCache* Cache_Init(TMoxFileIO* io);
// Frees the cache and releases its context reference; true (null too).
bool Cache_Destroy(TMoxCache* cache);
// A name, or no handle: opens it on the cache's context with read access
// added. No name but a handle: borrows the handle (its position is saved,
// moved to 0 and put back at close; the handle is not closed). The new
// cache handle, or CacheInvalidHandle().
S_Handle* Cache_OrvCreateFile_Ctx(TMoxCache* cache, const char* name, uint32_t access, uint32_t share,
                                  _SECURITY_ATTRIBUTES* security, uint32_t creation, uint32_t flags,
                                  TOrvHandle handle);
// OrvReopenFile_Ctx (read access added) under a new cache handle, or
// CacheInvalidHandle().
S_Handle* Cache_OrvReopenFile_Ctx(TMoxCache* cache, const char* name, uint32_t access, const TOrvFileId& expected);
// OrvOpenInFolder_Ctx (read access added) under a new cache handle, or
// CacheInvalidHandle().
S_Handle* Cache_OrvOpenInFolder_Ctx(TMoxCache* cache, int folder, const char* entry, const char* name,
                                    uint32_t access, const TOrvFileId& expected);
// OrvGetFileId of the handle's file.
bool Cache_OrvGetFileId(S_Handle* handle, TOrvFileId* id);
// Whether the handle took a write or an end-setting for its file (whether
// or not it reached the file whole): the file may have changed.
bool Cache_OrvWrote(S_Handle* handle);
S_Handle* Cache_OrvCreateTempFile_Ctx(TMoxCache* cache, const char* directory, const char* prefix, char* name,
                                      uint32_t size);
// Reads from the position up to the logical size; a position at or past
// it, or a read of 0 bytes, succeeds with nothing.
bool Cache_OrvReadFile(S_Handle* handle, void* buffer, uint32_t size, uint32_t* done, _OVERLAPPED* overlapped);
// Writes at the position; the logical size follows a position past it. A
// write whose end would pass the handle's reach fails (4 GiB - 1 for a
// journaled handle).
bool Cache_OrvWriteFile(S_Handle* handle, const void* data, uint32_t size, uint32_t* done,
                        _OVERLAPPED* overlapped);
// Methods 0, 1, 2 from the start, the position, the logical size; the
// position may pass the size. With `high` the distance is *high:distance
// and *high gets the high half of the new position, as OrvSetFilePointer;
// without, a result past 0xFFFFFFFE fails. MOX_INVALID_POSITION (position
// unchanged, *high = -1) for a result below 0 or past the reach, or another
// method.
uint32_t Cache_OrvSetFilePointer(S_Handle* handle, int32_t distance, int32_t* high, uint32_t method);
// The same in 64 bits: the new position in *position (when given); false
// (position unchanged) as above.
bool Cache_OrvSetFilePointerEx(S_Handle* handle, int64_t distance, int64_t* position, uint32_t method);
// Logical size = position, written through to the file.
bool Cache_OrvSetEndOfFile(S_Handle* handle);
// With `high`: the low half of the logical size, its high half in *high.
// Without: the logical size, 0xFFFFFFFF when it does not fit in 32 bits.
// MOX_INVALID_POSITION (and *high = 0) for a bad handle.
uint32_t Cache_OrvGetFileSize(S_Handle* handle, uint32_t* high);
// The whole logical size in *size; false (and 0) for a bad handle.
bool Cache_OrvGetFileSizeEx(S_Handle* handle, int64_t* size);
// Writes back and releases the handle's blocks.
bool Cache_OrvFlush(S_Handle* handle);
// Writes back, sets the file's end when the size changed; for a journaled
// handle the file's state is then its new start, and a failure gives the
// file back its former bytes and size (the handle then reads the file as it
// is again). True when everything reached the file.
bool Cache_OrvCommit(S_Handle* handle);
// A journaled handle gives the file back what its write-back changed since
// the open or the last commit and drops what it holds unwritten; it then
// reads the file as it is. False for another handle, or when the file
// could not be given back whole.
bool Cache_OrvRevert(S_Handle* handle);
// Whether the handle was made with write access.
bool Cache_OrvWritable(S_Handle* handle);
// Whether the last give-back of the handle (a failed commit, a revert) could
// not give the file back whole: the file keeps some of the handle's changes.
bool Cache_OrvRestoreFailed(S_Handle* handle);
// Flushes (commits a journaled handle), sets the file's end when the size
// changed, closes the file (or gives a borrowed one back) and frees the
// handle. `changed`, when given, tells whether the file keeps bytes or a
// size that the handle gave it; `restore_failed` whether a failed commit or
// revert left some of the handle's changes (Cache_OrvRestoreFailed).
bool Cache_OrvCloseHandle(S_Handle* handle, bool* changed = nullptr, bool* restore_failed = nullptr);
bool Cache_OrvDeleteFile_Ctx(TMoxCache* cache, const char* name);

// Gives `*slot` a cache over `io` for one scope when it has none, and
// destroys that cache (clearing the slot) at the end of the scope. A world
// passes its cache field and its context.
class TLocalCache {
 public:
  TLocalCache(TMoxCache** slot, TMoxFileIO* io);
  ~TLocalCache();
  TLocalCache(const TLocalCache&) = delete;
  TLocalCache& operator=(const TLocalCache&) = delete;

 private:
  TMoxCache** slot_;
  TMoxCache* made_;
};

#endif  // ENGINE_MOXIO_MOXCACHE_H
