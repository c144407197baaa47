/*
 * Puts a handle-based interface in the Win32 manner over the logical files of moxio. The opening
 * calls map access and creation codes to moxio values, call the create_file family and turn its
 * null into the invalid handle; calls on a handle test it with Valid before they use the file or
 * its Implementation(). The attribute calls look a name up in the context's Files() first and
 * examine the disk only when it is not registered. The hold from OrvClearReadOnlyOf_Ctx must go to
 * exactly one of OrvRestoreReadOnly and OrvGiveBackMode, since both close it.
 */
#include "engine/moxio/OrvFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "engine/moxio/OpenIdentified.h"
#include "engine/moxio/TFile.h"

namespace {

// Compares the pointer value only, so a handle that was already closed still passes; callers must
// drop a handle once it is closed.
bool Valid(TOrvHandle handle) { return handle != nullptr && handle != OrvInvalidFileHandle(); }

// The whole value is compared, not its bits: 0xC0000000 (read and write together) equals neither
// constant and falls through to read-write, as 0 does.
moxio::EAccess MapAccess(uint32_t access) {
  if (access == MOX_GENERIC_READ) return moxio::eAccessRead;
  if (access == MOX_GENERIC_WRITE) return moxio::eAccessWrite;
  return moxio::eAccessReadWrite;
}

// MOX_CREATE_NEW does not insist that the file is missing: an existing one is opened with its
// content. MOX_OPEN_ALWAYS has no case of its own and reaches the default, which creates nothing.
moxio::EOpenMode MapCreation(uint32_t creation) {
  switch (creation) {
    case MOX_CREATE_NEW:
      return moxio::eOpenAlways;
    case MOX_CREATE_ALWAYS:
      return moxio::eCreateAlways;
    case MOX_TRUNCATE_EXISTING:
      return moxio::eOpenExistingTruncate;
    default:
      return moxio::eOpenExisting;
  }
}

}  // namespace

TOrvHandle OrvCreateFile_Ctx(TMoxFileIO* io, const char* name, uint32_t access, uint32_t /*share*/,
                             _SECURITY_ATTRIBUTES* /*security*/, uint32_t creation, uint32_t flags,
                             TOrvHandle /*templ*/) {
  if (io == nullptr) return OrvInvalidFileHandle();
  moxio::TFile* file = moxio::create_file(io, name, MapCreation(creation), MapAccess(access));
  if (file == nullptr) return OrvInvalidFileHandle();
  // Marked only after the open succeeded. The mask is 0x04000100, so one of the two bits is
  // enough.
  if ((flags & (MOX_FLAG_DELETE_ON_CLOSE | MOX_ATTRIBUTE_TEMPORARY)) != 0) file->SetUnlinkOnDestroy(true);
  return file;
}

TOrvHandle OrvReopenFile_Ctx(TMoxFileIO* io, const char* name, uint32_t access, const TOrvFileId& expected) {
  if (io == nullptr) return OrvInvalidFileHandle();
  moxio::TFile* file = moxio::create_file(io, name, moxio::eOpenExisting, MapAccess(access), &expected);
  return file != nullptr ? file : OrvInvalidFileHandle();
}

TOrvHandle OrvOpenInFolder_Ctx(TMoxFileIO* io, int folder, const char* entry, const char* name, uint32_t access,
                               const TOrvFileId& expected) {
  if (io == nullptr) return OrvInvalidFileHandle();
  moxio::TFile* file = moxio::create_file_at(io, folder, entry, name, MapAccess(access), expected);
  return file != nullptr ? file : OrvInvalidFileHandle();
}

bool OrvGetFileId(TOrvHandle handle, TOrvFileId* id) {
  if (!Valid(handle) || id == nullptr) return false;
  const int fd = handle->Implementation()->Descriptor();
  struct stat info;
  // A negative descriptor is an answer here, not a failure. When fstat fails below, *id keeps what
  // the caller had in it.
  if (fd < 0) {
    *id = TOrvFileId{0, 0};
    return true;
  }
  if (fstat(fd, &info) != 0) return false;
  id->device = static_cast<uint64_t>(info.st_dev);
  id->inode = static_cast<uint64_t>(info.st_ino);
  return true;
}

bool OrvReadFile(TOrvHandle handle, void* buffer, uint32_t size, uint32_t* done, _OVERLAPPED* /*overlapped*/) {
  if (done != nullptr) *done = 0;
  if (!Valid(handle)) return false;
  unsigned long got = 0;
  // A short read is still a success, so callers must look at *done and not only at the result. The
  // counter gets the bytes reported even when the read fails.
  bool ok = handle->Implementation()->Read(buffer, size, &got);
  handle->Context()->AddBytesRead(got);
  if (done != nullptr) *done = static_cast<uint32_t>(got);
  return ok;
}

bool OrvWriteFile(TOrvHandle handle, const void* data, uint32_t size, uint32_t* done, _OVERLAPPED* /*overlapped*/) {
  if (done != nullptr) *done = 0;
  if (!Valid(handle)) return false;
  unsigned long put = 0;
  // Goes to the logical file, not to Implementation() as reading does, because a write can move
  // the file from memory to disk.
  bool ok = handle->Write(data, size, &put);
  if (done != nullptr) *done = static_cast<uint32_t>(put);
  return ok;
}

bool OrvCloseHandle(TOrvHandle handle) { return Valid(handle) && handle->Close(); }

uint32_t OrvSetFilePointer(TOrvHandle handle, int32_t distance, int32_t* high, uint32_t method) {
  if (!Valid(handle)) return 0;
  if (high != nullptr) {
    // The halves are joined as unsigned so that a low half with its top bit set does not spill
    // into the high one: *high = -1 with distance = -16 gives -16, while *high = 0 with the same
    // distance gives 4294967280.
    const int64_t whole =
        static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(*high)) << 32) | static_cast<uint32_t>(distance));
    int64_t position = -1;
    if (!OrvSetFilePointerEx(handle, whole, &position, method)) {
      *high = -1;
      return MOX_INVALID_POSITION;
    }
    *high = static_cast<int32_t>(static_cast<uint64_t>(position) >> 32);
    // A good position such as 0x1FFFFFFFF has the low half 0xFFFFFFFF too. *high tells the cases
    // apart: 1 here, -1 only on failure, as a position is never negative.
    return static_cast<uint32_t>(position);
  }
  // 32 bits: the target is found and bounded before anything moves.
  moxio::IFile* file = handle->Implementation();
  int64_t base = 0;
  if (method == moxio::eMoveCurrent) {
    base = file->GetPosition();
  } else if (method == moxio::eMoveEnd) {
    base = static_cast<int64_t>(file->GetSize());
  } else if (method != moxio::eMoveBegin) {
    return MOX_INVALID_POSITION;
  }
  const int64_t target = base + distance;
  // A negative base means that the position could not be read. From 0xFFFFFFF0 a distance of 14
  // reaches 0xFFFFFFFE and is accepted; 15 would give 0xFFFFFFFF, the failure value, and is
  // refused.
  if (base < 0 || target < 0 || target >= static_cast<int64_t>(MOX_INVALID_POSITION)) return MOX_INVALID_POSITION;
  return file->SetPosition(target, moxio::eMoveBegin) == target ? static_cast<uint32_t>(target) : MOX_INVALID_POSITION;
}

bool OrvSetFilePointerEx(TOrvHandle handle, int64_t distance, int64_t* position, uint32_t method) {
  // The range is tested before the cast, so no value past eMoveEnd reaches SetPosition.
  if (!Valid(handle) || method > moxio::eMoveEnd) return false;
  const int64_t moved = handle->Implementation()->SetPosition(distance, static_cast<moxio::EMoveMethod>(method));
  if (moved < 0) return false;
  if (position != nullptr) *position = moved;
  return true;
}

bool OrvSetEndOfFile(TOrvHandle handle) { return Valid(handle) && handle->Implementation()->SetEndOfFile(); }

uint32_t OrvGetFileSize(TOrvHandle handle, uint32_t* high) {
  if (high != nullptr) *high = 0;
  if (!Valid(handle)) return 0;
  const uint64_t size = handle->Implementation()->GetSize();
  if (high != nullptr) {
    *high = static_cast<uint32_t>(size >> 32);
    return static_cast<uint32_t>(size);
  }
  // 0xFFFFFFFF stands for a size of exactly that many bytes and for any larger one;
  // OrvGetFileSizeEx tells them apart.
  return size > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(size);
}

bool OrvGetFileSizeEx(TOrvHandle handle, int64_t* size) {
  if (size != nullptr) *size = 0;
  if (!Valid(handle) || size == nullptr) return false;
  // The size is unsigned; one past INT64_MAX is held at that limit, as a plain cast would turn it
  // negative.
  const uint64_t whole = handle->Implementation()->GetSize();
  *size = whole > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(whole);
  return true;
}

uint32_t OrvGetFullPathName_Ctx(TMoxFileIO* /*io*/, const char* name, uint32_t size, char* buffer,
                                char** file_part) {
  if (buffer == nullptr || size == 0 || name == nullptr) return 0;
  size_t length = std::strlen(name);
  // size is at least 1 here, so size - 1 cannot wrap. With size 4, "a/bcd" becomes "a/b", 3 is
  // returned and *file_part points at "b"; a result of size - 1 may therefore mean a cut name.
  if (length > size - 1) length = size - 1;
  std::memcpy(buffer, name, length);
  buffer[length] = '\0';
  if (file_part != nullptr) {
    char* slash = std::strrchr(buffer, '/');
    *file_part = slash != nullptr ? slash + 1 : buffer;
  }
  return static_cast<uint32_t>(length);
}

bool OrvDeleteFile_Ctx(TMoxFileIO* io, const char* name) {
  if (io == nullptr) return false;
  moxio::TFile* file = io->Files().FindFile(name);
  return file != nullptr && file->Unlink();
}

bool OrvSetFileAttributes_Ctx(TMoxFileIO* io, const char* path, uint32_t attributes) {
  if (io == nullptr || path == nullptr) return false;
  if (io->Files().FindFile(path) != nullptr) return true;
  struct stat info;
  if (stat(path, &info) != 0) return false;
  // Keeps the permission, set-id and sticky bits and drops the file type. Read-only turns 0664
  // into 0444; clearing it turns 0444 into 0644. Other attribute bits are ignored.
  mode_t mode = info.st_mode & 07777;
  // Clearing read-only gives write permission back to the owner only: the
  // engine clears it to cure a file and must not leave it writable by all.
  mode = (attributes & MOX_ATTRIBUTE_READONLY) != 0 ? (mode & ~static_cast<mode_t>(0222)) : (mode | 0200);
  return chmod(path, mode) == 0;
}

int OrvClearReadOnlyOf_Ctx(TMoxFileIO* io, const char* path, const TOrvFileId& expected) {
  if (io == nullptr || path == nullptr || io->Files().FindFile(path) != nullptr) return -1;
  // Reading access is enough, since fchmod depends on who owns the file and not on how it was
  // opened; asking for write access could fail on the very files this is for.
  const int fd = moxio::OpenIdentified(path, O_RDONLY | O_CLOEXEC, expected);
  if (fd < 0) return -1;
  struct stat info;
  // An owner who may already write gives -1, so a hold always means that 0200 was added here. A
  // file of mode 0464 becomes 0664; OrvGiveBackMode then returns it to 0464, OrvRestoreReadOnly
  // makes it 0444.
  if (fstat(fd, &info) != 0 || (info.st_mode & 0200) != 0 || fchmod(fd, (info.st_mode & 07777) | 0200) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool OrvRestoreReadOnly(int hold) {
  if (hold < 0) return false;
  struct stat info;
  const bool changed =
      fstat(hold, &info) == 0 && fchmod(hold, info.st_mode & 07777 & ~static_cast<mode_t>(0222)) == 0;
  // Closed even when the mode could not be changed, so the hold is spent whatever the result.
  close(hold);
  return changed;
}

bool OrvGiveBackMode(int hold) {
  if (hold < 0) return false;
  struct stat info;
  const bool changed =
      fstat(hold, &info) == 0 && fchmod(hold, info.st_mode & 07777 & ~static_cast<mode_t>(0200)) == 0;
  close(hold);
  return changed;
}

uint32_t OrvGetFileAttributes_Ctx(TMoxFileIO* io, const char* path) {
  if (io == nullptr || path == nullptr || io->Files().FindFile(path) != nullptr) return 0;
  struct stat info;
  if (stat(path, &info) != 0) return 0;
  uint32_t attributes = S_ISDIR(info.st_mode) ? MOX_ATTRIBUTE_DIRECTORY : 0;
  // Asks what the process may do instead of reading mode bits, so a read-only file system counts
  // as well, and a privileged process can find a 0444 file writable.
  if (access(path, W_OK) != 0) attributes |= MOX_ATTRIBUTE_READONLY;
  return attributes;
}

uint32_t OrvGetTempPath_Ctx(TMoxFileIO* io, uint32_t size, char* buffer) {
  if (buffer == nullptr || size <= 1) return 0;
  buffer[0] = '\0';
  if (io == nullptr || !io->FileSystem().GetTempPath(buffer, size)) {
    // Emptied once more so that nothing a failed GetTempPath left behind is taken for a path.
    buffer[0] = '\0';
    return 0;
  }
  return static_cast<uint32_t>(std::strlen(buffer));
}

TOrvHandle OrvCreateTempFile_Ctx(TMoxFileIO* io, const char* directory, const char* prefix, char* name,
                                 uint32_t size) {
  // The size is passed on as an int; a larger one is held at the maximum so that it does not turn
  // negative.
  int name_size = size > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(size);
  moxio::TFile* file = moxio::create_temp_file(io, directory, prefix, name, name_size);
  if (file == nullptr) return OrvInvalidFileHandle();
  // The result of the early Unlink is not looked at; the mark set first still asks for removal
  // when the file is destroyed.
  file->SetUnlinkOnDestroy(true);
  file->Unlink();
  return file;
}

char* OrvStrrchr(const char* text, int character) {
  // The result points into `text` itself, so it may be written through only when the caller's text
  // is writable.
  return text != nullptr ? const_cast<char*>(std::strrchr(text, character)) : nullptr;
}

char* OrvStrlwr(char* text) {
  if (text == nullptr) return nullptr;
  for (char* c = text; *c != '\0'; ++c) {
    // A plain range test, independent of the locale: bytes outside A to Z, those of UTF-8
    // sequences included, stay as they are.
    if (*c >= 'A' && *c <= 'Z') *c = static_cast<char>(*c - 'A' + 'a');
  }
  return text;
}

int OrvConvertChar(int character) { return character; }

// Touches nothing, so true does not say that data has reached the disk, nor that the handle is
// valid.
bool OrvFlush(TOrvHandle /*handle*/) { return true; }

// The output values are not written; a caller must go by the 0 and not read them.
uint32_t OrvGetDiskFreeSpace_Ctx(TMoxFileIO* /*io*/, const char* /*root*/, uint32_t* /*sectors_per_cluster*/,
                                 uint32_t* /*bytes_per_sector*/, uint32_t* /*free_clusters*/, uint32_t* /*clusters*/) {
  return 0;
}
uint32_t OrvGetDosMemSize() { return 0; }
uint32_t OrvGetFirstMcbSeg() { return 0; }
uint32_t OrvGetIfsApiHookTable() { return 0; }
uint32_t OrvGetDosTraceTable() { return 0; }
uint32_t OrvMemoryRead(uint32_t /*address*/, void* /*buffer*/, uint32_t /*size*/) { return 0; }
uint32_t OrvMemoryWrite(uint32_t /*address*/, const void* /*data*/, uint32_t /*size*/) { return 0; }
uint32_t OrvExecSpecial(void* /*registers*/) { return 0; }
