/*
 * Maps names to open logical files and keeps a file writable when its storage gives out. The
 * scheme of a name picks the implementation, the budget decides between memory and disk for a
 * temporary file, and the result is then wrapped in a TFile, registered and marked open. Writes go
 * through the logical file because a failed one may swap the implementation midway, so a pointer
 * taken from Implementation() must be fetched again after Write or ConvertTo. The registry holds
 * bare pointers, so a file has to leave it before its memory is freed.
 */
#include "engine/moxio/TFile.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "engine/moxio/TDiskFile_Posix.h"
#include "engine/moxio/TMemFile.h"
#include "engine/moxio/TMoxFileIO.h"
#include "engine/moxio/TShmFile.h"
#include "engine/moxstd/MoxTypes.h"
#include "engine/moxstd/moxmem.h"

namespace moxio {

// ---- logical file ----

TFile::TFile(TMoxFileIO* io, IFile* implementation, char* name, EFileRole role)
    : implementation_(implementation),
      io_(io),
      name_(name),
      logical_name_(nullptr),
      role_(role),
      delete_on_close_(false),
      unlink_on_destroy_(false),
      unlink_on_close_(false),
      open_(false),
      next_(nullptr),
      registered_(false) {}

// On failure only the copied name is released here; the caller still has the implementation and
// must dispose of it, as Register and create_temp_file do.
TFile* TFile::Create(TMoxFileIO* io, IFile* implementation, const char* name, EFileRole role) {
  if (io == nullptr || implementation == nullptr || name == nullptr) return nullptr;
  char* copy = mox_strdup(name);
  if (copy == nullptr) return nullptr;
  TFile* file = new (std::nothrow) TFile(io, implementation, copy, role);
  if (file == nullptr) mox_free_memory(copy);
  return file;
}

TFile::~TFile() {
  // Leaving the registry comes first, or FindFile would later walk through a freed file. The
  // context must therefore outlive its registered files.
  if (registered_) io_->Files().DetachFile(this);
  if (implementation_ != nullptr) {
    if (unlink_on_destroy_) implementation_->Unlink();
    // After TFile::Close with delete on close this is the second Close on the same implementation,
    // so implementations have to accept a repeated call.
    implementation_->Close();
    delete implementation_;
  }
  mox_free_memory(name_);
  mox_free_memory(logical_name_);
}

bool TFile::Open() {
  if (open_) return false;
  open_ = true;
  return true;
}

bool TFile::Close() {
  if (!open_) return false;
  open_ = false;
  bool result = implementation_->Close();
  if (unlink_on_close_) implementation_->Unlink();
  // The destructor also detaches the file from the registry. No member may be touched after this,
  // which is why the result sits in a local.
  if (delete_on_close_) delete this;
  return result;
}

bool TFile::Unlink() {
  if (open_) {
    // The flag is kept here as well as in the implementation so that SetImplementation can pass
    // the request on to a replacement.
    unlink_on_close_ = true;
    return implementation_->SetUnlinkOnClose();
  }
  return implementation_->Unlink();
}

void TFile::SetLogicalName(const char* name) {
  mox_free_memory(logical_name_);
  logical_name_ = name != nullptr ? mox_strdup(name) : nullptr;
}

void TFile::SetImplementation(IFile* implementation) {
  // Setting the current implementation again must do nothing, since the delete below would destroy
  // the object being kept.
  if (implementation == implementation_) return;
  delete implementation_;
  implementation_ = implementation;
  if (unlink_on_close_ && implementation_ != nullptr) implementation_->SetUnlinkOnClose();
}

// A copy of the current implementation of `kind`, at the same position, or
// null (nothing changed).
IFile* TFile::MakeReplacement(EImplementation kind) {
  IFile* fresh = nullptr;
  if (kind == eImplMemoryTemp) {
    fresh = TTempMemFile::Create(&io_->Budget());
  } else if (kind == eImplDiskTemp) {
    // A memory file holds at most 4 GiB - 1 bytes: its size fits.
    fresh = TDiskFile_Posix::CreateTemp(io_, static_cast<unsigned long>(implementation_->GetSize()));
  }
  if (fresh == nullptr) return nullptr;
  if (!fresh->CopyFrom(implementation_)) {
    // Deleting a disk file only closes its descriptor; without Unlink the half-filled temporary
    // file would stay on disk.
    fresh->Unlink();
    delete fresh;
    return nullptr;
  }
  return fresh;
}

bool TFile::ConvertTo(EImplementation kind) {
  // The copy is complete before the old implementation is deleted, so a failure leaves the old
  // data in use.
  IFile* fresh = MakeReplacement(kind);
  if (fresh == nullptr) return false;
  SetImplementation(fresh);
  return true;
}

bool TFile::Write(const void* data, unsigned long size, unsigned long* done) {
  if (done != nullptr) *done = 0;
  const unsigned char* rest = static_cast<const unsigned char*>(data);
  unsigned long total = 0;
  // Each round either returns or replaces the implementation and goes on with what is left. If
  // 4096 of 10000 bytes are taken, the next implementation receives a copy of the file so far and
  // is then offered the other 5904. A disk file can become neither kind, so its failure ends the
  // loop.
  for (;;) {
    unsigned long put = 0;
    bool ok = implementation_->Write(rest, size - total, &put);
    // A count larger than what was offered would make `size - total` wrap around in the next
    // round.
    if (put > size - total) put = size - total;
    total += put;
    rest += put;
    if (done != nullptr) *done = total;
    if (ok && total == size) return true;
    EImplementation kind;
    if (implementation_->IsConvertableTo(eImplMemoryTemp)) {
      kind = eImplMemoryTemp;
    } else if (implementation_->IsConvertableTo(eImplDiskTemp)) {
      kind = eImplDiskTemp;
    } else {
      return false;
    }
    if (!ConvertTo(kind)) return false;
  }
}

// ---- registry ----

TFile* TFileManager::FindFile(const char* name) const {
  if (name == nullptr) return nullptr;
  for (TFile* file = head_; file != nullptr; file = file->next_) {
    if (std::strcmp(file->name_, name) == 0) return file;
  }
  return nullptr;
}

bool TFileManager::AttachFile(TFile* file) {
  // Linking a file a second time would overwrite its next_ and could turn the list into a loop.
  // Names are not compared here; the create functions look a name up first, which keeps it unique.
  if (file == nullptr || file->registered_) return false;
  file->next_ = head_;
  head_ = file;
  file->registered_ = true;
  return true;
}

bool TFileManager::DetachFile(TFile* file) {
  if (file == nullptr) return false;
  // `link` points at the slot that leads to the file, either head_ or a predecessor's next_, so
  // removing the first file needs no special case.
  for (TFile** link = &head_; *link != nullptr; link = &(*link)->next_) {
    if (*link == file) {
      *link = file->next_;
      file->next_ = nullptr;
      file->registered_ = false;
      return true;
    }
  }
  return false;
}

void TFileManager::Cleanup() {
  while (head_ != nullptr) {
    TFile* file = head_;
    // Detached before it is closed, because Close may destroy the file; it also guarantees that
    // the list gets shorter each round, even when the file survives.
    DetachFile(file);
    if (file->IsOpen()) {
      file->Close();
    } else if (file->delete_on_close_) {
      // Close returns at once for a file that is not open, so one marked for deletion is destroyed
      // directly.
      delete file;
    }
  }
}

TFile* TFileManager::FindBiggestTempFile() const {
  TFile* biggest = nullptr;
  unsigned long most = 0;
  // Newest first: ">=" lets an earlier registered file win a tie.
  for (TFile* file = head_; file != nullptr; file = file->next_) {
    unsigned long held = file->Implementation()->GetTempSize();
    // The null test lets the first file in even when it holds 0 bytes, so a result does not mean
    // that there is memory to gain.
    if (biggest == nullptr || held >= most) {
      biggest = file;
      most = held;
    }
  }
  return biggest;
}

// ---- names ----

namespace {

enum EScheme { eSchemeFile, eSchemeMemList, eSchemeShm, eSchemeTemp, eSchemePlain };

struct SchemeEntry {
  const char* prefix;
  size_t length;
  EScheme scheme;
};

// The first matching prefix wins. The empty prefix matches every name and must stay last, or no
// scheme would be recognised.
const SchemeEntry kSchemes[] = {
    {"file://", 7, eSchemeFile}, {"meml://", 7, eSchemeMemList}, {"shm://", 6, eSchemeShm},
    {"temp://", 7, eSchemeTemp}, {"", 0, eSchemePlain},
};

// An address written as an unsigned number that runs to the end of `text`.
bool ParseAddress(const char* text, moxptr_t* address) {
  // strtoull would skip leading blanks and accept a sign, turning "-1" into a huge address;
  // requiring a digit first rules both out.
  if (text[0] < '0' || text[0] > '9') return false;
  // strtoull reports overflow only through errno and does not clear it on success, so an old value
  // would look like a failure.
  errno = 0;
  char* end = nullptr;
  unsigned long long value = std::strtoull(text, &end, 0);
  if (errno != 0 || end == text || *end != '\0') return false;
  if (value > static_cast<unsigned long long>(UINTPTR_MAX)) return false;
  *address = static_cast<moxptr_t>(value);
  return true;
}

IFile* MakeImplementation(TMoxFileIO* io, const char* name, EOpenMode mode, EAccess access,
                          const TFileId* expected) {
  for (const SchemeEntry& entry : kSchemes) {
    if (std::strncmp(name, entry.prefix, entry.length) != 0) continue;
    const char* rest = name + entry.length;
    moxptr_t address = 0;
    // A file on disk is opened again only as itself, any other kind only
    // as a file of that kind.
    const bool disk = entry.scheme == eSchemeFile || entry.scheme == eSchemePlain;
    if (expected != nullptr && disk != IsOnDisk(*expected)) return nullptr;
    switch (entry.scheme) {
      case eSchemeFile:
      case eSchemePlain:
        return TDiskFile_Posix::Create(io, rest, mode, access, expected);
      case eSchemeMemList:
        // The memory file goes on using the caller's record and updates its size and block list,
        // so the record must outlive the file.
        return ParseAddress(rest, &address) ? TMemFile::Create(mox_ptr_cast<TMemListScanParams>(address)) : nullptr;
      case eSchemeShm:
        return ParseAddress(rest, &address) ? TShmFile::Create(mox_ptr_cast<TShmScanParams>(address)) : nullptr;
      case eSchemeTemp:
        // create_file has already searched the registry, so a temporary name that gets this far
        // belongs to no file.
        return nullptr;
    }
  }
  return nullptr;
}

// The path of a disk file's name ("file://" or a plain path), or null for a
// name of another scheme.
const char* DiskPathOf(const char* name) {
  for (const SchemeEntry& entry : kSchemes) {
    if (std::strncmp(name, entry.prefix, entry.length) != 0) continue;
    return entry.scheme == eSchemeFile || entry.scheme == eSchemePlain ? name + entry.length : nullptr;
  }
  return nullptr;
}

// The file over `implementation` (taken over; null gives null), registered
// under `name`, open, with delete on close.
TFile* Register(TMoxFileIO* io, IFile* implementation, const char* name) {
  if (implementation == nullptr) return nullptr;
  TFile* file = TFile::Create(io, implementation, name, eRoleNamed);
  if (file == nullptr) {
    // Deleted without Unlink: the path may name a file that existed before this call.
    delete implementation;
    return nullptr;
  }
  io->Files().AttachFile(file);
  file->Open();
  file->SetLogicalName(implementation->GetLogicalFilename());
  file->SetDeleteOnClose(true);
  return file;
}

}  // namespace

TFile* create_file(TMoxFileIO* io, const char* name, EOpenMode mode, EAccess access, const TFileId* expected) {
  if (io == nullptr || name == nullptr || name[0] == '\0') return nullptr;
  TFile* known = io->Files().FindFile(name);
  // For a registered name `mode` and `access` are ignored and the existing file is marked open
  // again; Open fails while it is in use, which gives null.
  if (known != nullptr) return (expected == nullptr || !IsOnDisk(*expected)) && known->Open() ? known : nullptr;
  return Register(io, MakeImplementation(io, name, mode, access, expected), name);
}

TFile* create_file_at(TMoxFileIO* io, int folder, const char* entry, const char* name, EAccess access,
                      const TFileId& expected) {
  if (io == nullptr || name == nullptr || name[0] == '\0' || io->Files().FindFile(name) != nullptr) return nullptr;
  const char* path = DiskPathOf(name);
  if (path == nullptr) return nullptr;
  return Register(io, TDiskFile_Posix::CreateAt(io, folder, entry, path, access, expected), name);
}

TFile* create_temp_file(TMoxFileIO* io, const char* directory, const char* prefix, char* name_out, int name_size) {
  if (name_out == nullptr || name_size <= 0) return nullptr;
  name_out[0] = '\0';
  if (io == nullptr) return nullptr;
  char temp_directory[4096];
  if (directory == nullptr) {
    if (!io->FileSystem().GetTempPath(temp_directory, sizeof(temp_directory))) return nullptr;
    directory = temp_directory;
  }
  // Set even when the file will start in memory, because a later move to disk takes its path from
  // this prefix.
  io->SetTempPrefix(directory, prefix);
  IFile* implementation = nullptr;
  EFileRole role = eRoleTempMemory;
  if (io->Budget().CanCreateMemoryFile()) implementation = TTempMemFile::Create(&io->Budget());
  // Covers both a refusal by the budget and a failed allocation of the memory file. The role
  // records where the file started and does not change when Write moves it.
  if (implementation == nullptr) {
    role = eRoleTempDisk;
    implementation = TDiskFile_Posix::CreateTemp(io, 0);
  }
  if (implementation == nullptr) return nullptr;
  char name[32];
  do {
    std::snprintf(name, sizeof(name), "temp://file_%08x", io->NextTempNameNumber());
  } while (io->Files().FindFile(name) != nullptr);
  TFile* file = TFile::Create(io, implementation, name, role);
  if (file == nullptr) {
    // Unlink removes a disk temporary file that no logical file will ever own.
    implementation->Unlink();
    delete implementation;
    return nullptr;
  }
  io->Files().AttachFile(file);
  file->Open();
  file->SetDeleteOnClose(true);
  std::snprintf(name_out, static_cast<size_t>(name_size), "%s", name);
  return file;
}

int make_address_name(char* out, unsigned size, const char* scheme, const void* record) {
  if (out == nullptr || scheme == nullptr) return -1;
  int length = std::snprintf(out, size, "%s0x%0*" PRIXPTR, scheme, static_cast<int>(sizeof(void*) * 2),
                             static_cast<uintptr_t>(mox_ptr_value(record)));
  return length < 0 || static_cast<unsigned>(length) >= size ? -1 : length;
}

}  // namespace moxio
