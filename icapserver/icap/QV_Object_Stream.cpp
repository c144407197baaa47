#include "icapserver/icap/QV_Object_Stream.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "icapserver/icap/IcapLog.h"
#include "icapserver/icap/UniqueName.h"

namespace ICAP_Parser {

namespace {

// How many fresh names a clash may cost before creation gives up.
const int kCreateAttempts = 16;
const long kLineReadSize = 1024;

bool UsableDir(const char* dir) { return dir != nullptr && dir[0] != '\0' && access(dir, R_OK | W_OK) == 0; }

// The folder chosen for the TMP and TEMP values in force, so that each body
// does not ask access(2) about the same folder again. A body file that cannot
// be created in a remembered folder makes its object look again at once
// (see openObjectFile), so a folder that went away is still left for the next.
struct TempChoice {
  bool valid = false;
  std::string tmp;
  std::string temp;
  std::string dir;
};
TempChoice g_temp_choice;

std::string TempDirectory(bool& remembered) {
  const char* tmp = getenv("TMP");
  const char* temp = getenv("TEMP");
  TempChoice& choice = g_temp_choice;
  remembered = choice.valid && choice.tmp == (tmp ? tmp : "") && choice.temp == (temp ? temp : "");
  if (remembered) return choice.dir;
  std::string dir = "/tmp";
  if (UsableDir(tmp))
    dir = tmp;
  else if (UsableDir(temp))
    dir = temp;
  choice.tmp = tmp ? tmp : "";
  choice.temp = temp ? temp : "";
  choice.dir = dir;
  choice.valid = true;
  return dir;
}

void ForgetTempDirectory() { g_temp_choice.valid = false; }

}  // namespace

QV_Object_Stream::QV_Object_Stream(const boost::shared_ptr<MoxLog>& log, const std::string& prefix,
                                   const std::string& id, const std::string& sid)
    : eolLength_(0),
      named_(false),
      opened_(false),
      changeable_(true),
      readPos_(0),
      fd_(-1),
      avStatus_(IcapServer::AV_STATUS_NONE),
      prefix_(prefix),
      id_(id),
      sid_(sid),
      cacheStart_(0),
      cacheValid_(false),
      log_(log),
      created_(false),
      dirRemembered_(false) {
  createObjectFile();
  openObjectFile();
}

QV_Object_Stream::~QV_Object_Stream() {
  IcapLog(log_, 11, sid_, "%s. Real delete tmp file '%s'", "QV_Object_Stream", fileName_.c_str());
  if (opened_) close(fd_);
  // A path this object never created belongs to someone else.
  if (named_ && created_) unlink(fileName_.c_str());
}

int QV_Object_Stream::createObjectFile() {
  if (named_) return 0;
  dir_ = TempDirectory(dirRemembered_);
  fileName_ = dir_ + "/" + id_ + prefix_;
  named_ = true;
  return 0;
}

int QV_Object_Stream::createExclusive() {
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    int fd = open(fileName_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      created_ = true;
      return fd;
    }
    if (errno != EEXIST) return -1;
    // The name is taken (perhaps by a planted link): same shape, fresh name.
    fileName_ = dir_ + "/" + get_unic_name() + prefix_;
  }
  return -1;
}

int QV_Object_Stream::openObjectFile() {
  if (opened_) return 0;
  createObjectFile();
  int fd;
  if (created_) {
    fd = open(fileName_.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  } else {
    fd = createExclusive();
    if (fd < 0 && dirRemembered_) {
      // The remembered folder may have changed since it was chosen.
      ForgetTempDirectory();
      named_ = false;
      createObjectFile();
      fd = createExclusive();
    }
  }
  if (fd < 0) {
    IcapLog(log_, 1, sid_, "Can't open tmp file, file name: '%s' error: '%ld'", fileName_.c_str(),
            static_cast<long>(errno));
    return -1;
  }
  fd_ = fd;
  opened_ = true;
  // Asked of the kernel at the first need: whatever changed the file
  // before (a file opened again may have been rewritten while it was
  // closed) counts.
  length_ = -1;
  return 0;
}

long QV_Object_Stream::readObjectFile(int64_t offset, char* buffer, long n) {
  IcapLog(log_, 12, sid_, "%s.Data: read_offset=%lld, size=%ld ", "readObjectFile",
          static_cast<long long>(offset), n);
  if (offset < 0 || n < 0) return -1;
  ssize_t got;
  do {
    got = pread(fd_, buffer, static_cast<size_t>(n), static_cast<off_t>(offset));
  } while (got < 0 && errno == EINTR);
  return static_cast<long>(got);
}

long QV_Object_Stream::writeObjectFile(int64_t offset, const char* data, long n) {
  IcapLog(log_, 12, sid_, "%s.Data: write_offset=%lld, size=%ld ", "writeObjectFile",
          static_cast<long long>(offset), n);
  if (offset < 0 || n < 0) return -1;
  // A short write would silently lose body bytes: write the rest as well.
  long done = 0;
  while (done < n) {
    ssize_t put = pwrite(fd_, data + done, static_cast<size_t>(n - done), static_cast<off_t>(offset + done));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      // What a failed write left is asked of the kernel again.
      length_ = -1;
      return done > 0 ? done : -1;
    }
    done += static_cast<long>(put);
  }
  if (length_ >= 0 && offset + done > length_) length_ = offset + done;
  return done;
}

int64_t QV_Object_Stream::getLength() {
  if (opened_ && length_ >= 0) return length_;
  struct stat st;
  // Closed: the path itself, never what a link planted there points to.
  int rc = opened_ ? fstat(fd_, &st) : lstat(fileName_.c_str(), &st);
  if (rc == 0 && !opened_ && !S_ISREG(st.st_mode)) return failLen;
  if (rc != 0) return failLen;
  if (opened_) length_ = static_cast<int64_t>(st.st_size);
  return static_cast<int64_t>(st.st_size);
}

long QV_Object_Stream::readBlock(std::string& out, long n, int64_t offset) {
  if (offset == failLen) offset = readPos_;
  const int64_t length = getLength();
  if (length == failLen) return -1;
  // No other negative offset names a byte of the file.
  if (offset < 0) return -1;
  readPos_ = offset;
  if (n < 1 || offset >= length) {
    out.clear();
    return 0;
  }
  if (openObjectFile() != 0) return -1;

  // Cache hit: the request lies inside the cached window.
  if (cacheValid_ && offset > cacheStart_ && n < cacheStart_ + kCacheSize - offset) {
    out.assign(cache_, static_cast<size_t>(offset - cacheStart_), static_cast<size_t>(n));
    readPos_ += n;
    return n;
  }
  // Direct read: large requests, and requests near the end of the file,
  // straight into the caller's text (whose memory a caller that reads block
  // after block reuses).
  if (n > kCacheSize / 2 || offset + kCacheSize > length) {
    try {
      out.resize(static_cast<size_t>(n));
    } catch (const std::exception&) {
      out.clear();
      return -1;
    }
    long got = readObjectFile(offset, &out[0], n);
    if (got < 0) {
      out.clear();
      return -1;
    }
    out.resize(static_cast<size_t>(got));
    readPos_ += got;
    return got;
  }
  // Cache fill: one file read serves the following small reads.
  cache_.resize(static_cast<size_t>(kCacheSize));
  long got = readObjectFile(offset, &cache_[0], kCacheSize);
  if (got < kCacheSize) {
    cacheValid_ = false;
    return -1;
  }
  cacheValid_ = true;
  cacheStart_ = offset;
  out.assign(cache_, 0, static_cast<size_t>(n));
  readPos_ += n;
  return n;
}

long QV_Object_Stream::readBlock(char* buffer, long n, int64_t offset) {
  if (buffer == nullptr) return -1;
  std::string text;
  long got = readBlock(text, n, offset);
  if (got > 0) memcpy(buffer, text.data(), static_cast<size_t>(got));
  return got;
}

long QV_Object_Stream::readLine(std::string& out, int64_t offset) {
  out.clear();
  if (openObjectFile() != 0) return -1;
  int64_t running = offset == failLen ? readPos_ : offset;
  char chunk[kLineReadSize];
  long got = 0;
  do {
    long want = kLineReadSize;
    if (static_cast<long>(out.size()) + want > kCacheSize) want = kCacheSize - static_cast<long>(out.size());
    got = readObjectFile(running, chunk, want);
    if (got < 0) {
      out.clear();
      return -1;
    }
    out.append(chunk, static_cast<size_t>(got));
    running += got;

    size_t pos = out.find_first_of("\r\n");
    int32_t eol = 0;
    if (pos != std::string::npos) {
      const char mark = out[pos];
      if (pos + 1 < out.size()) {
        eol = (mark == '\r' && out[pos + 1] == '\n') ? 2 : 1;
      } else if (mark == '\n' || (pos == 0 && eolLength_ == 1)) {
        eol = 1;
      }
      if (eol == 1) {
        IcapLog(
            log_, 9, sid_,
            "%s.Data stream not RFC compatible. End-of-line marker is %2x pos %ld, offset %lld, rlen %ld, "
            "blen %ld ",
            "readLine", static_cast<unsigned>(static_cast<unsigned char>(mark)), static_cast<long>(pos),
            static_cast<long long>(offset), got, static_cast<long>(out.size()));
      }
    }
    if (eol != 0) {
      eolLength_ = eol;
      out.resize(pos);
      return static_cast<long>(pos);
    }
  } while (static_cast<long>(out.size()) < kCacheSize && got >= 1);

  const bool too_long = static_cast<long>(out.size()) == kCacheSize;
  out.clear();
  return too_long ? -2 : -1;
}

long QV_Object_Stream::writeBlock(const std::string& data, int64_t offset) {
  return writeBlock(data.data(), static_cast<long>(data.size()), offset);
}

long QV_Object_Stream::writeBlock(const char* data, long n, int64_t offset) {
  if (openObjectFile() != 0) return -1;
  if (offset == failLen) {
    offset = getLength();
    if (offset == failLen) return -1;
  }
  // Bytes under the cached window may change.
  cacheValid_ = false;
  return writeObjectFile(offset, data, n);
}

int QV_Object_Stream::CloseStream() {
  if (!opened_) return 0;
  opened_ = false;
  // The engine may rewrite the closed file; cached bytes and the length
  // would be stale.
  cacheValid_ = false;
  length_ = -1;
  int fd = fd_;
  fd_ = -1;
  return close(fd);
}

void QV_Object_Stream::setAvStatus(IcapServer::AvObjectStatus status, const char* text) {
  // A verdict: the engine is done with the file, which it may have
  // rewritten by its path meanwhile.
  length_ = -1;
  avStatus_ = status;
  avMessage_ = text != nullptr ? text : "";
}

}  // namespace ICAP_Parser
