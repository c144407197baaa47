#include "updater/helper/FolderHandle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"

namespace {

using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// A configured folder `top/` (reached through the operator's link `entry`)
// with a folder `sub/` holding `file`, and a folder `outside/` with a file
// that nothing may reach through `top`.
class Layout {
 public:
  Layout() {
    top = dir.path() + "/top/";
    outside = dir.path() + "/outside/";
    mkdir(top.c_str(), 0700);
    mkdir((top + "sub").c_str(), 0700);
    mkdir(outside.c_str(), 0700);
    WriteFile(top + "sub/file", "ours");
    WriteFile(outside + "file", "not ours");
    entry = dir.path() + "/entry/";
    symlink(top.c_str(), (dir.path() + "/entry").c_str());
  }
  TempDir dir;
  std::string top, outside, entry;
};

// What may stand in the place of `top/sub` or `top/sub/file`: each is
// refused with its errno, and the piece it stands at is named.
TEST(FolderHandleTest, WhatIsInThePlaceOfAFolderOrAFileIsNeverFollowedNorOpened) {
  const struct {
    const char* name;
    bool folder;  // in the place of top/sub, else of top/sub/file
    std::function<bool(const std::string& path, const std::string& outside)> plant;
    int error;
  } cases[] = {
      {"link to a folder", true,
       [](const std::string& path, const std::string& outside) {
         return rename(path.c_str(), (path + ".old").c_str()) == 0 && symlink(outside.c_str(), path.c_str()) == 0;
       },
       ELOOP},
      {"FIFO for a folder", true,
       [](const std::string& path, const std::string&) {
         return rename(path.c_str(), (path + ".old").c_str()) == 0 && mkfifo(path.c_str(), 0600) == 0;
       },
       ENOTDIR},
      {"link to a file", false,
       [](const std::string& path, const std::string& outside) {
         return unlink(path.c_str()) == 0 && symlink((outside + "file").c_str(), path.c_str()) == 0;
       },
       ELOOP},
      {"FIFO for a file", false,
       [](const std::string& path, const std::string&) {
         return unlink(path.c_str()) == 0 && mkfifo(path.c_str(), 0600) == 0;
       },
       ENXIO},
      {"socket for a file", false,
       [](const std::string& path, const std::string&) {
         return unlink(path.c_str()) == 0 && testsupport::MakeSocketFile(path);
       },
       ENXIO},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Layout layout;
    const std::string planted = layout.top + (c.folder ? "sub" : "sub/file");
    ASSERT_TRUE(c.plant(planted, layout.outside));
    // Through the operator's link to the configured folder.
    FolderHandle folder;
    const bool opened = folder.Open(layout.entry, layout.entry + "sub/");
    if (c.folder) {
      EXPECT_FALSE(opened);
      EXPECT_EQ(c.error, errno);
      EXPECT_EQ(layout.entry + "sub", folder.failed());
      FolderHandle top;
      ASSERT_TRUE(top.Open(layout.entry, layout.entry));
      FolderHandle child;
      EXPECT_FALSE(child.OpenChild(top, "sub"));
      EXPECT_EQ(c.error, errno);
      EXPECT_FALSE(folder.Open(layout.entry, layout.entry + "sub/new/", true));
      EXPECT_FALSE(FileExists(layout.outside + "new"));
    } else {
      ASSERT_TRUE(opened);
      // Read and written alike; opening never waits on the FIFO.
      for (int flags : {O_RDONLY, O_WRONLY | O_APPEND, O_WRONLY | O_TRUNC}) {
        EXPECT_EQ(-1, folder.OpenFile("file", flags));
        EXPECT_EQ(c.error, errno);
        EXPECT_EQ(layout.entry + "sub/file", folder.failed());
      }
      // A configured path follows a link, but never opens a FIFO or socket.
      const int fd = OpenRegularFile(planted, O_RDONLY);
      if (c.error == ENXIO) {
        EXPECT_EQ(-1, fd);
        EXPECT_EQ(ENXIO, errno);
      } else {
        EXPECT_GE(fd, 0);
        if (fd >= 0) close(fd);
      }
    }
    EXPECT_EQ("not ours", ReadFile(layout.outside + "file"));
    EXPECT_EQ(std::string::npos, FileErrorText(c.error).find("Unknown"));
  }
}

TEST(FolderHandleTest, OpenStaysInsideItsAnchorAndCreatesMissingFolders) {
  Layout layout;
  FolderHandle folder;
  EXPECT_FALSE(folder.Open(layout.top, layout.outside));
  EXPECT_EQ(EINVAL, errno);
  EXPECT_FALSE(folder.Open(layout.top, layout.top + "sub/../../outside/"));
  ASSERT_TRUE(folder.Open(layout.top, layout.top + "a/b/", true));
  EXPECT_EQ(layout.top + "a/b/", folder.path());
  const int fd = folder.OpenFile("new", O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_TRUE(FileExists(layout.top + "a/b/new"));
  FolderHandle sub;
  ASSERT_TRUE(sub.Open(layout.top, layout.top + "sub"));
  EXPECT_TRUE(folder.Rename("new", sub, "moved"));
  EXPECT_TRUE(FileExists(layout.top + "sub/moved"));
  EXPECT_FALSE(folder.Unlink("missing"));
  EXPECT_EQ(ENOENT, errno);
  FolderHandle top;
  ASSERT_TRUE(top.Open(layout.top, layout.top));
  EXPECT_FALSE(top.Unlink("sub"));
  EXPECT_EQ(EISDIR, errno);
}

// A tree removed by descriptor: links inside are removed themselves, and a
// folder swapped for a link while the removal runs leads it nowhere.
TEST(FolderHandleTest, RemovalNeverLeavesTheTree) {
  Layout layout;
  mkdir((layout.top + "sub/deeper").c_str(), 0700);
  WriteFile(layout.top + "sub/deeper/file", "x");
  symlink(layout.outside.c_str(), (layout.top + "sub/link").c_str());
  symlink((layout.outside + "file").c_str(), (layout.top + "sub/deeper/file-link").c_str());
  FolderHandle top;
  ASSERT_TRUE(top.Open(layout.entry, layout.entry));
  FolderHandle sub;
  ASSERT_TRUE(sub.OpenChild(top, "sub"));
  // The folder is swapped for a link to the outside after it was opened:
  // the removal goes on in the folder it opened.
  ASSERT_EQ(0, rename((layout.top + "sub").c_str(), (layout.dir.path() + "/moved").c_str()));
  ASSERT_EQ(0, symlink(layout.outside.c_str(), (layout.top + "sub").c_str()));
  EXPECT_TRUE(sub.RemoveContents());
  EXPECT_FALSE(FileExists(layout.dir.path() + "/moved/deeper"));
  EXPECT_FALSE(top.RemoveEmptyFolder("sub"));
  EXPECT_EQ(ENOTDIR, errno);
  EXPECT_TRUE(top.RemoveTree("sub"));
  EXPECT_TRUE(top.RemoveTree("missing"));
  EXPECT_EQ("not ours", ReadFile(layout.outside + "file"));
  EXPECT_TRUE(FileExists(layout.outside));
}

}  // namespace
