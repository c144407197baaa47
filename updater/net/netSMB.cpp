#include "updater/net/netSMB.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

#include "updater/core/Log.h"
#include "updater/core/Message.h"
#include "updater/net/NetCore.h"
#include "updater/net/NetError.h"

namespace {

const char kSource[] = "net/netSMB";
const size_t kBlock = 102400;

struct FileCloser {
  void operator()(FILE* file) const { fclose(file); }
};
typedef std::unique_ptr<FILE, FileCloser> FilePtr;

int StatFailure(Log* log, int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      TraceWrite(log, kSource, "Get file error: file not found, last error %d", error);
      return kNetFileNotFound;
    case EINVAL:
      TraceWrite(log, kSource, "Get file error: invalid path/name specified, last error %d", error);
      return kNetFileNotFound;
    case ENOMEM:
      TraceWrite(log, kSource, "Get file error: returned ENOMEM, last error %d", error);
      return kNetNoMemory;
    case EACCES:
      TraceWrite(log, kSource, "Get file error: no access permissions, last error %d", error);
      return kNetFilePermission;
    case ENAMETOOLONG:
      TraceWrite(log, kSource, "Get file error: ENAMETOOLONG, last error %d", error);
      return kNetBadParameters;
    default:
      TraceWrite(log, kSource, "Get file error: last error %d", error);
      return kNetInternal;
  }
}

// Closes `descriptor` and returns NULL with errno as it was before.
FILE* CloseKeepingErrno(int descriptor) {
  const int error = errno;
  close(descriptor);
  errno = error;
  return nullptr;
}

// Opens the source for reading only when it is a regular file. What the name
// leads to (a link in the source is followed; its content is checked by its
// signature later) is looked at without being opened (O_PATH): a device or a
// FIFO is never opened, so it has no effect and no writer is released. The
// file that was looked at is then opened through that descriptor (its
// /proc/self/fd name), so what another account puts at the name meanwhile
// changes nothing. Without /proc the name is opened once more, without
// waiting or taking a terminal, and kept only when it is still the file that
// was looked at. NULL otherwise, with `notRegular` set for a source that is
// not a regular file and errno set for a failure.
FILE* OpenRegularFile(const std::string& path, struct stat& info, bool& notRegular) {
  notRegular = false;
  const int looked = open(path.c_str(), O_PATH | O_CLOEXEC);
  if (looked < 0) return nullptr;
  if (fstat(looked, &info) != 0) return CloseKeepingErrno(looked);
  if (!S_ISREG(info.st_mode)) {
    close(looked);
    notRegular = true;
    return nullptr;
  }
  char own[40];
  std::snprintf(own, sizeof own, "/proc/self/fd/%d", looked);
  int descriptor = open(own, O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (descriptor < 0 && errno == ENOENT) {
    descriptor = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat opened;
    if (descriptor >= 0 &&
        (fstat(descriptor, &opened) != 0 || opened.st_dev != info.st_dev || opened.st_ino != info.st_ino)) {
      close(descriptor);
      descriptor = -1;
      errno = ESTALE;
    }
    if (descriptor >= 0) {
      const int flags = fcntl(descriptor, F_GETFL);
      if (flags >= 0) fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK);
    }
  }
  if (descriptor < 0) return CloseKeepingErrno(looked);
  close(looked);
  FILE* file = fdopen(descriptor, "rb");
  if (!file) return CloseKeepingErrno(descriptor);
  return file;
}

}  // namespace

int netSMB::GetFile() {
  int r = AskContinue();
  if (r != kNetSuccess) {
    TraceWrite(m_log, kSource, "Get file error: can not start, because error current state = %d", r);
    return r;
  }
  NetFileState& file = m_core->m_file;
  BuildRemotePath(true);
  BuildLocalPath();
  const std::string& sourcePath = m_remotePath;

  struct stat info;
  bool notRegular = false;
  FilePtr source(OpenRegularFile(sourcePath, info, notRegular));
  if (!source) {
    int error = errno;
    if (notRegular) {
      TraceWrite(m_log, kSource, "Get file error: source '%s' is not a regular file", sourcePath.c_str());
      return kNetBadParameters;
    }
    // The name only chooses the report: a path that cannot be looked up is
    // reported as such, one that can but cannot be opened as an open failure.
    struct stat named;
    if (stat(sourcePath.c_str(), &named) != 0) return StatFailure(m_log, errno);
    TraceWrite(m_log, kSource, "Get file error: failed to open source file '%s', last error %d",
               sourcePath.c_str(), error);
    return kNetProtocol;
  }
  const uint64_t sourceSize = static_cast<uint64_t>(info.st_size);
  const bool sizeGiven = file.expectedSize != 0;
  if (!sizeGiven) file.expectedSize = sourceSize;
  if (file.expectedSize != sourceSize) {
    TraceWrite(
        m_log, kSource, "Get file error: size from server (%llu) mismatch requested file's data (%llu)",
        static_cast<unsigned long long>(file.expectedSize), static_cast<unsigned long long>(sourceSize));
    return kNetBadParameters;
  }
  if (!sizeGiven && sourceSize > m_core->GetSizeLimit()) {
    TraceWrite(m_log, kSource,
               "Get file error: source '%s' of %llu bytes is larger than the limit of %llu bytes",
               sourcePath.c_str(), static_cast<unsigned long long>(sourceSize),
               static_cast<unsigned long long>(m_core->GetSizeLimit()));
    return kNetBadParameters;
  }

  // The copy runs against what the source holds now.
  struct stat target;
  uint64_t offset = stat(m_localPath.c_str(), &target) == 0 ? static_cast<uint64_t>(target.st_size) : 0;
  file.resumeOffset = offset;

  if (offset != 0 && offset < file.expectedSize &&
      fseeko(source.get(), static_cast<off_t>(offset), SEEK_SET) != 0) {
    TraceWrite(m_log, kSource,
               "Get file error: seek to %llu position error on source file '%s', last error %d",
               static_cast<unsigned long long>(offset), sourcePath.c_str(), errno);
    return kNetFileIo;
  }

  static const TargetTexts kTargetTexts = {
      kSource, "Get file error: failed to open target file '%s', last error %d",
      "Get file error: failed to open in target file '%s' in 'r+bc' mode, last error %d",
      "Get file error: seek on %llu position error on file '%s', last error %d"};
  r = OpenLocalTarget(file, offset, file.remoteName, kTargetTexts);
  if (r != kNetSuccess) return r;

  std::vector<char> block(kBlock);
  bool readError = false;
  bool writeError = false;
  while (offset < file.expectedSize) {
    r = AskContinue();
    if (r != kNetSuccess) {
      TraceWrite(m_log, kSource, "Get file error: cancel request, %d", r);
      return ReportNetError(m_log, r);
    }
    if (feof(source.get())) break;
    // Never past the size measured above, even when the source grows.
    const uint64_t left = file.expectedSize - offset;
    const size_t want = left < kBlock ? static_cast<size_t>(left) : kBlock;
    size_t got = fread(block.data(), 1, want, source.get());
    size_t written = got != 0 ? fwrite(block.data(), 1, got, file.output) : 0;
    if (got != 0 && written != got) writeError = true;
    if (ferror(file.output)) writeError = true;
    if (ferror(source.get())) readError = true;
    if (writeError || readError || got == 0) break;
    offset += got;
    Message progress(static_cast<int32_t>(got), "");
    r = ReportProgress(progress);
    if (r != kNetSuccess) {
      TraceWrite(m_log, kSource, "Get file error: cancel request %d", r);
      return r;
    }
  }
  if (readError) {
    int error = errno;
    source.reset();
    CloseFile();
    TraceWrite(m_log, kSource, "Get file error: i/o error on read stream, last error %d", error);
    return kNetSocketIo;
  }
  if (writeError) {
    int error = errno;
    source.reset();
    CloseFile();
    TraceWrite(m_log, kSource, "Get file error: i/o error on write stream %d", error);
    return kNetFileIo;
  }
  source.reset();
  if (fclose(file.output) != 0) {
    file.output = nullptr;
    TraceWrite(m_log, kSource, "Get file error: i/o error on write stream %d", errno);
    return kNetFileIo;
  }
  file.output = nullptr;
  return kNetSuccess;
}
