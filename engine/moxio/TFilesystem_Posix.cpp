/*
 * Finds a usable temporary directory and measures free disk space as a 32-bit byte count. The
 * query for a file reduces its path to the directory and passes that on to the directory query.
 * The only state is an owned copy of the configured temporary path, which is consulted after the
 * environment.
 */
#include "engine/moxio/TFilesystem_Posix.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "engine/moxstd/moxmem.h"

namespace moxio {

TFilesystem_Posix::~TFilesystem_Posix() { mox_free_memory(temp_path_); }

bool TFilesystem_Posix::SetTempPath(const char* path) {
  mox_free_memory(temp_path_);
  temp_path_ = nullptr;
  if (path == nullptr) return true;
  temp_path_ = mox_strdup(path);
  return temp_path_ != nullptr;
}

bool TFilesystem_Posix::GetTempPath(char* buffer, unsigned size) const {
  if (buffer == nullptr || size == 0) return false;
  const char* candidates[] = {std::getenv("TMP"), std::getenv("TEMP"), temp_path_, "/tmp"};
  for (const char* candidate : candidates) {
    if (candidate == nullptr || candidate[0] == '\0') continue;
    if (access(candidate, R_OK | W_OK) != 0) continue;
    size_t length = std::strlen(candidate);
    // A usable directory that is too long ends the search; later candidates are not tried.
    if (length >= size) return false;
    std::memcpy(buffer, candidate, length + 1);
    return true;
  }
  return false;
}

bool TFilesystem_Posix::IsDirectory(const char* path) {
  struct stat info;
  return path != nullptr && stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

int TFilesystem_Posix::GetFreeSpace_Dir(const char* path, unsigned long* bytes) {
  if (path == nullptr) return eFreeSpaceFailed;
  struct statfs info;
  if (statfs(path, &info) != 0 || info.f_blocks == 0) return eFreeSpaceFailed;
  // Widened to 64 bits so that the limit can be tested by division before multiplying. With
  // 4096-byte blocks 1048575 blocks still fit, while one more makes 4 GiB and counts as huge.
  uint64_t block_size = static_cast<uint64_t>(info.f_bsize);
  uint64_t available = static_cast<uint64_t>(info.f_bavail);
  // A product past 32 bits is reported as such, never wrapped.
  if (block_size != 0 && available > UINT64_C(0xFFFFFFFF) / block_size) return eFreeSpaceHuge;
  if (bytes != nullptr) *bytes = static_cast<unsigned long>(block_size * available);
  return eFreeSpaceOk;
}

int TFilesystem_Posix::GetFreeSpace_File(const char* path, unsigned long* bytes) {
  if (path == nullptr) return eFreeSpaceFailed;
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) return eFreeSpaceFailed;
  // "/tmp/a" gives "/tmp"; for "/a" the slash itself is kept, since an empty path would fail.
  size_t length = slash == path ? 1 : static_cast<size_t>(slash - path);
  char directory[4096];
  if (length >= 4095) return eFreeSpaceFailed;
  std::memcpy(directory, path, length);
  directory[length] = '\0';
  return GetFreeSpace_Dir(directory, bytes);
}

}  // namespace moxio
