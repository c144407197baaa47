/*
 * Follows a growing file by position: each update reads on from the last read in pieces of up to 1
 * MiB, splits them into lines and matches every whole line against the texts asked about so far.
 * The read position and the end of the last whole line are kept apart; the bytes between them are
 * the unfinished line, carried to the next update. A new text is first searched for up to that
 * line end by a second read, so that later updates can add to its count without a gap or overlap.
 * Questions never look for bytes added since the last update.
 */
#include "tests/support/FileFollower.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <utility>

namespace testsupport {

namespace {

const size_t kPiece = 1 << 20;

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  // A copy would close the same number twice, the second time perhaps on a file opened since.
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Takes errno as it stands, so it must run straight after the failed call. The callers' Descriptor
// closes only later, as the throw unwinds.
std::runtime_error ReadError(const std::string& path) {
  return std::runtime_error("cannot read " + path + ": " + strerror(errno));
}

// Reads up to `length` bytes at `at`, retrying when a signal interrupts.
ssize_t ReadAt(int fd, char* into, size_t length, uint64_t at) {
  for (;;) {
    const ssize_t got = pread(fd, into, length, static_cast<off_t>(at));
    if (got >= 0 || errno != EINTR) return got;
  }
}

// An unfinished line while its pieces come: where it starts, how long it
// is so far and its first kLineLimit bytes.
struct Unfinished {
  std::string head;
  uint64_t length = 0;
};

// Splits the bytes that follow `*start` (the start of the unfinished line
// `*open`) into lines, and calls each(text, length, offset) for every whole
// line with its newline (or its first kLineLimit bytes alone, for a longer
// one).
template <class Each>
void SplitLines(const char* data, size_t length, uint64_t* start, Unfinished* open, Each each) {
  const char* const end = data + length;
  while (data < end) {
    const char* newline = static_cast<const char*>(memchr(data, '\n', static_cast<size_t>(end - data)));
    const size_t taken = static_cast<size_t>((newline ? newline + 1 : end) - data);
    if (open->length == 0 && newline && taken <= FileFollower::kLineLimit) {
      each(data, taken, *start);  // whole within this piece: no copy
    } else {
      // Only the head is capped; the length counts every byte, so offsets after a long line stay
      // right. A line of 70,000 bytes leaves a head of 65,536 but moves the start on by 70,000.
      if (open->head.size() < FileFollower::kLineLimit)
        open->head.append(data, std::min(taken, FileFollower::kLineLimit - open->head.size()));
      open->length += taken;
      if (newline) {
        each(open->head.data(), open->head.size(), *start);
        *start += open->length;
        open->head.clear();
        open->length = 0;
      }
      data += taken;
      // Skips the shared step below: the start of an unfinished line must stay put until its
      // newline comes.
      continue;
    }
    *start += taken;
    data += taken;
  }
}

}  // namespace

FileFollower::FileFollower(std::string path) : path_(std::move(path)) {}

// The watches keep their texts and keep flags, so a file followed afresh is matched for everything
// asked before.
void FileFollower::Reset() {
  read_ = 0;
  lines_end_ = 0;
  unfinished_.clear();
  for (Watch& watch : watches_) {
    watch.count = 0;
    watch.lines.clear();
  }
}

void FileFollower::Update() {
  const Descriptor fd(open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno != ENOENT) throw ReadError(path_);
    if (known_) Reset();
    // Without this, the next file at the path would be compared with the device and inode of the
    // one that went.
    known_ = false;
    return;
  }
  struct stat info;
  if (fstat(fd.get(), &info) != 0) throw ReadError(path_);
  if (known_ && (info.st_dev != device_ || info.st_ino != inode_)) Reset();
  if (static_cast<uint64_t>(info.st_size) < read_) Reset();
  known_ = true;
  device_ = info.st_dev;
  inode_ = info.st_ino;
  buffer_.resize(kPiece);
  Unfinished open;
  open.head.swap(unfinished_);
  // The length is derived, not taken from the head, which may be cut: with 100,000 bytes read and
  // the last line ending at 20,000, it is 80,000 while the head holds 65,536.
  open.length = read_ - lines_end_;
  for (;;) {
    const ssize_t got = ReadAt(fd.get(), buffer_.data(), buffer_.size(), read_);
    if (got < 0) throw ReadError(path_);
    if (got == 0) break;
    SplitLines(buffer_.data(), static_cast<size_t>(got), &lines_end_, &open,
               [&](const char* line, size_t length, uint64_t at) { Match(line, length, at, 0, watches_.size()); });
    read_ += static_cast<uint64_t>(got);
  }
  unfinished_.swap(open.head);
}

void FileFollower::Match(const char* line, size_t length, uint64_t offset, size_t first, size_t end) {
  for (size_t i = first; i < end; ++i) {
    Watch& watch = watches_[i];
    size_t found = 0;
    // Each search resumes one byte after the last match began, so "aa" is found twice in "aaa". A
    // text is never empty, so the position cannot pass the line's end.
    for (const char* at = line; (at = static_cast<const char*>(
                                     memmem(at, length - static_cast<size_t>(at - line), watch.part.data(),
                                            watch.part.size()))) != nullptr;
         ++at)
      ++found;
    if (found == 0) continue;
    watch.count += found;
    if (watch.keep) {
      // The cut head of a long line may have no newline to drop.
      const size_t text = length > 0 && line[length - 1] == '\n' ? length - 1 : length;
      watch.lines.push_back(Line{offset, std::string(line, text)});
    }
  }
}

void FileFollower::Backfill(size_t index) {
  Watch& watch = watches_[index];
  watch.count = 0;
  watch.lines.clear();
  // With no whole line read there is nothing to search, and the file may not even exist.
  if (lines_end_ == 0) return;
  const Descriptor fd(open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw ReadError(path_);
  buffer_.resize(kPiece);
  uint64_t start = 0, at = 0;
  Unfinished open;
  while (at < lines_end_) {
    // Stops at the last whole line's end: the unfinished line after it is matched by the update
    // that completes it, and would be counted twice if it were read here.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer_.size(), lines_end_ - at));
    const ssize_t got = ReadAt(fd.get(), buffer_.data(), want, at);
    if (got < 0) throw ReadError(path_);
    if (got == 0) break;  // shorter now: the next Update starts over
    // Only the new watch is matched, since the others have counted these lines already.
    SplitLines(buffer_.data(), static_cast<size_t>(got), &start, &open,
               [&](const char* line, size_t length, uint64_t offset) { Match(line, length, offset, index, index + 1); });
    at += static_cast<uint64_t>(got);
  }
}

// The reference points into the vector and holds only until another watch is added, so both
// callers copy out of it at once.
FileFollower::Watch& FileFollower::Find(const std::string& part, bool keep) {
  if (part.empty()) throw std::invalid_argument("FileFollower: an empty text");
  const size_t newline = part.find('\n');
  if (newline != std::string::npos && newline + 1 != part.size())
    throw std::invalid_argument("FileFollower: a text that spans lines: " + part);
  for (size_t i = 0; i < watches_.size(); ++i) {
    if (watches_[i].part != part) continue;
    if (keep && !watches_[i].keep) {
      watches_[i].keep = true;
      // A watch that only counted has dropped its lines, so they are read again. Backfill zeroes
      // the count first, which keeps it from doubling.
      Backfill(i);
    }
    return watches_[i];
  }
  Watch watch;
  watch.part = part;
  watch.keep = keep;
  watches_.push_back(std::move(watch));
  Backfill(watches_.size() - 1);
  return watches_.back();
}

size_t FileFollower::Count(const std::string& part) { return Find(part, false).count; }

std::vector<FileFollower::Line> FileFollower::Lines(const std::string& part) { return Find(part, true).lines; }

std::string FileTail(const std::string& path, size_t limit) {
  const Descriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::string();
    throw ReadError(path);
  }
  struct stat info;
  if (fstat(fd.get(), &info) != 0) throw ReadError(path);
  const uint64_t size = static_cast<uint64_t>(info.st_size);
  const uint64_t from = size > limit ? size - limit : 0;
  std::string text(static_cast<size_t>(size - from), '\0');
  size_t have = 0;
  while (have < text.size()) {
    const ssize_t got = ReadAt(fd.get(), &text[have], text.size() - have, from + have);
    if (got < 0) throw ReadError(path);
    // The file became shorter after its size was taken; the resize below drops the unread zero
    // bytes.
    if (got == 0) break;
    have += static_cast<size_t>(got);
  }
  text.resize(have);
  if (from == 0) return text;
  const size_t newline = text.find('\n');
  // Drops the partial first line. For 1,000 bytes and a limit of 100, a newline at index 9 of the
  // tail gives a cut of 10, and 910 bytes are reported left out. With no newline, or only a final
  // one, the cut would leave nothing, so the partial line stays.
  const size_t cut = newline == std::string::npos || newline + 1 == text.size() ? 0 : newline + 1;
  return "[the first " + std::to_string(from + cut) + " bytes of " + path + " left out]\n" + text.substr(cut);
}

}  // namespace testsupport
