// TMoxFileIO: the engine's reference-counted file-I/O context, and its
// procedural interface moxfio_*.
//
// The context registers every open logical file under its name (so a name
// can be found again while the file exists) and keeps the settings that
// bound temporary storage: the memory budget of memory temporary files
// (moxio::TTempAllocator), the directory and prefix of disk temporary files,
// and the minimum free space to keep on the disk that holds them (the
// free-space guard). When a limit stops an operation the context tells its
// notifier (INotification_moxio), through which the host learns that a scan
// may be unreliable.
//
// Ownership: a context lives from moxfio_Create until its last
// moxfio_Release; components that keep it (scanner instance, database,
// block cache, tree reader) take a reference with moxfio_CreateOrUse. The
// notifier belongs to the caller and must outlive its installation.
// Destroying the context closes every file still registered.
//
// Single-threaded: a context and its files belong to one thread.
//
// Public header.
#ifndef ENGINE_MOXIO_TMOXFILEIO_H
#define ENGINE_MOXIO_TMOXFILEIO_H

#include <cstdint>

#include "engine/moxio/IFile.h"
#include "engine/moxio/TFile.h"
#include "engine/moxio/TFilesystem_Posix.h"

class TMoxFileIO;

namespace moxio {

// Largest memory budget: the budget is a 32-bit byte count.
const uint32_t kMaxMemoryLimit = 0xFFFFFFFFu;

// A quarter of the physical memory (pages x page size / 4), computed in 64
// bits and capped at kMaxMemoryLimit; 0 when the page count is not positive
// or the page size is below 1024.
uint32_t DefaultMemoryLimit(long long physical_pages, long long page_size);
// The same for this machine (sysconf).
uint32_t SystemDefaultMemoryLimit();

// The memory budget of memory temporary files of one context.
class TTempAllocator : public IMemFile_Allocator {
 public:
  explicit TTempAllocator(TMoxFileIO* io) : limit_(0), used_(0), io_(io) {}

  // True when the limit exceeds 8192 and the use is below limit - 8192;
  // otherwise false, after notifying the memory resource when the limit is
  // not 0.
  bool CanCreateMemoryFile();
  void SetTotalMemoryLimit(uint32_t bytes) { limit_ = bytes; }
  uint32_t GetTotalMemoryLimit() const { return limit_; }
  // A block for `file`. While the budget is short, the registered temporary
  // file holding the most budget memory moves to disk; fails (null) when
  // that file is `file` itself or holds nothing, or when the limit is 0.
  void* New(unsigned long size, TMemFile* file) override;
  void Delete(void* block, unsigned long size, TMemFile* file) override;
  void Release() override {}
  // Limit minus use, 0 once the use reaches the limit.
  uint32_t GetFreeCacheMemory() const { return used_ >= limit_ ? 0 : limit_ - used_; }
  uint32_t GetUsedMemory() const { return used_; }
  // Counts the use as 0 again.
  void Cleanup() { used_ = 0; }

 private:
  uint32_t limit_;
  uint32_t used_;
  TMoxFileIO* io_;
};

// Keeps the free space of the temporary disk above a minimum without asking
// the file system on every write: the query is made at most once per
// quarter of the minimum written, and at every write once space is short.
class TFreeSpaceGuard {
 public:
  static const uint32_t kCheckCap = 2147483647u;
  // A free-space query in the shape of TFilesystem_Posix::GetFreeSpace_File.
  typedef int (*FreeSpaceQuery)(void* context, const char* path, unsigned long* bytes);

  TFreeSpaceGuard() : since_check_(kCheckCap), min_free_(0) {}
  void SetMinFree(unsigned long bytes) { min_free_ = bytes; }
  unsigned long GetMinFree() const { return min_free_; }
  // Whether `count` bytes may be written to a file at `path`. A failed
  // query allows the write; so does free space that does not fit 32 bits.
  // False: the space is short (the caller notifies), and the next call
  // asks again.
  bool Allow(const char* path, unsigned long count, FreeSpaceQuery query, void* context);

 private:
  uint32_t since_check_;
  unsigned long min_free_;
};

}  // namespace moxio

class TMoxFileIO {
 public:
  // A new context with reference count 1, or null when memory runs out.
  static TMoxFileIO* Create();
  TMoxFileIO(const TMoxFileIO&) = delete;
  TMoxFileIO& operator=(const TMoxFileIO&) = delete;

  // Raises the count when it is positive; returns it.
  int AddRef();
  // Lowers the count and destroys the context at 0; returns the new count.
  int Release();

  // "<directory>/<prefix>" becomes the prefix of disk temporary files.
  void SetTempPrefix(const char* directory, const char* prefix);
  const char* TempPrefix() const { return temp_prefix_; }

  moxio::TFileManager& Files() { return files_; }
  moxio::TTempAllocator& Budget() { return budget_; }
  moxio::TFilesystem_Posix& FileSystem() { return file_system_; }
  uint32_t DefaultLimit() const { return default_limit_; }
  moxio::TFreeSpaceGuard& Guard() { return guard_; }

  // Numbers for "temp://file_%08x" names and for disk temporary names.
  uint32_t NextTempNameNumber() { return temp_name_counter_++; }
  uint32_t DiskNameCounter() const { return disk_name_counter_; }
  void RaiseDiskNameCounter() { ++disk_name_counter_; }

  // The free-space guard for `count` bytes about to go to a file at `path`;
  // a refusal notifies eResourceTempMinFree.
  bool AllowDiskWrite(const char* path, unsigned long count);
  // The query the guard asks (TFilesystem_Posix::GetFreeSpace_File unless
  // replaced, as tests do to stand for a nearly full disk); null restores it.
  void SetFreeSpaceQuery(moxio::TFreeSpaceGuard::FreeSpaceQuery query, void* context);

  void AddBytesRead(uint64_t bytes) { bytes_read_ += bytes; }
  uint64_t BytesRead() const { return bytes_read_; }

  void SetNotifier(INotification_moxio* notifier) {
    notifier_ = notifier != nullptr ? notifier : &default_notifier_;
  }
  void Notify(INotification_moxio::EResource resource) { notifier_->OutOfResource(resource); }

 private:
  TMoxFileIO();
  ~TMoxFileIO();

  uint32_t temp_name_counter_;
  moxio::TFileManager files_;
  moxio::TTempAllocator budget_;
  uint32_t default_limit_;
  char temp_prefix_[4096];
  uint32_t disk_name_counter_;
  moxio::TFreeSpaceGuard guard_;
  moxio::TFreeSpaceGuard::FreeSpaceQuery free_space_query_;
  void* free_space_context_;
  moxio::TFilesystem_Posix file_system_;
  uint64_t bytes_read_;
  INotification_moxio default_notifier_;
  INotification_moxio* notifier_;
  int32_t ref_count_;
};

// Procedural interface; every call accepts a null context as noted.
TMoxFileIO* moxfio_Create();
// io given: one more reference, and io; null: moxfio_Create().
TMoxFileIO* moxfio_CreateOrUse(TMoxFileIO* io);
void moxfio_AddRef(TMoxFileIO* io);
void moxfio_Release(TMoxFileIO* io);
void moxfio_set_temp_path(TMoxFileIO* io, const char* path);
// The temporary directory (TFilesystem_Posix::GetTempPath); false for null.
bool moxfio_get_temp_path(TMoxFileIO* io, char* buffer, unsigned size);
// 1 when no temporary directory can be chosen or it is no directory (also
// for null); 2 when a minimum free is set and the directory has less; 0
// otherwise, also when the free space cannot be read or exceeds 32 bits.
int moxfio_check_temp_path(TMoxFileIO* io);
int moxfio_get_disk_free_space_dir(TMoxFileIO* io, const char* path, unsigned long* bytes);
int moxfio_get_disk_free_space_file(TMoxFileIO* io, const char* path, unsigned long* bytes);
// Minimum free bytes on the disk of disk files; 0 turns the guard off.
void moxfio_set_temp_disk_min_free(TMoxFileIO* io, unsigned long bytes);
unsigned long moxfio_get_temp_disk_min_free(TMoxFileIO* io);
// Budget of memory temporary files; negative restores the default (a
// quarter of physical memory); larger values are capped at 32 bits.
void moxfio_set_max_memfiles_size(TMoxFileIO* io, long bytes);
unsigned long moxfio_get_max_memfiles_size(TMoxFileIO* io);
unsigned long moxfio_get_free_cache_memory(TMoxFileIO* io);
// Bytes delivered by OrvReadFile through this context.
uint64_t moxfio_get_bytes_read(TMoxFileIO* io);
// Null installs the do-nothing notifier.
void moxfio_set_notifier(TMoxFileIO* io, INotification_moxio* notifier);
// Closes (and so destroys) every registered file and counts the budget's
// use as 0; called after each scan.
void moxfio_cleanup_memory_files(TMoxFileIO* io);

#endif  // ENGINE_MOXIO_TMOXFILEIO_H
