#include "updater/frontend/TextFileUtils.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "tests/support/TestSupport.h"

namespace {

struct FreeDeleter {
  void operator()(char* text) const { std::free(text); }
};
typedef std::unique_ptr<char, FreeDeleter> MallocText;

TEST(TextFileUtilsTest, ReadWholeFile) {
  testsupport::TempDir dir;
  std::string binary("a\0b\nc", 5);
  std::string big(300000, 'x');
  big[123456] = '\0';
  const struct {
    const char* name;
    std::string content;
  } cases[] = {{"empty", ""}, {"one", "1"}, {"binary", binary}, {"big", big}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.file(c.name);
    testsupport::WriteFile(path, c.content);
    char* raw = nullptr;
    int size = ReadWholeFile(path.c_str(), O_RDONLY, &raw);
    MallocText text(raw);
    ASSERT_EQ(static_cast<int>(c.content.size()), size);
    ASSERT_NE(nullptr, raw);
    EXPECT_EQ(c.content, std::string(raw, size));
    EXPECT_EQ('\0', raw[size]);
  }
}

TEST(TextFileUtilsTest, ReadWholeFileFailures) {
  testsupport::TempDir dir;
  char* sentinel = reinterpret_cast<char*>(&dir);
  const struct {
    const char* name;
    std::string path;
    int flags;
  } cases[] = {
      {"empty path", "", O_RDONLY},
      {"missing file", dir.file("missing"), O_RDONLY},
      {"folder", dir.path(), O_RDONLY},
      {"write-only", dir.file("wo"), O_WRONLY},
  };
  testsupport::WriteFile(dir.file("wo"), "data");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char* text = sentinel;
    EXPECT_EQ(-1, ReadWholeFile(c.path.c_str(), c.flags, &text));
    EXPECT_EQ(sentinel, text);
  }
  char* text = sentinel;
  EXPECT_EQ(-1, ReadWholeFile(nullptr, O_RDONLY, &text));
  EXPECT_EQ(sentinel, text);
}

// A named pipe with no writer: the non-blocking open must not hang, and a
// pipe has no size to read.
TEST(TextFileUtilsTest, ReadWholeFileOfAPipeDoesNotBlock) {
  testsupport::TempDir dir;
  std::string path = dir.file("fifo");
  ASSERT_EQ(0, mkfifo(path.c_str(), 0600));
  char* text = nullptr;
  EXPECT_EQ(-1, ReadWholeFile(path.c_str(), O_RDONLY, &text));
  EXPECT_EQ(nullptr, text);
}

TEST(TextFileUtilsTest, ReadWholeFileCreatesWithMode0644) {
  testsupport::TempDir dir;
  std::string path = dir.file("created");
  mode_t old_mask = umask(022);
  char* raw = nullptr;
  EXPECT_EQ(0, ReadWholeFile(path.c_str(), O_RDWR | O_CREAT, &raw));
  MallocText text(raw);
  umask(old_mask);
  struct stat info;
  ASSERT_EQ(0, stat(path.c_str(), &info));
  EXPECT_EQ(0644u, info.st_mode & 0777);
  ASSERT_NE(nullptr, raw);
  EXPECT_STREQ("", raw);
}

TEST(TextFileUtilsTest, WriteWholeFile) {
  testsupport::TempDir dir;
  std::string path = dir.file("out");
  testsupport::WriteFile(path, "old content that is long");
  EXPECT_EQ(0, WriteWholeFile(path.c_str(), O_WRONLY | O_TRUNC, "new"));
  EXPECT_EQ("new", testsupport::ReadFile(path));
  EXPECT_EQ(0, WriteWholeFile(path.c_str(), O_WRONLY | O_APPEND, "+more"));
  EXPECT_EQ("new+more", testsupport::ReadFile(path));
  EXPECT_EQ(0, WriteWholeFile(path.c_str(), O_WRONLY | O_TRUNC, ""));
  EXPECT_EQ("", testsupport::ReadFile(path));

  std::string missing = dir.file("missing");
  EXPECT_EQ(-2, WriteWholeFile(missing.c_str(), O_WRONLY | O_TRUNC, "x"));
  EXPECT_FALSE(testsupport::FileExists(missing));
  EXPECT_EQ(-2, WriteWholeFile(dir.file("no/such/dir").c_str(), O_WRONLY, "x"));
  EXPECT_EQ(-1, WriteWholeFile("", O_WRONLY, "x"));
  EXPECT_EQ(-1, WriteWholeFile(nullptr, O_WRONLY, "x"));
  EXPECT_EQ(-1, WriteWholeFile(dir.path().c_str(), O_WRONLY, "x"));  // a folder: EISDIR
  // Opened read-only: the write fails.
  EXPECT_EQ(-1, WriteWholeFile(path.c_str(), O_RDONLY, "x"));
}

TEST(TextFileUtilsTest, TrimmedCopy) {
  const struct {
    const char* in;
    const char* out;  // NULL: no copy
  } cases[] = {
      {" value\n", "value"}, {"\t\r\n a b \t c \r\n", "a b \t c"},
      {"plain", "plain"},    {" \t\r\n", nullptr},
      {"", nullptr},         {"x", "x"},
      {"  = \n", "="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    MallocText copy(TrimmedCopy(c.in));
    if (c.out) {
      ASSERT_NE(nullptr, copy.get());
      EXPECT_STREQ(c.out, copy.get());
    } else {
      EXPECT_EQ(nullptr, copy.get());
    }
  }
  EXPECT_EQ(nullptr, TrimmedCopy(nullptr));
}

TEST(TextFileUtilsTest, HasPrefixAndIsEmptyText) {
  const struct {
    const char* text;
    const char* prefix;
    int sign;  // of the result; -2 marks the exact value -1
  } cases[] = {
      {"abc", "ab", 0},   {"abc", "abc", 0},    {"abc", "abcd", -2}, {"abc", "", -2},  {"", "a", -2},
      {nullptr, "a", -2}, {"abc", nullptr, -2}, {"abc", "b", -1},    {"abc", "aa", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text ? c.text : "(null)") + "|" + (c.prefix ? c.prefix : "(null)"));
    int result = HasPrefix(c.text, c.prefix);
    if (c.sign == -2) {
      EXPECT_EQ(-1, result);
    } else if (c.sign == 0) {
      EXPECT_EQ(0, result);
    } else {
      EXPECT_EQ(c.sign, result > 0 ? 1 : -1);
    }
  }
  EXPECT_TRUE(IsEmptyText(nullptr));
  EXPECT_TRUE(IsEmptyText(""));
  EXPECT_FALSE(IsEmptyText(" "));
}

TEST(TextFileUtilsTest, GetPathKind) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir.file("file"), "x");
  ASSERT_EQ(0, mkdir(dir.file("sub").c_str(), 0700));
  ASSERT_EQ(0, symlink(dir.file("sub").c_str(), dir.file("link").c_str()));
  const struct {
    std::string path;
    int kind;
  } cases[] = {
      {dir.path(), 1},         {dir.file("sub/"), 1},    {dir.file("link"), 1},      {dir.file("file"), 0},
      {dir.file("file/x"), 0}, {dir.file("missing"), 2}, {dir.file("missing/x"), 2}, {"", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.kind, GetPathKind(c.path.c_str()));
  }
  EXPECT_EQ(2, GetPathKind(nullptr));
}

}  // namespace
