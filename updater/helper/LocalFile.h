// LocalFile: one local file of the updater, named by its path.
//
// The object keeps no open handle: every operation opens, uses and closes the
// file by path. Each operation reports through the Log at level 9 with the
// source "helper/local_file_common"; a NULL Log writes nothing and changes
// nothing else. Failures give false (0 for GetSize) and one log line carrying
// errno; nothing throws.
#ifndef UPDATER_HELPER_LOCALFILE_H
#define UPDATER_HELPER_LOCALFILE_H

#include <string>
#include <vector>

#include "updater/helper/STRING.h"

class Log;

class LocalFile {
 public:
  // `log` may be NULL and must outlive the object.
  LocalFile(const STRING& path, Log* log);
  virtual ~LocalFile() {}

  // True when the path can be read; callers use it as the existence test of
  // files and folders.
  bool IsReadable() const;
  // The whole file; an empty file gives empty content and true.
  bool Read(std::vector<unsigned char>& content) const;
  // The file's size in bytes, 0 on failure.
  int GetSize() const;
  // rename() to `target`; no copy fallback across file systems.
  bool Move(const STRING& target) const;
  // Removes the path: a symbolic link itself (never its target), a file with
  // unlink, a folder with rmdir (so only an empty one).
  bool Unlink() const;
  // Copies the file to `target`; a target that is a folder (existing, or
  // written with a trailing separator) receives the file under its base name.
  bool CopyTo(const STRING& target) const;

 private:
  STRING path_;
  Log* log_;
};

// LocalFile::Unlink of `name` relative to the open folder `folder_fd`
// (AT_FDCWD: relative to the working folder), its log lines naming `path`.
// errno holds the failure's cause when it returns false.
bool UnlinkAt(int folder_fd, const std::string& name, const std::string& path, Log* log);

#endif  // UPDATER_HELPER_LOCALFILE_H
