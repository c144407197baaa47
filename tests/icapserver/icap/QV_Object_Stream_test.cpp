/*
 * Checks the temporary file behind a QV_Object_Stream: where it is created, how it is read,
 * written and measured, and when it is removed. The fixture points TMP at a private folder and
 * clears TEMP, so the tests can predict file names and plant files or links under them. Reads go
 * through a cached window or straight to the file, and the trace log is parsed to tell which way
 * was taken. Several tests change the file by its path behind the object's back, because close and
 * a new status are the points where the object must look at it afresh.
 */
#include "icapserver/icap/QV_Object_Stream.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "tests/icapserver/icap/IcapTestLog.h"

using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace ICAP_Parser {
namespace {

// Sets or clears an environment variable for one scope.
class EnvGuard {
 public:
  // A null value clears the variable for the scope. The old value is copied before the change,
  // since the pointer from getenv need not survive setenv.
  EnvGuard(const char* name, const char* value) : name_(name) {
    const char* old = getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvGuard() {
    if (had_) {
      setenv(name_.c_str(), old_.c_str(), 1);
    } else {
      // Keeps apart "was not set" and "was set to an empty text", which had_ records.
      unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  bool had_;
  std::string old_;
};

// Makes text in which a shifted read shows up. Each run of 26 bytes holds every letter once,
// because 7 and 26 share no factor, and i / 26 moves the next run on by one letter: byte 0 is 'a',
// byte 26 is 'b'. The text repeats after 676 bytes.
std::string ObjectPattern(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return s;
}

class ObjectStreamTest : public ::testing::Test {
 protected:
  ObjectStreamTest() : tmp("TMP", dir.path().c_str()), temp("TEMP", nullptr) {}

  // Offsets and sizes of the file reads traced since the last call.
  std::vector<std::string> FileReads() {
    std::vector<std::string> reads;
    // The regex iterators point into this copy and into read_line, so both must outlive the loop.
    const std::string text = log.Text();
    const std::regex read_line("SID=SID readObjectFile\\.Data: read_offset=(\\d+), size=(\\d+) ");
    for (std::sregex_iterator it(text.begin() + seen_, text.end(), read_line), end; it != end; ++it) {
      // Written as offset+size, for example "0+10240". The size is the one asked for, which may be
      // more than the file can give.
      reads.push_back((*it)[1].str() + "+" + (*it)[2].str());
    }
    // The next call starts behind the text parsed here, so each call reports new reads alone.
    seen_ = text.size();
    return reads;
  }

  // Must be declared before the guards, as its path goes into TMP. On the way out the guards
  // restore the environment before the folder object is destroyed.
  TempDir dir;
  EnvGuard tmp;
  EnvGuard temp;
  icaptest::TestLog log{12};
  size_t seen_ = 0;
};

TEST_F(ObjectStreamTest, FileExistsFromConstructionToDestruction) {
  std::string path;
  {
    QV_Object_Stream object(log.log(), "sb", "X", "SID");
    path = object.getFileName();
    EXPECT_EQ(dir.file("Xsb"), path);
    struct stat st;
    // lstat looks at the name itself, so a link in place of the file would be noticed.
    ASSERT_EQ(0, lstat(path.c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // No rights for group or others may be set, because the file holds message content.
    EXPECT_EQ(0u, st.st_mode & 0077) << std::oct << st.st_mode;
    EXPECT_EQ(0, st.st_size);
    EXPECT_EQ(0, object.getLength());
    EXPECT_TRUE(object.isChangable());
    EXPECT_EQ(IcapServer::AV_STATUS_NONE, object.getAvStatus());
  }
  EXPECT_FALSE(FileExists(path));
  EXPECT_TRUE(log.Contains("QV_Object_Stream. Real delete tmp file '" + path + "'"));
}

// TMP is tried first, then TEMP, then /tmp. A variable that names a missing folder is passed over
// just like one that is not set.
TEST_F(ObjectStreamTest, FolderChoice) {
  TempDir other;
  struct Case {
    const char* name;
    const char* tmp;
    const char* temp;
    std::string expected_dir;
  } cases[] = {
      {"TMP", dir.path().c_str(), other.path().c_str(), dir.path()},
      {"TEMP when TMP unusable", "/nonexistent-vantor", other.path().c_str(), other.path()},
      {"TEMP when TMP unset", nullptr, other.path().c_str(), other.path()},
      {"/tmp when neither", nullptr, "/nonexistent-vantor", "/tmp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // These guards lie on top of the fixture's own and end with each pass, so the next case starts
    // from the fixture's settings again.
    EnvGuard t1("TMP", c.tmp);
    EnvGuard t2("TEMP", c.temp);
    // The last case writes to the shared /tmp, where the process id keeps the name apart from that
    // of another test run.
    const std::string id = "FolderChoice" + std::to_string(getpid());
    // Built with an empty log pointer, so creating the file must work without a log.
    QV_Object_Stream object(boost::shared_ptr<MoxLog>(), "sb", id, "SID");
    EXPECT_EQ(c.expected_dir + "/" + id + "sb", object.getFileName());
    EXPECT_TRUE(FileExists(object.getFileName()));
  }
}

TEST_F(ObjectStreamTest, PlantedLinkIsNeverFollowed) {
  const std::string target = dir.file("target");
  WriteFile(target, "precious");
  ASSERT_EQ(0, symlink(target.c_str(), dir.file("Lsb").c_str()));
  // The link has no target. Creating a file through it would bring "missing" into being, which the
  // check after the block would find.
  ASSERT_EQ(0, symlink(dir.file("missing").c_str(), dir.file("Dsb").c_str()));
  {
    QV_Object_Stream linked(log.log(), "sb", "L", "SID");
    QV_Object_Stream dangling(log.log(), "sb", "D", "SID");
    for (QV_Object_Stream* object : {&linked, &dangling}) {
      const std::string name = object->getFileName();
      EXPECT_NE(std::string::npos, name.find(dir.path() + "/"));
      // A fresh name of the unique-name shape, with the same suffix.
      EXPECT_TRUE(
          std::regex_match(name.substr(dir.path().size() + 1), std::regex("[0-9A-Za-x]{7}[0-9]{8,}sb")))
          << name;
      struct stat st;
      ASSERT_EQ(0, lstat(name.c_str(), &st));
      EXPECT_TRUE(S_ISREG(st.st_mode));
      // The bytes are written while the links are in place, so that a followed link would show in
      // the target.
      EXPECT_EQ(5, object->writeBlock(std::string("virus"), -1));
    }
    EXPECT_NE(linked.getFileName(), dangling.getFileName());
  }
  EXPECT_EQ("precious", ReadFile(target));
  EXPECT_FALSE(FileExists(dir.file("missing")));
  struct stat st;
  EXPECT_EQ(0, lstat(dir.file("Lsb").c_str(), &st));  // not removed: not ours
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(ObjectStreamTest, ClosedObjectIsMeasuredWithoutFollowingALink) {
  QV_Object_Stream object(log.log(), "sb", "L", "SID");
  ASSERT_EQ(5, object.writeBlock(std::string("12345"), -1));
  // While closed, the object has no descriptor to ask and must go by its path, which is what the
  // swap below exploits.
  object.CloseStream();
  EXPECT_EQ(5, object.getLength());
  // Someone swaps the closed file for a link to a large file.
  const std::string big = dir.file("big");
  WriteFile(big, std::string(4096, 'x'));
  ASSERT_EQ(0, unlink(object.getFileName().c_str()));
  ASSERT_EQ(0, symlink(big.c_str(), object.getFileName().c_str()));
  // Following the link would give 4096; a link where the file should be counts as a failure.
  EXPECT_EQ(-1, object.getLength());
}

TEST_F(ObjectStreamTest, ExistingFileIsNeitherOpenedNorRemoved) {
  WriteFile(dir.file("Esb"), "someone else's");
  {
    QV_Object_Stream object(log.log(), "sb", "E", "SID");
    EXPECT_NE(dir.file("Esb"), object.getFileName());
    // The planted file has 14 bytes, so a length of 0 proves that the object holds a file of its
    // own.
    EXPECT_EQ(0, object.getLength());
  }
  EXPECT_EQ("someone else's", ReadFile(dir.file("Esb")));
}

TEST_F(ObjectStreamTest, UnusableFolderFailsEveryOperation) {
  const std::string file = dir.file("plainfile");
  WriteFile(file, "x");
  EnvGuard t("TMP", file.c_str());  // readable and writable, but no folder
  QV_Object_Stream object(log.log(), "sb", "U", "SID");
  // Opening a path below a plain file fails with ENOTDIR, which is 20. The constructor logs this
  // and still returns an object, whose reads, writes and length then give -1, while closing has
  // nothing to do and gives 0.
  EXPECT_TRUE(log.Contains("SID=SID Can't open tmp file, file name: '" + file + "/Usb' error: '20'"))
      << log.Text();
  std::string out;
  EXPECT_EQ(-1, object.getLength());
  EXPECT_EQ(-1, object.readBlock(out, 10, 0));
  EXPECT_EQ(-1, object.writeBlock(std::string("abc"), -1));
  EXPECT_EQ(-1, object.readLine(out, 0));
  EXPECT_EQ(0, object.CloseStream());
}

TEST_F(ObjectStreamTest, SequentialReadsAndAppends) {
  QV_Object_Stream object(log.log(), "sb", "S", "SID");
  std::string out = "junk";
  // An empty file is at its end, not in error: the result is 0 and the old text in out is cleared.
  EXPECT_EQ(0, object.readBlock(out, 10, -1));
  EXPECT_EQ("", out);
  const std::string data = ObjectPattern(40);
  EXPECT_EQ(20, object.writeBlock(data.substr(0, 20), -1));
  EXPECT_EQ(20, object.writeBlock(data.substr(20), -1));
  EXPECT_EQ(40, object.getLength());
  EXPECT_EQ(10, object.readBlock(out, 10, 0));
  EXPECT_EQ(data.substr(0, 10), out);
  // Offset -1 goes on from where the last read stopped, here byte 10; the next such read starts at
  // 20 and gets the 20 bytes left of the 100 asked for.
  EXPECT_EQ(10, object.readBlock(out, 10, -1));
  EXPECT_EQ(data.substr(10, 10), out);
  EXPECT_EQ(20, object.readBlock(out, 100, -1));
  EXPECT_EQ(data.substr(20), out);
  EXPECT_EQ(0, object.readBlock(out, 10, -1));
  EXPECT_EQ(0, object.readBlock(out, 10, 40));
  EXPECT_EQ(0, object.readBlock(out, 0, 5));
  // Only -1 stands for the read position; no other negative offset is a byte.
  const int64_t position = object.getReadPosition();
  EXPECT_EQ(-1, object.readBlock(out, 10, -2));
  EXPECT_EQ(position, object.getReadPosition());

  char buffer[8] = {};
  EXPECT_EQ(-1, object.readBlock(static_cast<char*>(nullptr), 4, 0));
  EXPECT_EQ(4, object.readBlock(buffer, 4, 2));
  EXPECT_EQ(data.substr(2, 4), std::string(buffer, 4));

  // Closing keeps the file; the next write opens it again and appends.
  EXPECT_EQ(0, object.CloseStream());
  EXPECT_FALSE(object.isOpen());
  EXPECT_EQ(40, object.getLength());
  EXPECT_EQ(3, object.writeBlock("xyz", 3, -1));
  EXPECT_TRUE(object.isOpen());
  EXPECT_EQ(data + "xyz", ReadFile(object.getFileName()));
  // A write at a given offset replaces bytes in place and does not cut the file: the 43 bytes stay
  // 43.
  EXPECT_EQ(2, object.writeBlock("AB", 2, 0));
  EXPECT_EQ("AB" + data.substr(2) + "xyz", ReadFile(object.getFileName()));
}

// A read of up to 5120 bytes loads a window of 10240, if the file holds that many from the offset
// on; larger reads go straight to the file. A later read is served from the window when it starts
// after the window's first byte and ends before its last boundary. The step from 5120 to 10240
// therefore loads a new window although the old one holds those bytes.
TEST_F(ObjectStreamTest, ReadCacheWindows) {
  QV_Object_Stream object(log.log(), "sb", "C", "SID");
  const std::string data = ObjectPattern(30000);
  ASSERT_EQ(30000, object.writeBlock(data, -1));
  EXPECT_TRUE(log.Contains("SID=SID writeObjectFile.Data: write_offset=0, size=30000 \n")) << log.Text();
  // Throws away reads traced so far, so that the first step sees its own alone.
  FileReads();
  struct Step {
    const char* name;
    long n;
    int64_t offset;
    std::vector<std::string> file_reads;  // what reached the file
  } steps[] = {
      {"first small read fills", 4096, 0, {"0+10240"}},
      {"inside the window", 4096, -1, {}},
      {"ends past the window", 4096, -1, {"8192+10240"}},
      {"window start is no hit", 100, 8192, {"8192+10240"}},
      {"5120 from 0 fills", 5120, 0, {"0+10240"}},
      {"ends exactly at window end", 5120, -1, {"5120+10240"}},
      {"5121 reads directly", 5121, 0, {"0+5121"}},
      {"near the end reads directly", 100, 25000, {"25000+100"}},
      {"direct read at the very end", 5000, 29000, {"29000+5000"}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    // Worked out before the read, because the read moves the position.
    const int64_t from = s.offset == -1 ? object.getReadPosition() : s.offset;
    std::string out;
    // Cut at the end of the file: 5000 bytes from 29000 yield 1000.
    const long expect = std::min<long>(s.n, 30000 - from);
    EXPECT_EQ(expect, object.readBlock(out, s.n, s.offset));
    EXPECT_EQ(data.substr(from, expect), out);
    EXPECT_EQ(from + expect, object.getReadPosition());
    EXPECT_EQ(s.file_reads, FileReads());
  }
  // A request of absurd size next to a filled window: no arithmetic
  // overflow, only a buffer that cannot be had.
  std::string out;
  ASSERT_EQ(100, object.readBlock(out, 100, 0));
  EXPECT_EQ(-1, object.readBlock(out, LONG_MAX, 100));
}

TEST_F(ObjectStreamTest, WritesAndCloseDropTheCache) {
  QV_Object_Stream object(log.log(), "sb", "W", "SID");
  ASSERT_EQ(20000, object.writeBlock(std::string(20000, 'a'), -1));
  std::string out;
  ASSERT_EQ(100, object.readBlock(out, 100, 0));
  // Offset 200 lies in the window loaded by the read before, so a kept window would answer "aaaa".
  ASSERT_EQ(4, object.writeBlock(std::string("BBBB"), 200));
  ASSERT_EQ(4, object.readBlock(out, 4, 200));
  EXPECT_EQ("BBBB", out);
  ASSERT_EQ(100, object.readBlock(out, 100, 1000));
  object.CloseStream();
  // Another process (the engine) rewrites the closed file in place.
  WriteFile(object.getFileName(), std::string(20000, 'c'));
  // Offset 1200 was in the window before the close. The rewritten file has the same size, so the
  // length could not give the change away.
  ASSERT_EQ(4, object.readBlock(out, 4, 1200));
  EXPECT_EQ("cccc", out);
}

// The length is asked of the kernel once per open and then followed
// through the object's own writes, wherever they land; a close and a
// verdict make it ask again, since the engine may have rewritten the file
// by its path meanwhile.
TEST_F(ObjectStreamTest, TheLengthFollowsOwnWritesAndIsAskedAgainWhereTheEngineMayHaveWritten) {
  QV_Object_Stream object(log.log(), "sb", "L", "SID");
  // The sizes run 10, 10, 13, 22 and 23. "XYZ" stays inside, "12345" at 8 ends at 13, "hh" at 20
  // leaves a hole from 13 to 19, and the last append lands at 22.
  const struct {
    const char* name;
    int64_t offset;
    std::string data;
  } writes[] = {
      {"append to the empty file", -1, ObjectPattern(10)},
      {"overwrite inside", 2, "XYZ"},
      {"overwrite past the end", 8, "12345"},
      {"write past a hole", 20, "hh"},
      {"append after the hole", -1, "z"},
  };
  for (const auto& w : writes) {
    SCOPED_TRACE(w.name);
    ASSERT_EQ(static_cast<long>(w.data.size()), object.writeBlock(w.data, w.offset));
    struct stat info;
    // The kernel's own size is the reference after every write, so a wrong sum shows at the write
    // that caused it.
    ASSERT_EQ(0, stat(object.getFileName().c_str(), &info));
    EXPECT_EQ(static_cast<int64_t>(info.st_size), object.getLength());
  }
  EXPECT_EQ(23, object.getLength());

  // Closed, the engine rewrites it shorter: the next look and the next
  // read see that.
  object.CloseStream();
  WriteFile(object.getFileName(), "cleaned");
  EXPECT_EQ(7, object.getLength());
  std::string out;
  EXPECT_EQ(7, object.readBlock(out, 100, 0));
  EXPECT_EQ("cleaned", out);
  ASSERT_TRUE(object.isOpen());
  EXPECT_EQ(7, object.getLength());

  // Open again, rewritten by its path before the verdict came: the
  // verdict makes the length be asked again.
  WriteFile(object.getFileName(), ObjectPattern(30));
  object.setAvStatus(IcapServer::AV_STATUS_CHANGED, nullptr);
  // A length kept from the open would still be 7 here.
  EXPECT_EQ(30, object.getLength());
  EXPECT_EQ(30, object.readBlock(out, 100, 0));
  EXPECT_EQ(ObjectPattern(30), out);
}

TEST_F(ObjectStreamTest, BodiesPastFourGigabytes) {
  QV_Object_Stream object(log.log(), "sb", "Big", "SID");
  // More than 32 bits can hold, so a length or offset cut short on the way would show.
  const int64_t big = 5LL * 1024 * 1024 * 1024 + 10;
  // A sparse file: the length is real, the disk holds almost nothing.
  ASSERT_EQ(0, truncate(object.getFileName().c_str(), static_cast<off_t>(big)));
  EXPECT_EQ(big, object.getLength());
  EXPECT_EQ(4, object.writeBlock(std::string("tail"), -1));
  EXPECT_EQ(big + 4, object.getLength());
  std::string out;
  EXPECT_EQ(4, object.readBlock(out, 4, big));
  EXPECT_EQ("tail", out);
  EXPECT_EQ(big + 4, object.getReadPosition());
  EXPECT_EQ(0, object.readBlock(out, 4, -1));
  // Cut to 32 bits this offset becomes 0, where the file reads as zeros too. The bytes alone could
  // not tell the two apart; the position checked below, 4 GiB + 200, can.
  const int64_t four_gib = 4LL * 1024 * 1024 * 1024;
  EXPECT_EQ(100, object.readBlock(out, 100, four_gib));  // through the cache
  EXPECT_EQ(std::string(100, '\0'), out);
  EXPECT_EQ(100, object.readBlock(out, 100, -1));
  EXPECT_EQ(four_gib + 200, object.getReadPosition());
  // Starts in the hole and runs into the appended text: two zero bytes, then "tail".
  EXPECT_EQ(6, object.readBlock(out, 6, big - 2));
  EXPECT_EQ(std::string(2, '\0') + "tail", out);
}

// The result is the line's length without its end, -1 when no line end is found and -2 when the
// line is too long. A CR as the file's last byte counts as no line end, since a LF may still
// follow and the end would then be two bytes long. A LF in the same place is complete.
TEST_F(ObjectStreamTest, ReadLineCases) {
  struct Case {
    const char* name;
    std::string content;
    long result;
    std::string line;
    int32_t eol;
  } cases[] = {
      {"crlf", "ab\r\nmore text", 2, "ab", 2},
      {"lf", "ab\nmore text", 2, "ab", 1},
      {"cr then text", "ab\rmore", 2, "ab", 1},
      {"lf as last byte", "ab\n", 2, "ab", 1},
      {"cr as last byte of file", "ab\r", -1, "", 0},
      {"no line end", "ab", -1, "", 0},
      {"too long", std::string(10240, 'z') + "\r\n", -2, "", 0},
      {"long line ends inside", std::string(5000, 'z') + "\r\nx", 5000, std::string(5000, 'z'), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Contents of equal size share an id, which works because each object removes its file before
    // the next pass creates one.
    QV_Object_Stream object(log.log(), "sb", std::string("L") + std::to_string(c.content.size()), "SID");
    object.writeBlock(c.content, -1);
    std::string out = "junk";
    EXPECT_EQ(c.result, object.readLine(out, 0));
    EXPECT_EQ(c.line, out);
    // The length of the line end is checked just where a line was found.
    if (c.eol != 0) {
      EXPECT_EQ(c.eol, object.getEolLength());
    }
    // Reading a line does not move the read position, even on success. To get to the next line a
    // caller adds the result and getEolLength, 2 + 2 = 4 in the first case.
    EXPECT_EQ(0, object.getReadPosition());
  }
}

TEST_F(ObjectStreamTest, StatusAndReplyText) {
  QV_Object_Stream object(log.log(), "sb", "A", "SID");
  object.setAvStatus(IcapServer::AV_STATUS_DELETED, "blocked page");
  EXPECT_EQ(IcapServer::AV_STATUS_DELETED, object.getAvStatus());
  EXPECT_EQ("blocked page", object.getAvMessage());
  // A null reply clears the text of the earlier call even though the status stays the same.
  object.setAvStatus(IcapServer::AV_STATUS_DELETED, nullptr);
  EXPECT_EQ("", object.getAvMessage());
  object.setChangable(false);
  EXPECT_FALSE(object.isChangable());
}

}  // namespace
}  // namespace ICAP_Parser
