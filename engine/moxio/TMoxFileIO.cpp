/*
 * Bounds the memory and disk space that temporary files may use, and wraps the context holding
 * these limits in moxfio_ functions that accept null. A memory file takes its blocks through
 * TTempAllocator::New, which moves the largest temporary file to disk while the budget is short.
 * Bytes bound for disk pass AllowDiskWrite, where TFreeSpaceGuard uses a running byte count to
 * decide whether to ask the file system at all. Both report a shortage to the host through Notify.
 */
#include "engine/moxio/TMoxFileIO.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "engine/moxio/TMemFile.h"
#include "engine/moxstd/moxmem.h"

namespace moxio {

namespace {
const uint32_t kMemoryFileReserve = 8192;
}  // namespace

static int QueryFileSystem(void* /*context*/, const char* path, unsigned long* bytes) {
  return TFilesystem_Posix::GetFreeSpace_File(path, bytes);
}

// 4194304 pages of 4096 bytes make 16 GiB, whose quarter, 4294967296, is one above the cap and
// becomes 4294967295. The -1 that sysconf gives for an unknown value ends as 0, which turns memory
// files off.
uint32_t DefaultMemoryLimit(long long physical_pages, long long page_size) {
  if (physical_pages <= 0 || page_size < 1024) return 0;
  uint64_t pages = static_cast<uint64_t>(physical_pages);
  uint64_t size = static_cast<uint64_t>(page_size);
  if (pages > UINT64_MAX / size) return kMaxMemoryLimit;
  uint64_t quarter = pages * size / 4;
  return quarter > kMaxMemoryLimit ? kMaxMemoryLimit : static_cast<uint32_t>(quarter);
}

uint32_t SystemDefaultMemoryLimit() { return DefaultMemoryLimit(sysconf(_SC_PHYS_PAGES), sysconf(_SC_PAGESIZE)); }

bool TTempAllocator::CanCreateMemoryFile() {
  // The first test keeps the unsigned subtraction from wrapping. With a limit of 10000, a new file
  // is allowed up to a use of 1807.
  if (limit_ > kMemoryFileReserve && used_ < limit_ - kMemoryFileReserve) return true;
  if (limit_ != 0) io_->Notify(INotification_moxio::eResourceMemFiles);
  return false;
}

void* TTempAllocator::New(unsigned long size, TMemFile* file) {
  if (limit_ == 0) return nullptr;
  if (size > limit_) {
    io_->Notify(INotification_moxio::eResourceMemFiles);
    return nullptr;
  }
  // size is at most limit_ here, so the subtraction cannot wrap. With a limit of 100000 and 98000
  // used, a 4096-byte block finds 98000 above 95904, so a file must move first.
  while (used_ > limit_ - size) {
    io_->Notify(INotification_moxio::eResourceMemFiles);
    TFile* biggest = io_->Files().FindBiggestTempFile();
    // Gives up when moving a file could not help: none is found, it holds no budget memory, or it
    // is the very file asking for the block.
    if (biggest == nullptr || biggest->Implementation() == file || biggest->Implementation()->GetTempSize() == 0) {
      return nullptr;
    }
    if (!biggest->ConvertTo(eImplDiskTemp)) return nullptr;
  }
  void* block = mox_allocate_memory(size);
  if (block == nullptr) {
    io_->Notify(INotification_moxio::eResourceMemFiles);
    return nullptr;
  }
  // Charged only once the block exists, so a failed allocation adds nothing; Delete must get the
  // same size to balance both counts.
  used_ += static_cast<uint32_t>(size);
  if (file != nullptr) file->AdjustTempSize(static_cast<long>(size));
  return block;
}

void TTempAllocator::Delete(void* block, unsigned long size, TMemFile* file) {
  if (block == nullptr) return;
  // Cleanup can zero the use while blocks are still out, so a late return stops at 0 instead of
  // wrapping.
  used_ = used_ >= size ? used_ - static_cast<uint32_t>(size) : 0;
  if (file != nullptr) file->AdjustTempSize(-static_cast<long>(size));
  mox_free_memory(block);
}

bool TFreeSpaceGuard::Allow(const char* path, unsigned long count, FreeSpaceQuery query, void* context) {
  if (min_free_ == 0) return true;
  uint64_t sum = static_cast<uint64_t>(since_check_) + count;
  since_check_ = sum >= kCheckCap ? kCheckCap : static_cast<uint32_t>(sum);
  uint64_t interval = min_free_ / 4;
  if (interval > kCheckCap) interval = kCheckCap;
  if (since_check_ < interval) return true;
  // With a minimum of 1000000 the interval is 250000. The first call, counting from the cap, asks
  // at once and leaves 2147483647 % 250000 = 233647, so the next query comes after 16353 more
  // bytes. A minimum below 4 gives interval 0, which asks at every call and must not be a divisor.
  since_check_ = interval == 0 ? 0 : static_cast<uint32_t>(since_check_ % interval);
  unsigned long free_bytes = 0;
  int result = query(context, path, &free_bytes);
  if (result != eFreeSpaceOk) return true;  // failed query or more than 32 bits: allow
  // Subtracting avoids a sum that could overflow. The test is strict: with a minimum of 1000,
  // writing 500 bytes needs at least 1501 free.
  if (free_bytes > min_free_ && free_bytes - min_free_ > count) return true;
  since_check_ = kCheckCap;
  return false;
}

}  // namespace moxio

TMoxFileIO::TMoxFileIO()
    : temp_name_counter_(0),
      budget_(this),
      default_limit_(moxio::SystemDefaultMemoryLimit()),
      disk_name_counter_(0),
      free_space_query_(&moxio::QueryFileSystem),
      free_space_context_(nullptr),
      bytes_read_(0),
      notifier_(&default_notifier_),
      ref_count_(1) {
  std::memset(temp_prefix_, 0, sizeof(temp_prefix_));
  budget_.SetTotalMemoryLimit(default_limit_);
}

TMoxFileIO::~TMoxFileIO() {
  // The caller's notifier may already be gone while the files close.
  notifier_ = &default_notifier_;
  // Done here and not left to the member destructors: budget_ is declared after files_ and so
  // would be destroyed first, while memory files still return blocks to it.
  files_.Cleanup();
}

TMoxFileIO* TMoxFileIO::Create() { return new (std::nothrow) TMoxFileIO(); }

int TMoxFileIO::AddRef() {
  if (ref_count_ > 0) ++ref_count_;
  return ref_count_;
}

int TMoxFileIO::Release() {
  int count = --ref_count_;
  if (count == 0) delete this;
  return count;
}

void TMoxFileIO::SetTempPrefix(const char* directory, const char* prefix) {
  std::snprintf(temp_prefix_, sizeof(temp_prefix_) - 1, "%s/%s", directory != nullptr ? directory : "",
                prefix != nullptr ? prefix : "");
}

bool TMoxFileIO::AllowDiskWrite(const char* path, unsigned long count) {
  if (guard_.Allow(path, count, free_space_query_, free_space_context_)) return true;
  Notify(INotification_moxio::eResourceTempMinFree);
  return false;
}

void TMoxFileIO::SetFreeSpaceQuery(moxio::TFreeSpaceGuard::FreeSpaceQuery query, void* context) {
  free_space_query_ = query != nullptr ? query : &moxio::QueryFileSystem;
  free_space_context_ = query != nullptr ? context : nullptr;
}

TMoxFileIO* moxfio_Create() { return TMoxFileIO::Create(); }

// Either way a caller that gets a context holds one reference and owes one moxfio_Release.
TMoxFileIO* moxfio_CreateOrUse(TMoxFileIO* io) {
  if (io == nullptr) return moxfio_Create();
  io->AddRef();
  return io;
}

void moxfio_AddRef(TMoxFileIO* io) {
  if (io != nullptr) io->AddRef();
}

void moxfio_Release(TMoxFileIO* io) {
  if (io != nullptr) io->Release();
}

void moxfio_set_temp_path(TMoxFileIO* io, const char* path) {
  if (io != nullptr) io->FileSystem().SetTempPath(path);
}

bool moxfio_get_temp_path(TMoxFileIO* io, char* buffer, unsigned size) {
  return io != nullptr && io->FileSystem().GetTempPath(buffer, size);
}

int moxfio_check_temp_path(TMoxFileIO* io) {
  if (io == nullptr) return 1;
  char path[4096];
  if (!io->FileSystem().GetTempPath(path, sizeof(path)) || !moxio::TFilesystem_Posix::IsDirectory(path)) return 1;
  unsigned long min_free = io->Guard().GetMinFree();
  if (min_free == 0) return 0;
  unsigned long free_bytes = 0;
  if (moxio::TFilesystem_Posix::GetFreeSpace_Dir(path, &free_bytes) != moxio::eFreeSpaceOk) return 0;
  return free_bytes < min_free ? 2 : 0;
}

int moxfio_get_disk_free_space_dir(TMoxFileIO* io, const char* path, unsigned long* bytes) {
  return io == nullptr ? moxio::eFreeSpaceFailed : moxio::TFilesystem_Posix::GetFreeSpace_Dir(path, bytes);
}

int moxfio_get_disk_free_space_file(TMoxFileIO* io, const char* path, unsigned long* bytes) {
  return io == nullptr ? moxio::eFreeSpaceFailed : moxio::TFilesystem_Posix::GetFreeSpace_File(path, bytes);
}

void moxfio_set_temp_disk_min_free(TMoxFileIO* io, unsigned long bytes) {
  if (io != nullptr) io->Guard().SetMinFree(bytes);
}

unsigned long moxfio_get_temp_disk_min_free(TMoxFileIO* io) { return io != nullptr ? io->Guard().GetMinFree() : 0; }

// A limit below the current use moves no file by itself; the next New does that.
void moxfio_set_max_memfiles_size(TMoxFileIO* io, long bytes) {
  if (io == nullptr) return;
  uint32_t limit = io->DefaultLimit();
  if (bytes >= 0) {
    unsigned long wanted = static_cast<unsigned long>(bytes);
    limit = wanted > moxio::kMaxMemoryLimit ? moxio::kMaxMemoryLimit : static_cast<uint32_t>(wanted);
  }
  io->Budget().SetTotalMemoryLimit(limit);
}

unsigned long moxfio_get_max_memfiles_size(TMoxFileIO* io) {
  return io != nullptr ? io->Budget().GetTotalMemoryLimit() : 0;
}

unsigned long moxfio_get_free_cache_memory(TMoxFileIO* io) {
  return io != nullptr ? io->Budget().GetFreeCacheMemory() : 0;
}

uint64_t moxfio_get_bytes_read(TMoxFileIO* io) { return io != nullptr ? io->BytesRead() : 0; }

void moxfio_set_notifier(TMoxFileIO* io, INotification_moxio* notifier) {
  if (io != nullptr) io->SetNotifier(notifier);
}

void moxfio_cleanup_memory_files(TMoxFileIO* io) {
  if (io == nullptr) return;
  // Closing files hand their blocks back first; the reset then clears whatever use is still
  // counted.
  io->Files().Cleanup();
  io->Budget().Cleanup();
}
