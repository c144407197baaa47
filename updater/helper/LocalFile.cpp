#include "updater/helper/LocalFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <new>

#include "updater/core/Log.h"
#include "updater/helper/FolderHandle.h"
#include "updater/helper/local_file_common.h"
#include "updater/helper/updaterStaff.h"

namespace {

const char kSource[] = "helper/local_file_common";

// Closes the stream on every path out of a function.
class FileCloser {
 public:
  explicit FileCloser(FILE* file) : file_(file) {}
  ~FileCloser() {
    if (file_) fclose(file_);
  }
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;

 private:
  FILE* file_;
};

// The regular file at `path` as a stream (a FIFO or device is never opened
// and waited on), or NULL with errno.
FILE* OpenForReading(const std::string& path) {
  const int fd = OpenRegularFile(path, O_RDONLY);
  FILE* file = fd < 0 ? nullptr : fdopen(fd, "rb");
  if (!file && fd >= 0) {
    const int saved = errno;
    close(fd);
    errno = saved;
  }
  return file;
}

// Size of an open stream from a seek to its end; -1 with errno on failure.
// A folder opens as a stream on Linux but has no content to read.
off_t StreamSize(FILE* file) {
  struct stat info;
  if (fstat(fileno(file), &info) == 0 && S_ISDIR(info.st_mode)) {
    errno = EISDIR;
    return -1;
  }
  if (fseeko(file, 0, SEEK_END) != 0) return -1;
  return ftello(file);
}

}  // namespace

LocalFile::LocalFile(const STRING& path, Log* log) : path_(path), log_(log) {}

bool LocalFile::IsReadable() const {
  // Below a held folder: from its descriptor, no link followed on the way.
  const PathPlace place(path_.GetString());
  return place.Reached() && faccessat(place.at(), place.name(), R_OK, 0) == 0;
}

bool LocalFile::Read(std::vector<unsigned char>& content) const {
  const std::string path = path_.GetString();
  FILE* file = OpenForReading(path);
  FileCloser closer(file);
  off_t size = file ? StreamSize(file) : -1;
  bool ok = size >= 0 && fseeko(file, 0, SEEK_SET) == 0;
  if (ok) {
    if (static_cast<unsigned long long>(size) > content.max_size()) {
      errno = EFBIG;
      ok = false;
    } else {
      try {
        content.resize(static_cast<size_t>(size));
      } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        ok = false;
      }
    }
  }
  if (ok && !content.empty()) {
    size_t got = fread(&content[0], 1, content.size(), file);
    // A read error must not pass as content; a file that shrank since the
    // seek yields what it still holds.
    if (got < content.size()) {
      if (ferror(file)) {
        ok = false;
      } else {
        content.resize(got);
      }
    }
  }
  if (!ok) {
    TraceWrite(log_, kSource, "Failed read file content '%s', last error %d", path.c_str(), errno);
    return false;
  }
  return true;
}

int LocalFile::GetSize() const {
  const std::string path = path_.GetString();
  FILE* file = OpenForReading(path);
  FileCloser closer(file);
  off_t size = file ? StreamSize(file) : -1;
  if (size < 0) {
    TraceWrite(log_, kSource, "Failed get file size '%s', last error %d", path.c_str(), errno);
    return 0;
  }
  // The result is a 32-bit count; a larger file must not come out negative.
  return size > INT_MAX ? INT_MAX : static_cast<int>(size);
}

bool LocalFile::Move(const STRING& target) const {
  const std::string from = path_.GetString();
  const std::string to = target.GetString();
  const PathPlace fromPlace(from);
  const PathPlace toPlace(to);
  if (!fromPlace.Reached() || !toPlace.Reached() ||
      renameat(fromPlace.at(), fromPlace.name(), toPlace.at(), toPlace.name()) != 0) {
    TraceWrite(log_, kSource, "Failed to move file: '%s' to '%s', last error %d", from.c_str(), to.c_str(),
               errno);
    return false;
  }
  TraceWrite(log_, kSource, "Successfully moved file '%s' to '%s'", from.c_str(), to.c_str());
  return true;
}

bool LocalFile::Unlink() const {
  const std::string path = path_.GetString();
  const PathPlace place(path);
  if (!place.Reached()) {
    const int saved_errno = errno;
    TraceWrite(log_, kSource, "Error: can not get stat for file '%s', last error %d", path.c_str(), saved_errno);
    errno = saved_errno;
    return false;
  }
  return UnlinkAt(place.at(), place.name(), path, log_);
}

bool UnlinkAt(int folder_fd, const std::string& name, const std::string& path, Log* log) {
  struct stat info;
  if (fstatat(folder_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    const int saved_errno = errno;
    TraceWrite(log, kSource, "Error: can not get stat for file '%s', last error %d", path.c_str(), saved_errno);
    errno = saved_errno;
    return false;
  }
  // A link (even one to a folder) is removed itself, never followed.
  const bool as_file = !S_ISDIR(info.st_mode);
  if (unlinkat(folder_fd, name.c_str(), as_file ? 0 : AT_REMOVEDIR) != 0) {
    const int saved_errno = errno;
    TraceWrite(log, kSource, "Failed to unlink '%s', last error %d", path.c_str(), saved_errno);
    errno = saved_errno;
    return false;
  }
  TraceWrite(log, kSource, as_file ? "File unlinked successfully '%s'" : "Folder unlinked successfully '%s'",
             path.c_str());
  return true;
}

bool LocalFile::CopyTo(const STRING& target) const {
  const std::string source = path_.GetString();
  if (!IsReadable()) {
    TraceWrite(log_, kSource,
               "Failed to copy file, because source file does not exist '%s' (destination '%s')",
               source.c_str(), target.GetString().c_str());
    return false;
  }
  const std::string base_name = GetBaseName(source);
  std::string real_target = target.GetString();
  if (IsFolderPath(real_target)) {
    STRING folder(real_target);
    ExpandPath(folder, MapStringStringWrapper());
    real_target = StripRootPath(folder).GetString() + base_name;
  }
  if (!CopyFileContent(source, real_target, log_)) {
    TraceWrite(log_, kSource, "Failed to copy file '%s' to '%s', last error = %d", source.c_str(),
               real_target.c_str(), errno);
    return false;
  }
  TraceWrite(log_, kSource, "File copied: '%s' => '%s'", source.c_str(), real_target.c_str());
  return true;
}
