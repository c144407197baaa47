#include "updater/helper/FolderHandle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"
#include "updater/helper/LocalFile.h"
#include "updater/helper/XmlDataFile.h"
#include "updater/helper/local_file_common.h"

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

std::string WithoutSlash(std::string text) {
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// The resolved text of `path` with a closing "/".
std::string Resolved(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) ? std::string(resolved) + "/" : std::string();
}

// The number of descriptors this process has open.
size_t OpenDescriptors() {
  size_t count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir)) ++count;
    closedir(dir);
  }
  return count;
}

// A configured folder is opened once: a link on the way or at its name is
// followed when root or this user owns it (the operator's own), or when no
// other account can change the folder that holds it (a link of another
// account that only root can replace, as a restore leaves it). A link of
// another account in a folder that it or another account can change is
// refused, naming it and its owner: in the account's folder, in a folder
// others may write, and in a sticky one (the sticky bit keeps no link's
// owner out).
TEST(HeldFolderTest, OnlyLinksThatNoOtherAccountCanChangeAreFollowedToAConfiguredFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "links of another account are made as root";
  Layout layout;
  const std::string base = layout.dir.path() + "/";
  chmod(layout.dir.path().c_str(), 0755);
  // The account's links: in root's own folder, one at a configured
  // folder's name, one on the way; and the same in folders it can change.
  struct Holder {
    const char* name;
    mode_t mode;
    uid_t owner;
  };
  for (const Holder& holder :
       {Holder{"accounts", 0755, 65534}, Holder{"open", 0777, 0}, Holder{"sticky", 01777, 0}}) {
    const std::string folder = base + holder.name;
    ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
    ASSERT_EQ(0, chown(folder.c_str(), holder.owner, holder.owner));
    ASSERT_EQ(0, chmod(folder.c_str(), holder.mode));
  }
  for (const char* folder : {"", "accounts/", "open/", "sticky/"}) {
    const std::string foreign = base + folder + "foreign";
    const std::string way = base + folder + "foreign-way";
    ASSERT_EQ(0, symlink(layout.outside.c_str(), foreign.c_str()));
    ASSERT_EQ(0, symlink(layout.top.c_str(), way.c_str()));
    for (const std::string& link : {foreign, way}) ASSERT_EQ(0, lchown(link.c_str(), 65534, 65534));
  }
  const struct {
    const char* path;   // below the scratch folder
    const char* held;   // the text reached, below the scratch folder; "" when refused
    const char* failed; // the piece refused
  } cases[] = {
      {"top", "top/", ""},
      {"entry/", "top/", ""},
      {"entry/sub/../sub", "top/sub/", ""},
      {"foreign/", "outside/", ""},
      {"foreign-way/sub", "top/sub/", ""},
      {"accounts/foreign/", "", "accounts/foreign"},
      {"accounts/foreign-way/sub", "", "accounts/foreign-way"},
      {"open/foreign/", "", "open/foreign"},
      {"sticky/foreign-way/sub", "", "sticky/foreign-way"},
  };
  const size_t held = HeldFolderCount();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string resolved, failed, cause;
    const bool ok = HoldFolder(base + c.path, resolved, failed, cause);
    if (*c.held) {
      ASSERT_TRUE(ok) << failed << ": " << cause;
      EXPECT_EQ(Resolved(base + c.held), resolved);
      EXPECT_EQ(held + 1, HeldFolderCount());
      ReleaseHeldFolder(resolved);
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(EPERM, errno);
      EXPECT_EQ(Resolved(base) + c.failed, failed);
      EXPECT_NE(std::string::npos, cause.find("another account (uid 65534)")) << cause;
    }
    EXPECT_EQ(held, HeldFolderCount());
  }
}

// Once held, a folder is reached through its descriptor by every file
// operation below it: its name swapped for a link to another folder later
// changes nothing, and nothing is reached in that other folder. The run
// keeps one descriptor, not one per file.
TEST(HeldFolderTest, EveryOperationBelowAHeldFolderStaysInItAfterItsNameIsSwapped) {
  Layout layout;
  WriteFile(layout.outside + "list.xml", "not ours");
  WriteFile(layout.top + "list.xml", "<ours/>");
  mkdir((layout.outside + "sub").c_str(), 0700);
  WriteFile(layout.outside + "sub/file", "not ours either");
  std::string top, failed, cause;
  const size_t descriptors = OpenDescriptors();
  ASSERT_TRUE(HoldFolder(layout.top, top, failed, cause)) << cause;
  EXPECT_EQ(descriptors + 1, OpenDescriptors());
  // Swapped as another account would swap a folder it can rename.
  const std::string moved = layout.dir.path() + "/moved/";
  ASSERT_EQ(0, rename(layout.top.c_str(), moved.c_str()));
  ASSERT_EQ(0, symlink(layout.outside.c_str(), WithoutSlash(layout.top).c_str()));

  std::vector<unsigned char> content;
  ASSERT_TRUE(LocalFile(STRING(top + "sub/file"), nullptr).Read(content));
  EXPECT_EQ("ours", std::string(content.begin(), content.end()));
  EXPECT_TRUE(LocalFile(STRING(top + "sub/file"), nullptr).IsReadable());
  EXPECT_FALSE(LocalFile(STRING(top + "file"), nullptr).IsReadable());
  EXPECT_EQ(4, LocalFile(STRING(top + "sub/file"), nullptr).GetSize());
  ASSERT_TRUE(ReadXmlDataFile(STRING(top + "list.xml"), content, nullptr, "test"));
  EXPECT_EQ("<ours/>", std::string(content.begin(), content.end()));
  std::vector<STRING> entries;
  ASSERT_TRUE(EnumerateFolder(STRING(top), entries, nullptr, true));
  std::vector<std::string> names;
  for (const STRING& entry : entries) names.push_back(entry.GetString());
  std::sort(names.begin(), names.end());
  EXPECT_EQ((std::vector<std::string>{top + "list.xml", top + "sub", top + "sub/file"}), names);
  EXPECT_EQ(1, IsFolder((top + "sub").c_str()));
  EXPECT_TRUE(IsFolderPath(top + "sub"));
  ASSERT_TRUE(CreatePath(STRING(top + "new/deeper/"), nullptr));
  EXPECT_TRUE(FileExists(moved + "new/deeper"));
  ASSERT_TRUE(LocalFile(STRING(top + "sub/file"), nullptr).CopyTo(STRING(top + "new/")));
  EXPECT_EQ("ours", ReadFile(moved + "new/file"));
  ASSERT_TRUE(LocalFile(STRING(top + "new/file"), nullptr).Move(STRING(top + "new/deeper/file")));
  EXPECT_EQ("ours", ReadFile(moved + "new/deeper/file"));
  ASSERT_TRUE(CleanFolder(STRING(top + "new/"), nullptr));
  EXPECT_FALSE(FileExists(moved + "new"));
  ASSERT_TRUE(LocalFile(STRING(top + "list.xml"), nullptr).Unlink());
  EXPECT_FALSE(FileExists(moved + "list.xml"));
  FolderHandle sub;
  ASSERT_TRUE(sub.Open(top, top + "sub/"));
  struct stat opened, expected;
  ASSERT_EQ(0, fstat(sub.fd(), &opened));
  ASSERT_EQ(0, stat((moved + "sub").c_str(), &expected));
  EXPECT_EQ(expected.st_ino, opened.st_ino);
  sub = FolderHandle();

  // The other folder is as it was.
  EXPECT_EQ("not ours", ReadFile(layout.outside + "file"));
  EXPECT_EQ("not ours", ReadFile(layout.outside + "list.xml"));
  EXPECT_EQ("not ours either", ReadFile(layout.outside + "sub/file"));
  EXPECT_FALSE(FileExists(layout.outside + "new"));
  EXPECT_EQ(descriptors + 1, OpenDescriptors());
  ReleaseHeldFolder(top);
  EXPECT_EQ(descriptors, OpenDescriptors());
  // Released, the name leads where it leads now.
  EXPECT_EQ("not ours either", ReadFile(top + "sub/file"));
}

}  // namespace
