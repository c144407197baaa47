#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/TestSupport.h"
#include "tests/updater/helper/RecordingLog.h"
#include "updater/helper/LocalFile.h"
#include "updater/helper/local_file_common.h"

using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

std::string Expand(const std::string& path, const MapStringStringWrapper& variables) {
  STRING text(path);
  ExpandPath(text, variables);
  std::string via_text = path;
  ExpandPathText(via_text, variables);
  EXPECT_EQ(text.GetString(), via_text);
  return text.GetString();
}

TEST(ExpandPathTest, NormalisesSeparatorsParentsAndEnding) {
  MapStringStringWrapper none;
  struct Case {
    const char* path;
    const char* expanded;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"//", "/"},
      {"/var//opt/./x", "/var/opt/x/"},
      {"/var/opt/", "/var/opt/"},
      {"/a/b/../c", "/a/c/"},
      {"/a/b/..", "/a/"},
      {"/a/b/c/../../d", "/a/d/"},
      {"/../x", "/../x/"},
      {"/a/../../x", "/../x/"},
      {"/a/..name/b", "/a/..name/b/"},  // ".." only as a whole piece
      {"/a/b../c", "/a/b../c/"},
      {"/a/.../c", "/a/.../c/"},
      {"http://host/path", "http://host/path/"},
      {"ftp://host//a///b/", "ftp://host/a/b/"},
      {"\\\\server\\share", "\\\\server/share/"},
      {"c:\\dir\\sub", "c:/dir/sub/"},
      {"\\a\\\\b\\", "/a/b/"},
      {"rel/dir", "rel/dir/"},
      {"a/../b", "b/"},
      {"a/..", "./"},  // a relative path that cancels out is the current folder
      {"x:/..", "./"},
      {"../../x", "../../x/"},  // leading parents of a relative path stay
      {"../a/../b", "../b/"},
      {"a/../../b/..", "../"},
      {"%", "%/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.expanded, Expand(c.path, none));
  }
}

// A "." piece names no folder: it is dropped, and a ".." after it removes
// the named piece before it. Each spelling gives what its plain spelling
// gives.
TEST(ExpandPathTest, DotPiecesAreDroppedAndNeverCounted) {
  MapStringStringWrapper none;
  struct Case {
    const char* path;
    const char* expanded;
  } cases[] = {
      {".", "./"},
      {"./", "./"},
      {"./.", "./"},
      {"./x", "x/"},
      {"./../mirror", "../mirror/"},
      {"x/./../../mirror", "../mirror/"},
      {"./.././tmp/.", "../tmp/"},
      {".././../x", "../../x/"},
      {"a/./..", "./"},
      {"a/b/././../../c", "c/"},
      {"a/.//./b", "a/b/"},
      {"/r/run/./../mirror", "/r/mirror/"},
      {"/r/run//.././mirror/.", "/r/mirror/"},
      {"/r/run/x/./../../bases", "/r/bases/"},
      {"/a/./..", "/"},
      {"/./..", "/../"},
      {"/./../x/./y", "/../x/y/"},  // "." pieces go after a leading "/.." too
      {"/.a/./.b/..c", "/.a/.b/..c/"},  // names that begin with dots stay
      {"\\\\server\\.\\share\\.", "\\\\server/share/"},
      {"http://host/./a/../b", "http://host/b/"},
      {"http://host/..", "http://"},
      {"http://./../x", "http://../x/"},  // ".." never removes the scheme
      {"x://a/../../y", "x://../y/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.expanded, Expand(c.path, none));
  }
}

// Texts far longer than any real path come out right, in one pass each.
TEST(ExpandPathTest, LongTexts) {
  MapStringStringWrapper none;
  const std::string slashes(200000, '/');
  std::string parents;
  for (int i = 0; i < 50000; ++i) parents += "a/";
  for (int i = 0; i < 50000; ++i) parents += "../";
  struct Case {
    std::string path;
    std::string expanded;
  } cases[] = {
      {"/" + slashes + "a" + slashes, "/a/"},
      {"x:" + slashes + "y", "x://y/"},
      {"/top/" + parents + "end", "/top/end/"},
      {parents + "end", "end/"},
      {parents, "./"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expanded);
    EXPECT_EQ(c.expanded, Expand(c.path, none));
  }
}

TEST(ExpandPathTest, FolderVariables) {
  MapStringStringWrapper root;
  root.Add("%UpdateRoot%", "/opt/b");
  MapStringStringWrapper several;
  several.Add("%Bases%", "/var/bases/");
  several.Add("%Empty%", "");
  several.Add("%UpdateRoot%", "/root\\dir");
  several.Add("%Bases%", "/shadowed");
  MapStringStringWrapper empty_root;
  empty_root.Add("%UpdateRoot%", "");
  MapStringStringWrapper none;
  struct Case {
    const MapStringStringWrapper* variables;
    const char* path;
    const char* expanded;
  } cases[] = {
      {&root, "%UpdateRoot%/bases", "/opt/b/bases/"},
      {&root, "%Other%/a", "/opt/b/a/"},  // unknown variables fall back to the root
      {&none, "%Other%/a", "/a/"},
      {&none, "%UpdateRoot%", "/"},
      {&several, "%Bases%\\x", "/var/bases/x/"},  // the first of duplicate keys
      {&several, "%Empty%/x", "/root\\dir/x/"},   // values are not converted
      {&empty_root, "%Other%/x", "/x/"},
      {&root, "/pre/%UpdateRoot%/post", "/pre/opt/b/post/"},
      {&root, "%UpdateRoot%/../up", "/opt/up/"},
      {&root, "%UpdateRoot%/./../up", "/opt/up/"},
      {&root, "a%UpdateRoot%", "a%UpdateRoot%/"},  // only a whole piece is a variable
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.expanded, Expand(c.path, *c.variables));
  }
}

TEST(LocalFolderTest, IsFolderIsFolderPathAndBaseName) {
  TempDir dir;
  WriteFile(dir.file("file"), "x");
  EXPECT_EQ(1, IsFolder(dir.path().c_str()));
  EXPECT_EQ(0, IsFolder(dir.file("file").c_str()));
  EXPECT_EQ(2, IsFolder(dir.file("missing").c_str()));

  EXPECT_TRUE(IsFolderPath(""));
  EXPECT_TRUE(IsFolderPath("/no/such/"));
  EXPECT_TRUE(IsFolderPath("c:\\no\\"));
  EXPECT_TRUE(IsFolderPath(dir.path()));
  EXPECT_FALSE(IsFolderPath(dir.file("file")));
  EXPECT_FALSE(IsFolderPath(dir.file("missing")));

  struct Case {
    const char* path;
    const char* base;
  } cases[] = {{"/a/b", "b"}, {"/a/b/", "b"}, {"b", "b"}, {"/", "/"}, {"", "."}, {"/a//", "a"}};
  for (const Case& c : cases) EXPECT_EQ(c.base, GetBaseName(c.path)) << c.path;
}

TEST(LocalFileTest, ReadGetSizeAndFailures) {
  TempDir dir;
  RecordingLog log;
  std::string data(300000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  WriteFile(dir.file("data"), data);
  WriteFile(dir.file("empty"), "");

  std::vector<unsigned char> content(5, 1);
  ASSERT_TRUE(LocalFile(dir.file("data"), &log).Read(content));
  EXPECT_EQ(data, std::string(content.begin(), content.end()));
  EXPECT_EQ(300000, LocalFile(dir.file("data"), &log).GetSize());
  ASSERT_TRUE(LocalFile(dir.file("empty"), &log).Read(content));
  EXPECT_TRUE(content.empty());
  EXPECT_EQ(0, LocalFile(dir.file("empty"), nullptr).GetSize());
  EXPECT_TRUE(log.lines.empty()) << log.All();

  const std::string missing = dir.file("missing");
  EXPECT_FALSE(LocalFile(missing, &log).Read(content));
  EXPECT_EQ(0, LocalFile(missing, &log).GetSize());
  EXPECT_FALSE(LocalFile(missing, nullptr).Read(content));
  ASSERT_EQ(2u, log.lines.size());
  EXPECT_EQ("helper/local_file_common|9|Failed read file content '" + missing + "', last error 2",
            log.lines[0]);
  EXPECT_EQ("helper/local_file_common|9|Failed get file size '" + missing + "', last error 2", log.lines[1]);

  // A folder opens as a stream but is no file to read.
  EXPECT_FALSE(LocalFile(dir.path(), &log).Read(content));
  EXPECT_EQ(0, LocalFile(dir.path(), &log).GetSize());

  EXPECT_TRUE(LocalFile(dir.file("data"), nullptr).IsReadable());
  EXPECT_FALSE(LocalFile(missing, nullptr).IsReadable());
}

TEST(LocalFileTest, MoveAndUnlink) {
  TempDir dir;
  RecordingLog log;
  WriteFile(dir.file("a"), "A");
  ASSERT_TRUE(LocalFile(dir.file("a"), &log).Move(dir.file("b")));
  EXPECT_FALSE(FileExists(dir.file("a")));
  EXPECT_EQ("A", ReadFile(dir.file("b")));
  EXPECT_TRUE(log.Has("|Successfully moved file '" + dir.file("a") + "' to '" + dir.file("b") + "'"));
  EXPECT_FALSE(LocalFile(dir.file("a"), &log).Move(dir.file("c")));
  EXPECT_TRUE(
      log.Has("|Failed to move file: '" + dir.file("a") + "' to '" + dir.file("c") + "', last error 2"));

  // A link to a folder goes, the folder and its content stay.
  ASSERT_EQ(0, mkdir(dir.file("folder").c_str(), 0700));
  WriteFile(dir.file("folder/inside"), "i");
  ASSERT_EQ(0, symlink(dir.file("folder").c_str(), dir.file("link").c_str()));
  ASSERT_TRUE(LocalFile(dir.file("link"), &log).Unlink());
  EXPECT_TRUE(log.Has("|File unlinked successfully '" + dir.file("link") + "'"));
  EXPECT_EQ("i", ReadFile(dir.file("folder/inside")));

  // A folder is removed only when empty.
  EXPECT_FALSE(LocalFile(dir.file("folder"), &log).Unlink());
  EXPECT_TRUE(log.Has("|Failed to unlink '" + dir.file("folder") + "', last error 39"));
  ASSERT_TRUE(LocalFile(dir.file("folder/inside"), &log).Unlink());
  ASSERT_TRUE(LocalFile(dir.file("folder"), &log).Unlink());
  EXPECT_TRUE(log.Has("|Folder unlinked successfully '" + dir.file("folder") + "'"));
  EXPECT_FALSE(FileExists(dir.file("folder")));

  EXPECT_FALSE(LocalFile(dir.file("gone"), &log).Unlink());
  EXPECT_TRUE(log.Has("|Error: can not get stat for file '" + dir.file("gone") + "', last error 2"));
}

TEST(LocalFileTest, CopyToFilesAndFolders) {
  TempDir dir;
  RecordingLog log;
  const std::string source = dir.file("src.bin");
  WriteFile(source, std::string("a\0b", 3));
  ASSERT_EQ(0, mkdir(dir.file("out").c_str(), 0700));

  struct Case {
    std::string target;
    std::string written;
  } cases[] = {
      {dir.file("out"), dir.file("out/src.bin")},        // existing folder, no "/"
      {dir.file("out") + "/", dir.file("out/src.bin")},  // with "/"
      {dir.file("out") + "//", dir.file("out/src.bin")},
      {dir.file("copy"), dir.file("copy")},  // missing: the name itself
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    log.lines.clear();
    ASSERT_TRUE(LocalFile(source, &log).CopyTo(c.target)) << log.All();
    EXPECT_EQ(std::string("a\0b", 3), ReadFile(c.written));
    EXPECT_TRUE(log.Has("|File copied: '" + source + "' => '" + c.written + "'")) << log.All();
    ASSERT_EQ(0, unlink(c.written.c_str()));
  }

  WriteFile(dir.file("empty"), "");
  ASSERT_TRUE(LocalFile(dir.file("empty"), &log).CopyTo(dir.file("empty2")));
  EXPECT_EQ("", ReadFile(dir.file("empty2")));

  log.lines.clear();
  EXPECT_FALSE(LocalFile(dir.file("none"), &log).CopyTo(dir.file("x")));
  EXPECT_EQ("helper/local_file_common|9|Failed to copy file, because source file does not exist '" +
                dir.file("none") + "' (destination '" + dir.file("x") + "')",
            log.All().substr(0, log.All().size() - 1));
  EXPECT_FALSE(FileExists(dir.file("x")));

  log.lines.clear();
  const std::string unreachable = dir.file("no/such/dir/file");
  EXPECT_FALSE(LocalFile(source, &log).CopyTo(unreachable));
  EXPECT_TRUE(log.Has("|Failed to copy file, because can not open destination file '" + unreachable +
                      "', last error 2"));
  EXPECT_TRUE(log.Has("|Failed to copy file '" + source + "' to '" + unreachable + "', last error = 2"));
}

TEST(LocalFileTest, CopyOfAnUnreadableSourceWritesNothing) {
  TempDir dir;
  RecordingLog log;
  const std::string missing = dir.file("missing");
  EXPECT_FALSE(CopyFileContent(missing, dir.file("target"), &log));
  ASSERT_EQ(2u, log.lines.size()) << log.All();
  EXPECT_EQ("helper/local_file_common|9|Failed read file content '" + missing + "', last error 2",
            log.lines[0]);
  EXPECT_EQ("helper/local_file_common|9|Failed to copy file, because can not read source file '" + missing +
                "', last error 2",
            log.lines[1]);
  EXPECT_FALSE(FileExists(dir.file("target")));
}

TEST(LocalFileTest, CopyReportsAShortWrite) {
  if (!FileExists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  TempDir dir;
  RecordingLog log;
  WriteFile(dir.file("src"), std::string(100000, 'x'));
  EXPECT_FALSE(CopyFileContent(dir.file("src"), "/dev/full", &log));
  EXPECT_TRUE(log.Has("|Failed to copy file, because can not write destination file '/dev/full'"))
      << log.All();
}

TEST(FolderTest, CreatePathMakesEveryMissingParent) {
  TempDir dir;
  RecordingLog log;
  const std::string deep = dir.file("x/y/z/");
  ASSERT_TRUE(CreatePath(deep, &log)) << log.All();
  EXPECT_EQ(1, IsFolder(dir.file("x/y/z").c_str()));
  EXPECT_TRUE(CreatePath(deep, &log));
  EXPECT_TRUE(log.lines.empty()) << log.All();

  WriteFile(dir.file("file"), "f");
  EXPECT_FALSE(CreatePath(dir.file("file/sub"), &log));
  EXPECT_TRUE(log.Has("|Failed to create folder '" + dir.file("file/sub") + "', last error '20'"))
      << log.All();

  log.lines.clear();
  EXPECT_FALSE(CreatePath("", &log));
  EXPECT_TRUE(log.Has("|Failed to create path recursively '', last error '2'")) << log.All();
}

TEST(FolderTest, CreatePathOfLongPaths) {
  TempDir dir;
  RecordingLog log;
  // Just under the system's limit: every one of the many missing folders is
  // made.
  std::string deep = dir.path();
  while (deep.size() + 9 < PATH_MAX) deep += "/dddddddd";
  ASSERT_TRUE(CreatePath(deep, &log)) << log.All().substr(0, 2000);
  EXPECT_EQ(1, IsFolder(deep.c_str()));

  // Past it (30,000 pieces): refused at once with one line, nothing made.
  std::string too_long = dir.file("x");
  for (int i = 0; i < 30000; ++i) too_long += "/x";
  log.lines.clear();
  EXPECT_FALSE(CreatePath(too_long, &log));
  ASSERT_EQ(1u, log.lines.size());
  // (The recording log keeps the first 8 KiB of a line.)
  const std::string line =
      "helper/local_file_common|9|Failed to create folder '" + too_long + "', last error '36'";
  EXPECT_TRUE(log.lines[0] == line.substr(0, log.lines[0].size())) << log.lines[0].substr(0, 200);
  EXPECT_FALSE(FileExists(dir.file("x")));
}

std::vector<std::string> Listing(const std::string& folder, bool with_folders, RecordingLog* log, bool* ok) {
  std::vector<STRING> entries;
  *ok = EnumerateFolder(folder, entries, log, with_folders);
  std::vector<std::string> texts;
  for (const STRING& entry : entries) texts.push_back(entry.GetString());
  return texts;
}

TEST(FolderTest, EnumerateFolderListsPreOrderAndNeverFollowsLinks) {
  TempDir dir;
  RecordingLog log;
  const std::string top = dir.file("top/");
  ASSERT_TRUE(CreatePath(top + "sub/deeper/", &log));
  WriteFile(top + "a", "a");
  WriteFile(top + "sub/b", "b");
  WriteFile(top + "sub/deeper/c", "c");
  ASSERT_EQ(0, symlink(top.c_str(), (top + "sub/loop").c_str()));  // a loop back up
  ASSERT_EQ(0, symlink("/nonexistent", (top + "dangling").c_str()));

  bool ok = false;
  std::vector<std::string> files = Listing(top, false, &log, &ok);
  ASSERT_TRUE(ok) << log.All();
  std::sort(files.begin(), files.end());
  EXPECT_EQ((std::vector<std::string>{top + "a", top + "dangling", top + "sub/b", top + "sub/deeper/c",
                                      top + "sub/loop"}),
            files);

  std::vector<std::string> all = Listing(top, true, &log, &ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(7u, all.size());
  auto position = [&all](const std::string& path) {
    return std::find(all.begin(), all.end(), path) - all.begin();
  };
  EXPECT_LT(position(top + "sub"), position(top + "sub/b"));
  EXPECT_LT(position(top + "sub"), position(top + "sub/deeper"));
  EXPECT_LT(position(top + "sub/deeper"), position(top + "sub/deeper/c"));
  EXPECT_LT(position(top + "sub/deeper/c"), 7);

  log.lines.clear();
  std::vector<std::string> none = Listing(dir.file("missing/"), true, &log, &ok);
  EXPECT_FALSE(ok);
  EXPECT_TRUE(none.empty());
  ASSERT_EQ(1u, log.lines.size());
  EXPECT_EQ("helper/linux/local_file|9|Failed to open dir (" + dir.file("missing/") + ")\n", log.lines[0]);

  // A "%" in a folder name is plain text in the log line.
  log.lines.clear();
  Listing(dir.file("100%d%s/"), true, &log, &ok);
  ASSERT_EQ(1u, log.lines.size());
  EXPECT_EQ("helper/linux/local_file|9|Failed to open dir (" + dir.file("100%d%s/") + ")\n", log.lines[0]);
}

TEST(FolderTest, CleanFolderRemovesTheTreeButNotWhatLinksPointTo) {
  TempDir dir;
  RecordingLog log;
  EXPECT_TRUE(CleanFolder(dir.file("missing/"), &log));

  const std::string outside = dir.file("outside/");
  ASSERT_TRUE(CreatePath(outside + "keep/", &log));
  WriteFile(outside + "precious", "p");
  WriteFile(outside + "keep/also", "q");

  const std::string tree = dir.file("tree/");
  ASSERT_TRUE(CreatePath(tree + "a/b/c/", &log));
  ASSERT_TRUE(CreatePath(tree + "empty/", &log));
  WriteFile(tree + "f1", "1");
  WriteFile(tree + "a/f2", "2");
  WriteFile(tree + "a/b/c/f3", "3");
  ASSERT_EQ(0, symlink(outside.c_str(), (tree + "a/to-outside").c_str()));
  ASSERT_EQ(0, symlink((outside + "precious").c_str(), (tree + "to-file").c_str()));
  ASSERT_EQ(0, symlink(tree.c_str(), (tree + "a/b/loop").c_str()));

  ASSERT_TRUE(CleanFolder(tree, &log)) << log.All();
  EXPECT_FALSE(FileExists(dir.file("tree")));
  EXPECT_EQ("p", ReadFile(outside + "precious"));
  EXPECT_EQ("q", ReadFile(outside + "keep/also"));

  // A folder text without its closing "/" still cleans only that folder,
  // never a sibling whose name continues the folder's name.
  ASSERT_TRUE(CreatePath(dir.file("x/"), &log));
  WriteFile(dir.file("x/a"), "inside");
  WriteFile(dir.file("xa"), "sibling");
  ASSERT_TRUE(CleanFolder(dir.file("x"), &log)) << log.All();
  EXPECT_FALSE(FileExists(dir.file("x")));
  EXPECT_EQ("sibling", ReadFile(dir.file("xa")));

  // An empty folder goes too.
  ASSERT_TRUE(CreatePath(dir.file("lonely/"), &log));
  EXPECT_TRUE(CleanFolder(dir.file("lonely/"), nullptr));
  EXPECT_FALSE(FileExists(dir.file("lonely")));
}

// Entry names are taken as they are: a name that reads as a folder variable,
// a backslash form or a parent reference names that entry, never the folder
// being cleaned or a folder outside the tree.
TEST(FolderTest, CleanFolderTakesEntryNamesLiterally) {
  TempDir dir;
  RecordingLog log;
  const std::string victim = dir.file("victim/");
  ASSERT_TRUE(CreatePath(victim, &log));
  WriteFile(victim + "precious", "p");
  const std::string tree = dir.file("tree/");
  for (const char* name : {"%x%", "..\\victim", "a\\b", "%UpdateRoot%"}) {
    ASSERT_TRUE(CreatePath(tree + name + "/", &log)) << name;
    WriteFile(tree + name + "/f", name);
  }
  ASSERT_TRUE(CreatePath(tree + "a/b/", &log));
  WriteFile(tree + "a/b/g", "g");

  ASSERT_TRUE(CleanFolder(tree, &log)) << log.All();
  EXPECT_FALSE(FileExists(dir.file("tree")));
  EXPECT_EQ("p", ReadFile(victim + "precious"));
}

// The checks below need folder modes to apply, so they run as a user that
// they apply to. Each returns "" on success or what went wrong.

// A sub-folder that cannot be read: the listing of the tree already fails
// there, before anything is removed.
std::string CleanLockedTree(const std::string& top) {
  RecordingLog log;
  const std::string tree = top + "/tree/";
  if (!CreatePath(tree + "locked/", &log)) return "cannot create the tree";
  WriteFile(tree + "locked/f", "f");
  WriteFile(tree + "other", "o");
  if (chmod((tree + "locked").c_str(), 0) != 0) return "chmod failed";
  bool cleaned = CleanFolder(tree, &log);
  chmod((tree + "locked").c_str(), 0700);
  if (cleaned) return "CleanFolder reported success:\n" + log.All();
  if (!log.Has("|Cleaning folder: error reading content of folder '" + tree + "'")) {
    return "no error line:\n" + log.All();
  }
  if (!FileExists(tree + "other")) return "a file was removed before the failure";
  if (!FileExists(tree + "locked/f")) return "the locked folder was emptied";
  return "";
}

// A file that cannot be removed (its folder is read-only): the cleaning
// stops there with one line naming the folder and the entry; what was
// removed before stays removed.
std::string CleanReadOnlyTree(const std::string& top) {
  RecordingLog log;
  const std::string tree = top + "/tree/";
  const std::string fixed = tree + "fixed/";
  if (!CreatePath(fixed, &log)) return "cannot create the tree";
  WriteFile(fixed + "f", "f");
  if (chmod(fixed.c_str(), 0500) != 0) return "chmod failed";
  bool cleaned = CleanFolder(tree, &log);
  chmod(fixed.c_str(), 0700);
  if (cleaned) return "CleanFolder reported success:\n" + log.All();
  if (!log.Has("|Failed to unlink '" + fixed + "f', last error 13")) return "no unlink line:\n" + log.All();
  if (!log.Has("|Error removing path '" + fixed + "', element '" + fixed + "f', last error 13")) {
    return "no error line:\n" + log.All();
  }
  if (!FileExists(fixed + "f")) return "the file went";
  return "";
}

// Runs `body` in a child process and returns what it returns ("" for
// success), or why the child failed.
std::string RunInChild(const std::function<std::string()>& body) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return "pipe failed";
  pid_t child = fork();
  if (child < 0) return "fork failed";
  if (child == 0) {
    close(pipe_fds[0]);
    const std::string failure = body();
    ssize_t written = write(pipe_fds[1], failure.data(), failure.size());
    _exit(written == static_cast<ssize_t>(failure.size()) ? 0 : 1);
  }
  close(pipe_fds[1]);
  std::string failure;
  char buffer[4096];
  ssize_t got;
  while ((got = read(pipe_fds[0], buffer, sizeof(buffer))) > 0) failure.append(buffer, got);
  close(pipe_fds[0]);
  int status = 0;
  if (waitpid(child, &status, 0) != child) return "waitpid failed";
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child failed: " + failure;
  return failure;
}

// Runs `check` in a child process as the user nobody when running as root
// (root passes every mode check), inside a folder that user may write.
std::string RunUnprivileged(const TempDir& dir, std::string (*check)(const std::string&)) {
  if (geteuid() != 0) return check(dir.path());
  if (chmod(dir.path().c_str(), 0777) != 0) return "chmod of the test folder failed";
  return RunInChild([&dir, check]() -> std::string {
    if (setgid(65534) != 0 || setuid(65534) != 0) return "cannot change user";
    return check(dir.path());
  });
}

TEST(FolderTest, CleanFolderStopsAtWhatItCannotReadOrRemove) {
  {
    SCOPED_TRACE("unreadable sub-folder");
    TempDir dir;
    EXPECT_EQ("", RunUnprivileged(dir, CleanLockedTree));
  }
  {
    SCOPED_TRACE("file in a read-only folder");
    TempDir dir;
    EXPECT_EQ("", RunUnprivileged(dir, CleanReadOnlyTree));
  }
}

// A log that, at the first line announcing a file removed below `trigger`,
// moves the folder `moved_from` away to `moved_to` and puts a link to
// `outside` in its place, while the cleaning is inside it.
class SwappingLog : public RecordingLog {
 public:
  SwappingLog(std::string trigger, std::string moved_from, std::string moved_to, std::string outside)
      : trigger_(std::move(trigger)),
        moved_from_(std::move(moved_from)),
        moved_to_(std::move(moved_to)),
        outside_(std::move(outside)) {}
  void Written(const std::string& text) override {
    if (!swapped && text.find("File unlinked successfully '" + trigger_) == 0) {
      swapped = rename(moved_from_.c_str(), moved_to_.c_str()) == 0 &&
                symlink(outside_.c_str(), moved_from_.c_str()) == 0;
    }
  }
  bool swapped = false;

 private:
  std::string trigger_, moved_from_, moved_to_, outside_;
};

TEST(FolderTest, CleanFolderStaysInsideATreeChangedUnderIt) {
  TempDir dir;
  const std::string tree = dir.file("tree/");
  const std::string outside = dir.file("outside/");
  const std::vector<std::string> names = {"f1", "f2", "f3", "f4"};
  ASSERT_TRUE(CreatePath(tree + "a/b/", nullptr));
  ASSERT_TRUE(CreatePath(outside + "b/", nullptr));
  for (const std::string& name : names) {
    WriteFile(tree + "a/b/" + name, "tree");
    WriteFile(outside + "b/" + name, "outside");
  }

  SwappingLog log(tree + "a/b/", dir.file("tree/a"), dir.file("moved"), dir.file("outside"));
  EXPECT_FALSE(CleanFolder(tree, &log));
  ASSERT_TRUE(log.swapped) << log.All();
  for (const std::string& name : names) EXPECT_EQ("outside", ReadFile(outside + "b/" + name)) << name;
  // The walk finished the folder it was in, wherever it had gone, and then
  // found that the folder above was no longer where it came from.
  EXPECT_FALSE(FileExists(dir.file("moved/b")));
  EXPECT_TRUE(log.Has("|Error removing path '" + tree + "', element '" + tree + "a/', last error " +
                      std::to_string(ESTALE)))
      << log.All();
  struct stat info;
  ASSERT_EQ(0, lstat(dir.file("tree/a").c_str(), &info));
  EXPECT_TRUE(S_ISLNK(info.st_mode));
}

// The folder texts that name the root (and the empty text, which named it
// once its closing "/" was added) clean nothing. Run only inside a scratch
// root of its own: a child process in a private mount namespace, changed root
// into a temporary folder that holds a marker and a few files.
std::string CleanTheRootInScratch(const std::string& scratch) {
  if (unshare(CLONE_NEWNS) != 0)
    return "skip: no private mount namespace (errno " + std::to_string(errno) + ")";
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "skip: mounts stay shared";
  if (chroot(scratch.c_str()) != 0 || chdir("/") != 0) return "skip: cannot change root";
  if (access("/scratch-root-marker", F_OK) != 0) return "not inside the scratch root";

  STRING relative("a/..");
  ExpandPath(relative, MapStringStringWrapper());
  struct Case {
    std::string folder;
    bool result;
    std::string line;
  } cases[] = {
      {"", true, ""},
      {"/", false, "|Cleaning folder: refusing to remove the root folder '/'"},
      {"//", false, "|Cleaning folder: refusing to remove the root folder '//'"},
      {"/etc/..", false, "|Cleaning folder: refusing to remove the root folder '/etc/../'"},
      {relative.GetString(), false, "|Cleaning folder: refusing to remove the root folder './'"},
  };
  for (const Case& c : cases) {
    RecordingLog log;
    if (CleanFolder(STRING(c.folder), &log) != c.result) return "wrong result for '" + c.folder + "'";
    if (c.line.empty() ? !log.lines.empty() : (log.lines.size() != 1 || !log.Has(c.line))) {
      return "wrong lines for '" + c.folder + "':\n" + log.All();
    }
    for (const char* kept : {"/scratch-root-marker", "/etc/passwd", "/var/data/file"}) {
      if (access(kept, F_OK) != 0) return std::string(kept) + " went with '" + c.folder + "'";
    }
  }
  return "";
}

TEST(FolderTest, CleanFolderNeverRemovesTheRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace and chroot";
  TempDir scratch;
  WriteFile(scratch.file("scratch-root-marker"), "");
  ASSERT_TRUE(CreatePath(scratch.file("etc/"), nullptr));
  ASSERT_TRUE(CreatePath(scratch.file("var/data/"), nullptr));
  WriteFile(scratch.file("etc/passwd"), "root:x:0:0::/:/bin/sh\n");
  WriteFile(scratch.file("var/data/file"), "data");
  const std::string failure = RunInChild([&scratch] { return CleanTheRootInScratch(scratch.path()); });
  if (failure.compare(0, 6, "skip: ") == 0) GTEST_SKIP() << failure;
  EXPECT_EQ("", failure);
  EXPECT_TRUE(FileExists(scratch.file("etc/passwd")));
}

}  // namespace
