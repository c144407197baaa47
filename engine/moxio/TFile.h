// moxio::TFile, the logical file: one per open name, registered in its
// context under that name, owning the implementation (moxio::IFile) that
// holds the data; and moxio::TFileManager, the registry.
//
// A logical file replaces its implementation when a write cannot go on
// (a memory temporary file whose budget runs out moves to disk under the
// same name, with the same content and position). Files made by
// create_file and create_temp_file are destroyed by their Close.
//
// Internal to the engine's file layer and its Win32-shaped calls
// (OrvFile.h); other components use those calls.
#ifndef ENGINE_MOXIO_TFILE_H
#define ENGINE_MOXIO_TFILE_H

#include "engine/moxio/IFile.h"

class TMoxFileIO;

namespace moxio {

class TFile {
 public:
  // A logical file over `implementation` (owned from now on), named `name`.
  // Null when memory runs out; the implementation is then not taken.
  static TFile* Create(TMoxFileIO* io, IFile* implementation, const char* name, EFileRole role);
  // Detaches from the registry, unlinks the implementation when unlink on
  // destroy is set, closes and deletes it.
  ~TFile();
  TFile(const TFile&) = delete;
  TFile& operator=(const TFile&) = delete;

  // False when already open, else marks it open.
  bool Open();
  // False when not open. Closes the implementation, unlinks it when unlink
  // on close is set, and destroys this file when delete on close is set
  // (the pointer is then gone). Returns the implementation's Close result.
  bool Close();
  // Open: unlink on close, and the implementation prepares its removal.
  // Closed: unlinks the implementation at once.
  bool Unlink();
  // Writes through the implementation; when it fails or takes fewer bytes,
  // moves the data to a memory temporary file (when the implementation may
  // become one) or to a disk temporary file, and writes the rest there.
  // `done` counts every byte written, across replacements.
  bool Write(const void* data, unsigned long size, unsigned long* done);
  // Replaces the implementation by a copy of kind eImplMemoryTemp or
  // eImplDiskTemp at the same position; false (file unchanged) on failure.
  bool ConvertTo(EImplementation kind);
  void SetLogicalName(const char* name);
  // Deletes the old implementation; with unlink on close set the new one is
  // asked to SetUnlinkOnClose.
  void SetImplementation(IFile* implementation);

  IFile* Implementation() const { return implementation_; }
  TMoxFileIO* Context() const { return io_; }
  const char* Name() const { return name_; }
  const char* LogicalName() const { return logical_name_; }
  EFileRole Role() const { return role_; }
  bool IsOpen() const { return open_; }
  void SetDeleteOnClose(bool on) { delete_on_close_ = on; }
  void SetUnlinkOnDestroy(bool on) { unlink_on_destroy_ = on; }

 private:
  friend class TFileManager;
  TFile(TMoxFileIO* io, IFile* implementation, char* name, EFileRole role);
  IFile* MakeReplacement(EImplementation kind);

  IFile* implementation_;
  TMoxFileIO* io_;
  char* name_;
  char* logical_name_;
  EFileRole role_;
  bool delete_on_close_;
  bool unlink_on_destroy_;
  bool unlink_on_close_;
  bool open_;
  TFile* next_;
  bool registered_;
};

// The registry: a singly linked list, newest first. It does not own files.
class TFileManager {
 public:
  TFileManager() : head_(nullptr) {}
  TFileManager(const TFileManager&) = delete;
  TFileManager& operator=(const TFileManager&) = delete;

  // The registered file whose name equals `name` exactly, or null.
  TFile* FindFile(const char* name) const;
  // False when already registered, else puts it at the head.
  bool AttachFile(TFile* file);
  // Whether it was registered and is now removed.
  bool DetachFile(TFile* file);
  // Detaches every file from the head on and closes it (files with delete
  // on close are destroyed).
  void Cleanup();
  // The registered file whose implementation holds the most budget memory,
  // ties going to the earlier registered one; null when none is registered.
  TFile* FindBiggestTempFile() const;

 private:
  TFile* head_;
};

// Opens `name`: a registered name gives its file (null while it is open);
// otherwise the scheme chooses the implementation: "file://" and a plain
// path a disk file, "meml://<address>" a memory file over a caller's
// TMemListScanParams, "shm://<address>" a shared-memory file over a
// caller's TShmScanParams; "temp://" names exist only in the registry. The
// address is an unsigned number (decimal, 0x hexadecimal or 0 octal) that
// must run to the end of the name. The new logical file is registered under
// the whole name, open, with delete on close. Null on any failure.
// With the identity of a file on disk as `expected`, only that disk file
// ("file://" or a plain path, never a registered name) is opened
// (TDiskFile_Posix::Create); with the identity of another kind, only a
// name that is not a disk file.
TFile* create_file(TMoxFileIO* io, const char* name, EOpenMode mode, EAccess access,
                   const TFileId* expected = nullptr);
// Opens the disk file `name` as `entry` of the folder `folder` (a
// descriptor), only when it is the regular file `expected` identifies
// (TDiskFile_Posix::CreateAt: a link there is not followed, nothing waits,
// with or without /proc); registered under `name` as create_file registers
// what it opens. A registered name is not opened. Null on any failure.
TFile* create_file_at(TMoxFileIO* io, int folder, const char* entry, const char* name, EAccess access,
                      const TFileId& expected);

// Makes a temporary file: in memory while the context's budget allows, else
// on disk ("<directory>/<prefix><pid><random><counter>.tmp", created
// exclusively, mode 0600). Its name "temp://file_%08x" goes to `name_out`
// (cut to `name_size`; empty on failure). Registered, open, delete on close.
// A null directory means the context's temporary directory.
TFile* create_temp_file(TMoxFileIO* io, const char* directory, const char* prefix, char* name_out, int name_size);

// Writes "<scheme>0x<address>" for a record handed to create_file: eight
// hexadecimal digits in the i386 product, sixteen natively. Returns the
// length written, or -1 when `size` is too small.
int make_address_name(char* out, unsigned size, const char* scheme, const void* record);

}  // namespace moxio

#endif  // ENGINE_MOXIO_TFILE_H
