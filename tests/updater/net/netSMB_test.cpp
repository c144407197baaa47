/*
 * Runs NetCore against a local folder given as the source URL and checks what lands in the
 * download folder. The fixture joins one core to two temporary folders, counting callbacks and a
 * recording log; Fetch then calls SetUrl, SetFileInfo and GetFile in that order and stops at the
 * first nonzero result. A test keeps its core between fetches, so later cases also show that an
 * earlier failure does not block the next fetch.
 */
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "tests/support/TestSupport.h"
#include "tests/updater/helper/RecordingLog.h"
#include "tests/updater/net/NetTestSupport.h"
#include "updater/net/NetCore.h"
#include "updater/net/NetError.h"

using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

class FolderSourceTest : public ::testing::Test {
 protected:
  FolderSourceTest() : core(&callbacks, nullptr, &log) {
    testsupport::RunCommand("mkdir -p '" + source.path() + "/bases'");
    core.SetDownloadFolder((target.path() + "/").c_str());
  }

  // The caller's sequence for one file of the source folder.
  int Fetch(const std::string& name, uint64_t size = 0) {
    int r = core.SetUrl((source.path() + "/").c_str(), false);
    if (r != 0) return r;
    r = core.SetFileInfo(NetFileSpec(name, size));
    if (r != 0) return r;
    return core.GetFile(NetFileSpec(name, size));
  }

  TempDir source;
  TempDir target;
  CountingCallbacks callbacks;
  RecordingLog log;
  // Declared last: it is handed pointers to callbacks and log, so it must be constructed after
  // them and destroyed before them.
  NetCore core;
};

// A target that is partly there is continued from its length: with 150000 bytes present, only
// 250000 - 150000 = 100000 are copied and reported. The part present is a prefix of the source
// data, so the joined file must equal the source.
TEST_F(FolderSourceTest, CopiesWholeAndContinuedFiles) {
  const std::string data = Pattern(250000);  // three blocks
  WriteFile(source.path() + "/bases/av.bin", data);
  struct Case {
    const char* name;
    size_t present;  // bytes of the target before the copy
    uint64_t size;   // requested size
    uint64_t copied;
  } cases[] = {
      {"whole", 0, 0, 250000},
      {"whole with size", 0, 250000, 250000},
      {"continued", 1000, 0, 249000},
      {"continued past a block", 150000, 250000, 100000},
      {"already complete", 250000, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(target.file("av.bin"), data.substr(0, c.present));
    // Writing zero bytes leaves an empty file behind; removing it makes the whole-file cases start
    // without a target.
    if (c.present == 0) unlink(target.file("av.bin").c_str());
    callbacks.progressBytes = 0;
    EXPECT_EQ(0, Fetch("bases/av.bin", c.size)) << log.All();
    EXPECT_TRUE(ReadFile(target.file("av.bin")) == data);
    EXPECT_EQ(c.copied, callbacks.progressBytes);
    EXPECT_EQ(nullptr, core.m_file.output);
  }
}

// A target of 16 bytes against a source of 10 leaves nothing to continue; the fetch succeeds and
// neither shortens nor rewrites it.
TEST_F(FolderSourceTest, LongerTargetIsLeftAsItIs) {
  WriteFile(source.path() + "/bases/av.bin", "0123456789");
  WriteFile(target.file("av.bin"), "0123456789-extra");
  EXPECT_EQ(0, Fetch("bases/av.bin"));
  EXPECT_EQ("0123456789-extra", ReadFile(target.file("av.bin")));
}

// The codes separate two kinds of refusal: 13 for a source that does not exist (error 2 is
// ENOENT), 12 for one that exists but has the wrong size, is over the limit or is not a regular
// file.
TEST_F(FolderSourceTest, FailuresLeaveTheTargetAlone) {
  WriteFile(source.path() + "/bases/av.bin", std::string(120, 'a'));
  ASSERT_EQ(0, mkfifo((source.path() + "/bases/pipe.bin").c_str(), 0600));
  ASSERT_EQ(0, mkdir((source.path() + "/bases/dir.bin").c_str(), 0700));
  ASSERT_EQ(0, symlink("/dev/zero", (source.path() + "/bases/zero.bin").c_str()));
  // The link text is relative, so it resolves beside the link in bases; what counts is the file a
  // link leads to, not the link.
  ASSERT_EQ(0, symlink("pipe.bin", (source.path() + "/bases/to-pipe.bin").c_str()));
  struct Case {
    const char* name;
    uint64_t size;
    uint64_t limit;
    int result;
    const char* line;
  } cases[] = {
      {"bases/missing.bin", 0, kDefaultSizeLimit, 13, "Get file error: file not found, last error 2"},
      {"nofolder/x/y.bin", 0, kDefaultSizeLimit, 13, "Get file error: file not found, last error 2"},
      {"bases/av.bin", 100, kDefaultSizeLimit, 12,
       "Get file error: size from server (100) mismatch requested file's data (120)"},
      {"bases/av.bin", 0, 119, 12, "is larger than the limit of 119 bytes"},
      // Refused at once: an open for reading would wait for a writer.
      {"bases/pipe.bin", 0, kDefaultSizeLimit, 12, "is not a regular file"},
      {"bases/dir.bin", 0, kDefaultSizeLimit, 12, "is not a regular file"},
      {"bases/zero.bin", 0, kDefaultSizeLimit, 12, "is not a regular file"},
      {"bases/to-pipe.bin", 0, kDefaultSizeLimit, 12, "is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.lines.clear();
    core.SetSizeLimit(c.limit);
    EXPECT_EQ(c.result, Fetch(c.name, c.size));
    EXPECT_TRUE(log.Has(c.line)) << log.All();
    EXPECT_FALSE(FileExists(target.file("av.bin")));
  }
  // The limit is inclusive: 120 bytes pass at 120 and were refused at 119.
  core.SetSizeLimit(120);
  EXPECT_EQ(0, Fetch("bases/av.bin"));
  // A link to a regular file is followed.
  ASSERT_EQ(0, symlink("av.bin", (source.path() + "/bases/linked.bin").c_str()));
  EXPECT_EQ(0, Fetch("bases/linked.bin")) << log.All();
  EXPECT_EQ(std::string(120, 'a'), ReadFile(target.file("linked.bin")));
}

// The file that was looked at is opened through /proc; a file that can be
// looked at but not read is an open failure, and without /proc (an empty
// folder mounted on it) the source is still copied and what is not a regular
// file still refused.
TEST_F(FolderSourceTest, OnlyTheRegularFileLookedAtIsOpened) {
  WriteFile(source.path() + "/bases/av.bin", "abc");
  WriteFile(source.path() + "/bases/private.bin", "secret");
  chmod((source.path() + "/bases/private.bin").c_str(), 0600);
  ASSERT_EQ(0, mkfifo((source.path() + "/bases/pipe.bin").c_str(), 0600));
  ASSERT_EQ(0, symlink("/dev/zero", (source.path() + "/bases/zero.bin").c_str()));
  ASSERT_EQ(0, symlink("av.bin", (source.path() + "/bases/linked.bin").c_str()));
  // Root can read a file whatever its mode, so the open failure shows only under another account.
  // The folders are opened up so that this account can reach the source and write to the target,
  // while private.bin stays at 0600.
  if (geteuid() == 0) {
    chmod(source.path().c_str(), 0755);
    chmod((source.path() + "/bases").c_str(), 0755);
    chmod(target.path().c_str(), 0777);
    const std::string answer = testsupport::InChild([&]() -> std::string {
      // The group goes first, because after setuid the process may no longer change it.
      if (setgid(65534) != 0 || setuid(65534) != 0) return "setuid failed";
      const int r = Fetch("bases/private.bin");
      return std::to_string(r) + (log.Has("Get file error: failed to open source file '" + source.path() +
                                          "/bases/private.bin', last error 13")
                                      ? ""
                                      : " " + log.All());
    });
    EXPECT_EQ("11", answer) << "a file this account cannot read";
  }

  const std::string answer = testsupport::InChild([&]() -> std::string {
    if (unshare(CLONE_NEWNS) != 0) return std::string("SKIP: unshare: ") + std::strerror(errno);
    // Making the mounts private first keeps the new /proc from spreading to other mount
    // namespaces; the empty tmpfs then hides the real one.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("none", "/proc", "tmpfs", 0, nullptr) != 0)
      return std::string("SKIP: mount: ") + std::strerror(errno);
    std::string failures;
    const struct {
      const char* name;
      int result;
      const char* line;
    } cases[] = {
        {"bases/av.bin", 0, ""},
        {"bases/linked.bin", 0, ""},
        {"bases/pipe.bin", 12, "is not a regular file"},
        {"bases/zero.bin", 12, "is not a regular file"},
    };
    for (const auto& c : cases) {
      log.lines.clear();
      const int r = Fetch(c.name);
      // An empty expected line means that the log is not checked.
      if (r != c.result || (*c.line && !log.Has(c.line)))
        failures += std::string(c.name) + ": " + std::to_string(r) + " " + log.All();
    }
    if (ReadFile(target.file("av.bin")) != "abc" || ReadFile(target.file("linked.bin")) != "abc")
      failures += "copies differ";
    return failures;
  });
  // A system that does not permit the namespace or the mounts skips the test here, after the
  // unreadable-file part has already run.
  if (answer.compare(0, 6, "SKIP: ") == 0) GTEST_SKIP() << answer.substr(6);
  EXPECT_EQ("", answer);
}

TEST_F(FolderSourceTest, CancelStopsTheCopy) {
  WriteFile(source.path() + "/bases/av.bin", Pattern(250000));
  callbacks.cancelAfter = 0;
  EXPECT_EQ(14, Fetch("bases/av.bin"));
  EXPECT_TRUE(log.Has("Get file error: can not start, because error current state = 14"));

  // Cancelled after the first block's progress report.
  log.lines.clear();
  callbacks.asked = 0;
  callbacks.cancelAfter = 2;
  EXPECT_EQ(14, Fetch("bases/av.bin"));
  EXPECT_TRUE(log.Has("Get file error: cancel request 14"));
  // One block of 102400 bytes out of 250000 has been written, and it stays in the target rather
  // than being removed.
  EXPECT_EQ(102400u, ReadFile(target.file("av.bin")).size());
  EXPECT_EQ(nullptr, core.m_file.output);
}

TEST_F(FolderSourceTest, RootSourceFolderCountsAsEmpty) {
  // "/" as the source folder leaves the path relative to the current folder.
  WriteFile(source.path() + "/bases/av.bin", "abc");
  char* here = getcwd(nullptr, 0);
  ASSERT_EQ(0, chdir(source.path().c_str()));
  // These calls use EXPECT, so a failure still reaches the chdir that brings the process back for
  // the other tests.
  EXPECT_EQ(0, core.SetUrl("/", false));
  EXPECT_EQ(0, core.SetFileInfo(NetFileSpec("bases/av.bin")));
  EXPECT_EQ(0, core.GetFile(NetFileSpec("bases/av.bin")));
  EXPECT_EQ(0, chdir(here));
  free(here);
  EXPECT_EQ("abc", ReadFile(target.file("av.bin")));
}

}  // namespace
