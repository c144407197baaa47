/*
 * Reads one regular file whole into memory under a fixed size bound. The size from fstat refuses
 * an oversized file early and sets the first buffer size, while the read loop counts the bytes
 * itself, because the file may change in between. Failures are traced to the log and leave the
 * content empty.
 */
#include "updater/helper/XmlDataFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "updater/core/Log.h"
#include "updater/helper/FolderHandle.h"
#include "updater/helper/SafePath.h"

namespace {

void LogFailure(Log* log, const char* source, const std::string& path, const char* what, int error) {
  TraceWrite(log, source, "Failed to %s file '%s': %s", what, PrintableText(path).c_str(),
             FileErrorText(error).c_str());
}

}  // namespace

bool ReadXmlDataFile(const STRING& path, std::vector<unsigned char>& content, Log* log, const char* source) {
  content.clear();
  const std::string name = path.GetString();
  // A FIFO is refused, never waited on; below an installed files' folder
  // no link is followed.
  int fd = OpenRegularFile(name, O_RDONLY);
  if (fd < 0) {
    if (errno == ENXIO || errno == EISDIR) {
      TraceWrite(log, source, "File '%s' is not a regular file", PrintableText(name).c_str());
    } else {
      LogFailure(log, source, name, "open", errno);
    }
    return false;
  }
  struct stat info;
  if (fstat(fd, &info) != 0) {
    // Logged before close, which may overwrite errno.
    LogFailure(log, source, name, "examine", errno);
    close(fd);
    return false;
  }
  if (info.st_size > kMaxXmlDataFileSize) {
    TraceWrite(log, source, "File '%s' is too large: %lld bytes, at most %lld are read",
               PrintableText(name).c_str(), static_cast<long long>(info.st_size),
               static_cast<long long>(kMaxXmlDataFileSize));
    close(fd);
    return false;
  }
  // Read up to one byte past the bound, so that a file growing meanwhile is
  // still caught.
  content.resize(static_cast<size_t>(info.st_size) + 1);
  size_t used = 0;
  for (;;) {
    // A full buffer must grow before the next read, since a read of zero bytes returns 0 and would
    // pass for the end of the file. A 100-byte file starts with a buffer of 101 and ends without
    // growing; if it has grown meanwhile, the next size is 101 * 2 + 4096 = 4298.
    if (used == content.size()) {
      if (static_cast<int64_t>(used) > kMaxXmlDataFileSize) break;
      content.resize(
          std::min<size_t>(content.size() * 2 + 4096, static_cast<size_t>(kMaxXmlDataFileSize) + 1));
    }
    ssize_t got = read(fd, &content[used], content.size() - used);
    if (got < 0) {
      if (errno == EINTR) continue;
      LogFailure(log, source, name, "read", errno);
      close(fd);
      content.clear();
      return false;
    }
    if (got == 0) break;
    used += static_cast<size_t>(got);
  }
  close(fd);
  if (static_cast<int64_t>(used) > kMaxXmlDataFileSize) {
    TraceWrite(log, source, "File '%s' is too large: more than %lld bytes", PrintableText(name).c_str(),
               static_cast<long long>(kMaxXmlDataFileSize));
    content.clear();
    return false;
  }
  // Cuts the spare bytes, also when the file shrank after fstat.
  content.resize(used);
  return true;
}
