#include "tests/support/FileFollower.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "tests/support/TestSupport.h"

namespace {

using testsupport::FileFollower;

void Append(const std::string& path, const std::string& text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(static_cast<ssize_t>(text.size()), write(fd, text.data(), text.size()));
  close(fd);
}

// A report log of more than 1 GiB that costs no disk: a hole made by
// ftruncate, then real lines, as a server at its most detailed report level
// writes in a long run on a fast host.
class LargeLog : public ::testing::Test {
 protected:
  static constexpr uint64_t kHole = (uint64_t{1} << 30) + (1 << 20);
  const std::string kLines =
      "\n18-12-2026 04:00:00 I] vantord is started pid=41\n"
      "18-12-2026 04:00:01 I] Received SIGHUP\n"
      "18-12-2026 04:00:02 I] vantord is started pid=41\n";

  void SetUp() override {
    path_ = dir_.file("vantord.log");
    const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ftruncate(fd, static_cast<off_t>(kHole)));
    close(fd);
    Append(path_, kLines);
  }

  testsupport::TempDir dir_;
  std::string path_;
};

// A log too large to hold whole is refused by an error that names it, on
// every kind of host alike, never returned in part as if that were all (a
// 32-bit process's string stops growing at 1 GiB, and a read that let it
// stop returned the first 1,073,741,823 bytes without a word).
TEST_F(LargeLog, ReadFileRefusesItByName) {
  try {
    const std::string text = testsupport::ReadFile(path_);
    ADD_FAILURE() << "read " << text.size() << " bytes of " << kHole + kLines.size();
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string::npos, std::string(error.what()).find(path_)) << error.what();
  }
}

// Files of /proc say they are empty, and a sysctl file gives its value
// only to a read from its start: ReadFile gets the whole of each, as a
// single large read (here, through the stream library's) does.
TEST(ReadFile, GetsFilesOfProcWhole) {
  for (const char* path : {"/proc/sys/net/ipv4/ip_local_port_range", "/proc/sys/kernel/pid_max", "/proc/self/status"}) {
    SCOPED_TRACE(path);
    std::ifstream in(path);
    std::string expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string text = testsupport::ReadFile(path);
    if (std::string(path) == "/proc/self/status") {
      // Its values change from read to read; its first line does not.
      EXPECT_EQ(expected.substr(0, expected.find('\n')), text.substr(0, text.find('\n')));
      EXPECT_GT(text.size(), 200u);
    } else {
      EXPECT_EQ(expected, text);
      EXPECT_FALSE(text.empty());
    }
  }
}

// The follower reads the hole once, keeps none of it but the bounded head
// of its one long line, and finds the lines after it at their offsets past
// 1 GiB.
TEST_F(LargeLog, AFollowerCountsTheLinesAfterTheFirstGibibyte) {
  FileFollower log(path_);
  log.Update();
  EXPECT_EQ(2u, log.Count("vantord is started"));
  const std::vector<FileFollower::Line> lines = log.Lines("Received SIGHUP");
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ(kHole + kLines.find("18-12-2026 04:00:01"), lines[0].offset);
  EXPECT_EQ("18-12-2026 04:00:01 I] Received SIGHUP", lines[0].text);
  EXPECT_EQ(kHole + kLines.size(), log.size());
  Append(path_, "18-12-2026 04:00:03 I] vantord is started pid=41\n");
  log.Update();
  EXPECT_EQ(3u, log.Count("vantord is started"));
  EXPECT_EQ(0, testsupport::FileTail(path_, 200).find("[the first ")) << testsupport::FileTail(path_, 200);
}

// Lines come in pieces of every size, cut anywhere: at each split point of
// the text the counts, the lines kept and their offsets are those of the
// text's whole lines, and a line counts only once its newline came.
TEST(FileFollower, CountsLinesSplitAcrossReads) {
  const std::string text =
      "PROCESS pid = 7 New connection ip=127.0.0.1\n"
      "vantord is started pid=12\n"
      "\n"
      "abab abab\n"
      "PROCESS pid = 9 New connection ip=127.0.0.1\n"
      "vantord is started pid=12 (unfinished";
  struct Expected {
    const char* part;
    size_t count;
  };
  const Expected expected[] = {
      {"New connection", 2}, {"vantord is started", 1}, {"pid=12\n", 1}, {"aba", 2}, {"\n", 5}, {"unfinished", 0}};
  for (size_t split = 0; split <= text.size(); ++split) {
    SCOPED_TRACE("split at " + std::to_string(split));
    testsupport::TempDir dir;
    const std::string path = dir.file("log");
    FileFollower log(path);
    log.Update();  // not made yet: empty
    EXPECT_EQ(0u, log.Count("New connection"));
    Append(path, text.substr(0, split));
    log.Update();
    const size_t whole = text.rfind('\n', split == 0 ? 0 : split - 1);
    const std::string before = split == 0 || whole == std::string::npos ? "" : text.substr(0, whole + 1);
    EXPECT_EQ(before.size(), log.size());
    Append(path, text.substr(split));
    log.Update();
    for (const Expected& each : expected) EXPECT_EQ(each.count, log.Count(each.part)) << each.part;
    const std::vector<FileFollower::Line> lines = log.Lines("New connection");
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ(0u, lines[0].offset);
    EXPECT_EQ(text.find("PROCESS pid = 9"), lines[1].offset);
    EXPECT_EQ("PROCESS pid = 9 New connection ip=127.0.0.1", lines[1].text);
    Append(path, ")\n");
    log.Update();
    EXPECT_EQ(2u, log.Count("vantord is started"));
    EXPECT_EQ(1u, log.Count("unfinished"));
  }
}

// What the follower keeps stays bounded and right as the file changes: a
// text asked about late is found in the lines already read; a line longer
// than the limit is matched on its head; a file replaced or cut shorter is
// read again from its start.
TEST(FileFollower, FollowsLateQuestionsLongLinesAndReplacedFiles) {
  testsupport::TempDir dir;
  const std::string path = dir.file("log");
  FileFollower log(path);
  Append(path, "one start\ntwo start\n");
  log.Update();
  EXPECT_EQ(2u, log.Count("start"));
  Append(path, "three start\n");
  log.Update();
  EXPECT_EQ(3u, log.Count("start"));
  EXPECT_EQ(1u, log.Count("two"));  // asked only now

  const std::string tail(FileFollower::kLineLimit, 'x');
  Append(path, "head start" + tail + " tail start\n");
  log.Update();
  EXPECT_EQ(4u, log.Count("start"));
  EXPECT_EQ(0u, log.Count("tail"));
  Append(path, "after start\n");
  log.Update();
  EXPECT_EQ(5u, log.Count("start"));

  testsupport::WriteFile(dir.file("new"), "new start\n");
  ASSERT_EQ(0, rename(dir.file("new").c_str(), path.c_str()));
  log.Update();
  EXPECT_EQ(1u, log.Count("start"));
  testsupport::WriteFile(path, "");
  log.Update();
  EXPECT_EQ(0u, log.Count("start"));
  EXPECT_EQ(0u, log.size());

  EXPECT_THROW(log.Count("two\nlines"), std::invalid_argument);
  EXPECT_THROW(log.Count(""), std::invalid_argument);
}

// A failure message's share of a log: a short log whole, a long one from a
// line's start, saying how much was left out.
TEST(FileFollower, FileTailKeepsTheLastWholeLines) {
  testsupport::TempDir dir;
  const std::string path = dir.file("log");
  EXPECT_EQ("", testsupport::FileTail(path));
  std::string text;
  for (int i = 0; i < 1000; ++i) text += "line " + std::to_string(i) + "\n";
  testsupport::WriteFile(path, text);
  EXPECT_EQ(text, testsupport::FileTail(path, text.size()));
  const std::string tail = testsupport::FileTail(path, 100);
  const size_t first = tail.find('\n') + 1;
  EXPECT_EQ("[the first " + std::to_string(text.size() - (tail.size() - first)) + " bytes of " + path + " left out]\n",
            tail.substr(0, first));
  EXPECT_EQ(text.substr(text.size() - (tail.size() - first)), tail.substr(first));
  EXPECT_EQ(0, tail.compare(first, 5, "line "));
  EXPECT_LE(tail.size() - first, 100u);
}

}  // namespace
