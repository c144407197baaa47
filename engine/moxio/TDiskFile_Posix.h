// moxio::TDiskFile_Posix: a file on disk, opened by path ("file://" names
// and plain paths) or made as a disk temporary file.
//
// Every write first asks the context's free-space guard. Disk temporary
// files are created exclusively (O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600), so
// a planted name or symbolic link is never opened; a name that exists is
// skipped for the next one, a bounded number of times.
//
// Internal to the engine's file layer.
#ifndef ENGINE_MOXIO_TDISKFILE_POSIX_H
#define ENGINE_MOXIO_TDISKFILE_POSIX_H

#include "engine/moxio/IFile.h"

class TMoxFileIO;

namespace moxio {

class TDiskFile_Posix : public IFile {
 public:
  // Opens `path`: access 0 read-only (created with mode 0400), 1 write-only
  // (0200), else read-write (0600); mode 1 truncates, 2 creates, 3 creates
  // and truncates. With `expected`, only that file is opened again
  // (OpenIdentified): the mode is ignored (nothing is created or cut), and
  // whatever else the path leads to now, link or not, is never opened.
  // Null on failure.
  static TDiskFile_Posix* Create(TMoxFileIO* io, const char* path, EOpenMode mode, EAccess access,
                                 const TFileId* expected = nullptr);
  // Opens `entry` of the folder `folder` (a descriptor) with `access` when
  // it is the regular file `expected` identifies (OpenIdentifiedAt: a link
  // there is not followed, nothing waits, with or without /proc); `path`
  // is the name it is known by. Nothing is created or cut. Null on failure.
  static TDiskFile_Posix* CreateAt(TMoxFileIO* io, int folder, const char* entry, const char* path,
                                   EAccess access, const TFileId& expected);
  // A new disk temporary file "<prefix><pid><random><counter>.tmp" under the
  // context's temporary prefix (its temporary folder while none is set);
  // the free-space guard is asked for `expected_size` first. Null on
  // failure.
  static TDiskFile_Posix* CreateTemp(TMoxFileIO* io, unsigned long expected_size);
  // Closes the descriptor.
  ~TDiskFile_Posix() override;

  int Descriptor() const override { return fd_; }
  const char* GetLogicalFilename() override { return path_; }
  // The whole size (0 when it cannot be read); positions are the system's
  // 64-bit ones.
  uint64_t GetSize() override;
  int64_t GetPosition() override;
  int64_t SetPosition(int64_t offset, EMoveMethod method) override;
  bool SetEndOfFile() override;
  bool Read(void* buffer, unsigned long size, unsigned long* done) override;
  bool Write(const void* data, unsigned long size, unsigned long* done) override;
  // Copies the source's storage stretches (exactly its size in bytes) and
  // keeps the source's position.
  bool CopyFrom(IFile* source) override;
  bool GetDataBuffer(int /*index*/, const void** /*data*/, unsigned* /*length*/) override { return false; }
  bool Close() override;
  // Removes the path once; later calls succeed without doing anything.
  bool Unlink() override;
  // Removes the path at once; the descriptor stays usable.
  bool SetUnlinkOnClose() override { return Unlink(); }
  bool IsConvertableTo(EImplementation kind) override { return kind == eImplOther; }
  unsigned long GetTempSize() override { return 0; }

 private:
  TDiskFile_Posix(TMoxFileIO* io, char* path, int fd);
  // The file of the descriptor `fd` and the path's copy (both taken over);
  // nullptr, with both released, when fd is negative or memory is short.
  static TDiskFile_Posix* Adopt(TMoxFileIO* io, char* copy, int fd);

  char* path_;
  TMoxFileIO* io_;
  int fd_;
  bool unlinked_;
};

}  // namespace moxio

#endif  // ENGINE_MOXIO_TDISKFILE_POSIX_H
