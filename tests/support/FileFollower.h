// Following a file that another process keeps appending to, such as a
// server's report log, at the cost of what was added since the last look
// rather than of the whole file: a test that waits on the log turn after
// turn reads each byte once, and its memory does not grow with the log.
#ifndef TESTS_SUPPORT_FILEFOLLOWER_H
#define TESTS_SUPPORT_FILEFOLLOWER_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// Reads a file from where it last stopped and keeps, for each text it was
// asked about, the number of times the text occurs in the file's whole
// lines (overlapping occurrences count, as in a search of the whole text)
// and, where asked, those lines themselves. A line counts once it is whole
// (it ends in a newline): an unfinished last line waits for its end, however
// many reads it takes to come. A text may end in a newline (it then matches
// only at a line's end) but holds no other. A text first asked about after
// lines went by is looked for in them by reading the file again up to where
// the follower stands, once.
//
// Memory is bounded by what was asked: the counts, the lines kept, and one
// unfinished line of at most kLineLimit bytes (the rest of a longer line is
// read and dropped: such a line is matched on its first kLineLimit bytes).
// A file that is replaced (another inode) or becomes shorter than what was
// read is followed again from its start, and every count starts over. A
// file that does not exist reads as empty.
class FileFollower {
 public:
  static const size_t kLineLimit = 64 * 1024;

  struct Line {
    uint64_t offset;   // of the line's first byte in the file
    std::string text;  // without its newline
  };

  explicit FileFollower(std::string path);
  FileFollower(const FileFollower&) = delete;
  FileFollower& operator=(const FileFollower&) = delete;

  // Reads what was added since the last call. Throws std::runtime_error
  // when the file exists but cannot be read.
  void Update();

  // Occurrences of `part` in the whole lines read so far.
  size_t Count(const std::string& part);
  // The whole lines read so far that hold `part`, in file order.
  std::vector<Line> Lines(const std::string& part);

  // The bytes of whole lines read so far (where the next line begins).
  uint64_t size() const { return lines_end_; }
  const std::string& path() const { return path_; }

 private:
  struct Watch {
    std::string part;
    size_t count = 0;
    bool keep = false;
    std::vector<Line> lines;
  };

  Watch& Find(const std::string& part, bool keep);
  // Counts (and keeps) the line at `offset` for the watches first..end-1.
  void Match(const char* line, size_t length, uint64_t offset, size_t first, size_t end);
  // Reads the file from its start up to lines_end_ for the watch `index`
  // only.
  void Backfill(size_t index);
  void Reset();

  std::string path_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  bool known_ = false;      // device_/inode_ name the file followed
  uint64_t read_ = 0;       // bytes read from the file
  uint64_t lines_end_ = 0;  // end of the last whole line
  std::string unfinished_;  // start of the line after lines_end_ (bounded)
  std::vector<Watch> watches_;
  std::vector<char> buffer_;
};

// The end of a file for a failure message: its last `limit` bytes or less,
// starting at a line's start, after a first line that says how many bytes
// before were left out. Empty for a file that does not exist.
std::string FileTail(const std::string& path, size_t limit = 64 * 1024);

}  // namespace testsupport

#endif  // TESTS_SUPPORT_FILEFOLLOWER_H
