// moxio::TFilesystem_Posix: the file-system queries of the engine's file
// layer: the temporary directory, directory tests and free space.
//
// Free-space results: 0 with the byte count, 1 the query failed, 2 the free
// space does not fit in 32 bits (callers treat 2 as "plenty").
//
// Internal to the engine's file layer.
#ifndef ENGINE_MOXIO_TFILESYSTEM_POSIX_H
#define ENGINE_MOXIO_TFILESYSTEM_POSIX_H

namespace moxio {

enum EFreeSpaceResult { eFreeSpaceOk = 0, eFreeSpaceFailed = 1, eFreeSpaceHuge = 2 };

class TFilesystem_Posix {
 public:
  TFilesystem_Posix() : temp_path_(nullptr) {}
  ~TFilesystem_Posix();
  TFilesystem_Posix(const TFilesystem_Posix&) = delete;
  TFilesystem_Posix& operator=(const TFilesystem_Posix&) = delete;

  // Keeps a copy of `path` as the configured temporary directory; null
  // clears it. False when the copy cannot be made.
  bool SetTempPath(const char* path);
  // The first of $TMP, $TEMP, the configured path and "/tmp" that is set
  // and can be read and written; false when none is, or when it does not
  // fit in `size` with its terminating zero.
  bool GetTempPath(char* buffer, unsigned size) const;
  static bool IsDirectory(const char* path);
  // Block size x blocks available to unprivileged users of the file system
  // holding `path`; 1 when the query fails or reports no blocks at all.
  static int GetFreeSpace_Dir(const char* path, unsigned long* bytes);
  // GetFreeSpace_Dir of the directory part of `path` (up to the last "/",
  // "/" itself for a file in the root); 1 for a path without "/" or with a
  // directory part of 4095 characters or more.
  static int GetFreeSpace_File(const char* path, unsigned long* bytes);

 private:
  char* temp_path_;
};

}  // namespace moxio

#endif  // ENGINE_MOXIO_TFILESYSTEM_POSIX_H
