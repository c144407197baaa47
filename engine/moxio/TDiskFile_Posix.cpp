/*
 * Carries out the file operations of moxio on one POSIX descriptor, which the object owns together
 * with its copy of the path. Create and CreateAt open an existing or named file and let Adopt wrap
 * it, while CreateTemp makes up a name of its own. Read, Write, SetPosition and SetEndOfFile share
 * the kernel's file position, so their order matters. After Close the descriptor is -1 and these
 * calls fail, but the path stays until destruction, so Unlink still works.
 */
#include "engine/moxio/TDiskFile_Posix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "engine/moxio/OpenIdentified.h"
#include "engine/moxio/TMoxFileIO.h"
#include "engine/moxstd/moxmem.h"

namespace moxio {

namespace {
// Names are tried until one does not exist yet; a directory full of planted
// names must not keep the engine looping.
const int kTempAttempts = 100;

// A narrower off_t would cut the offset in the cast that SetPosition makes.
static_assert(sizeof(off_t) == 8, "file positions are 64-bit (_FILE_OFFSET_BITS=64)");

int64_t PositionResult(off_t position) { return position < 0 ? -1 : static_cast<int64_t>(position); }
}  // namespace

// Takes over `path`, which must come from mox_strdup, and `fd`. `io` is only borrowed and must
// outlive the object, as Write uses it.
TDiskFile_Posix::TDiskFile_Posix(TMoxFileIO* io, char* path, int fd)
    : path_(path), io_(io), fd_(fd), unlinked_(false) {}

// Only lets go of the descriptor and the path; the file on disk stays unless Unlink was called.
TDiskFile_Posix::~TDiskFile_Posix() {
  Close();
  mox_free_memory(path_);
}

TDiskFile_Posix* TDiskFile_Posix::Create(TMoxFileIO* io, const char* path, EOpenMode mode, EAccess access,
                                         const TFileId* expected) {
  if (io == nullptr || path == nullptr || path[0] == '\0') return nullptr;
  int flags;
  mode_t permissions;
  // The permissions matter only when the open creates a file, and the umask can lower them
  // further.
  if (access == eAccessRead) {
    flags = O_RDONLY;
    permissions = 0400;
  } else if (access == eAccessWrite) {
    flags = O_WRONLY;
    permissions = 0200;
  } else {
    flags = O_RDWR;
    permissions = 0600;
  }
  switch (mode) {
    case eOpenExistingTruncate:
      flags |= O_TRUNC;
      break;
    case eOpenAlways:
      flags |= O_CREAT;
      break;
    case eCreateAlways:
      flags |= O_CREAT | O_TRUNC;
      break;
    default:
      break;
  }
  // Copied before the open, so that running out of memory leaves no file created or cut.
  char* copy = mox_strdup(path);
  if (copy == nullptr) return nullptr;
  // The path may name a terminal: it never becomes the controlling one. No
  // program the process starts inherits the descriptor.
  flags |= O_CLOEXEC;
  // With an identity, OpenIdentified drops the O_CREAT and O_TRUNC chosen above, so `mode` then
  // has no effect.
  return Adopt(io, copy,
               expected != nullptr ? OpenIdentified(path, flags, *expected) : open(path, flags | O_NOCTTY, permissions));
}

// Owns `copy` and `fd` from the call on and releases both when no object results. A failed open
// may be passed straight in as a negative `fd`.
TDiskFile_Posix* TDiskFile_Posix::Adopt(TMoxFileIO* io, char* copy, int fd) {
  if (fd < 0) {
    mox_free_memory(copy);
    return nullptr;
  }
  TDiskFile_Posix* file = new (std::nothrow) TDiskFile_Posix(io, copy, fd);
  if (file == nullptr) {
    close(fd);
    mox_free_memory(copy);
  }
  return file;
}

// Only `entry` is opened; `path` is merely recorded for AllowDiskWrite and Unlink, so the caller
// must see to it that both name the same file.
TDiskFile_Posix* TDiskFile_Posix::CreateAt(TMoxFileIO* io, int folder, const char* entry, const char* path,
                                           EAccess access, const TFileId& expected) {
  if (io == nullptr || path == nullptr || path[0] == '\0') return nullptr;
  const int flags = access == eAccessRead ? O_RDONLY : access == eAccessWrite ? O_WRONLY : O_RDWR;
  char* copy = mox_strdup(path);
  if (copy == nullptr) return nullptr;
  return Adopt(io, copy, OpenIdentifiedAt(folder, entry, flags | O_CLOEXEC, expected));
}

TDiskFile_Posix* TDiskFile_Posix::CreateTemp(TMoxFileIO* io, unsigned long expected_size) {
  if (io == nullptr) return nullptr;
  if (io->TempPrefix()[0] == '\0') {
    // No temporary file was made through the context yet: its temporary
    // folder, never the working folder.
    char directory[4096];
    if (!io->FileSystem().GetTempPath(directory, sizeof(directory))) return nullptr;
    io->SetTempPrefix(directory, "");
  }
  // Asked before any file exists, so a refusal leaves nothing to remove.
  if (!io->AllowDiskWrite(io->TempPrefix(), expected_size)) return nullptr;
  char path[4096];
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    // Process id, random number and counter in hexadecimal follow the prefix: 4660, 255 and 7 give
    // "1234ff0007.tmp".
    int length = std::snprintf(path, sizeof(path) - 1, "%s%x%x%04x.tmp", io->TempPrefix(),
                               static_cast<unsigned>(getpid()), static_cast<unsigned>(std::rand()),
                               io->DiskNameCounter());
    // snprintf returns the length the whole name needs, so 4095 or more means it was cut; a cut
    // name is never opened.
    if (length < 0 || length >= static_cast<int>(sizeof(path)) - 1) return nullptr;
    int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      // Only a taken name or an interrupted open is worth another try; on other errors a new name
      // would not help. The counter moves only here, not after a success.
      if (errno == EEXIST || errno == EINTR) {
        io->RaiseDiskNameCounter();
        continue;
      }
      return nullptr;
    }
    char* copy = mox_strdup(path);
    TDiskFile_Posix* file = copy != nullptr ? new (std::nothrow) TDiskFile_Posix(io, copy, fd) : nullptr;
    // The file is already on disk at this point, so it is removed too; Adopt would only close it.
    if (file == nullptr) {
      close(fd);
      unlink(path);
      mox_free_memory(copy);
    }
    return file;
  }
  return nullptr;
}

uint64_t TDiskFile_Posix::GetSize() {
  struct stat info;
  // 0 also stands for a closed file or a failed fstat, not just for an empty file.
  if (fd_ < 0 || fstat(fd_, &info) != 0 || info.st_size < 0) return 0;
  return static_cast<uint64_t>(info.st_size);
}

int64_t TDiskFile_Posix::GetPosition() { return fd_ < 0 ? -1 : PositionResult(lseek(fd_, 0, SEEK_CUR)); }

int64_t TDiskFile_Posix::SetPosition(int64_t offset, EMoveMethod method) {
  int whence;
  switch (method) {
    case eMoveBegin:
      whence = SEEK_SET;
      break;
    case eMoveCurrent:
      whence = SEEK_CUR;
      break;
    case eMoveEnd:
      whence = SEEK_END;
      break;
    default:
      return -1;
  }
  if (fd_ < 0) return -1;
  // A position past the end is allowed and does not change the size until something is written or
  // SetEndOfFile is called.
  return PositionResult(lseek(fd_, static_cast<off_t>(offset), whence));
}

bool TDiskFile_Posix::SetEndOfFile() {
  if (fd_ < 0) return false;
  off_t position = lseek(fd_, 0, SEEK_CUR);
  // Cuts or extends: at position 100 a file of 40 bytes grows to 100, the new bytes reading as
  // zeros.
  return position >= 0 && ftruncate(fd_, position) == 0;
}

bool TDiskFile_Posix::Read(void* buffer, unsigned long size, unsigned long* done) {
  if (done != nullptr) *done = 0;
  if (fd_ < 0) return false;
  // One read call: fewer bytes than asked for, or 0 at the end of the file, still count as
  // success.
  ssize_t got = read(fd_, buffer, size);
  if (got < 0) return false;
  if (done != nullptr) *done = static_cast<unsigned long>(got);
  return true;
}

bool TDiskFile_Posix::Write(const void* data, unsigned long size, unsigned long* done) {
  if (done != nullptr) *done = 0;
  if (fd_ < 0) return false;
  if (!io_->AllowDiskWrite(path_, size)) return false;
  ssize_t put = write(fd_, data, size);
  if (put < 0) {
    if (errno == EFBIG || errno == ENOSPC || errno == EDQUOT) io_->Notify(INotification_moxio::eResourceDiskFull);
    return false;
  }
  if (done != nullptr) *done = static_cast<unsigned long>(put);
  // A partial write gives false with *done above 0, and the position has moved by that many bytes.
  return static_cast<unsigned long>(put) == size;
}

bool TDiskFile_Posix::CopyFrom(IFile* source) {
  if (source == nullptr) return false;
  const void* data = nullptr;
  unsigned length = 0;
  // Stretch 0 serves as a probe: a source that offers no direct buffers is copied by the base
  // class.
  if (!source->GetDataBuffer(0, &data, &length)) return IFile::CopyFrom(source);
  const int64_t position = source->GetPosition();
  // The move to 0 must come first, since SetEndOfFile cuts at the current position. From here on a
  // failure leaves this file empty or partly filled.
  if (position < 0 || SetPosition(0, eMoveBegin) != 0 || !SetEndOfFile()) return false;
  uint64_t remaining = source->GetSize();
  for (int index = 0; remaining > 0; ++index) {
    if (!source->GetDataBuffer(index, &data, &length) || data == nullptr) break;
    // The last stretch may be longer than what is left: 10000 bytes in stretches of 4096 are taken
    // as 4096, 4096 and 1808.
    const uint32_t take = length < remaining ? length : static_cast<uint32_t>(remaining);
    unsigned long put = 0;
    if (!Write(data, take, &put) || put != take) return false;
    remaining -= take;
  }
  if (remaining != 0) return false;  // the stretches hold less than the size
  // This file ends up at the position the source had, not at its own earlier one.
  return SetPosition(position, eMoveBegin) == position;
}

bool TDiskFile_Posix::Close() {
  if (fd_ < 0) return true;
  int result = close(fd_);
  // Reset even when close fails: the number may soon belong to another file, which a second close
  // would hit.
  fd_ = -1;
  return result == 0;
}

bool TDiskFile_Posix::Unlink() {
  // A repeated call succeeds without touching the path, where a new file may stand by now.
  if (unlinked_) return true;
  if (path_ == nullptr) return false;
  if (unlink(path_) != 0) return false;
  unlinked_ = true;
  return true;
}

}  // namespace moxio
