#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"
#include "icapserver/icap/UniqueName.h"
#include "tests/updater/frontend/FrontEndTestSupport.h"
#include "updater/frontend/ExternalCommand.h"
#include "updater/frontend/FrontEndOutput.h"
#include "updater/frontend/PidFile.h"
#include "updater/frontend/TempFolders.h"
#include "updater/frontend/UpdaterConfigFile.h"

namespace {

using frontendtest::RunInChild;
using frontendtest::ScopedReportLog;

bool Exists(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

// The names in `folder`, "." and ".." aside, sorted.
std::vector<std::string> Entries(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(folder.c_str())) {
    while (struct dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The marker that lies beside each per-run folder, named as the folder with
// this suffix.
const char kMarkerSuffix[] = ".tidewell-run";

mode_t ModeOf(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// The process's pid-file path for one test; the log goes to a scratch file.
class PidFileTest : public ::testing::Test {
 protected:
  PidFileTest() : path_(dir_.file("tidewell.pid")) { UpdaterConfig.m_pidFile = path_; }
  ~PidFileTest() override {
    RemovePidFile();
    UpdaterConfig.m_pidFile.clear();
  }

  testsupport::TempDir dir_;
  ScopedReportLog log_;
  std::string path_;
};

// Another updater: a child process that holds the pid file through
// WritePidFile until Release.
class OtherUpdater {
 public:
  OtherUpdater() {
    int ready[2];
    if (pipe(ready) != 0 || pipe(hold_) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(hold_[1]);
      char answer = WritePidFile() ? 'L' : 'x';
      if (write(ready[1], &answer, 1) != 1) _exit(1);
      char byte;
      while (read(hold_[0], &byte, 1) < 0 && errno == EINTR) {
      }
      _exit(0);
    }
    close(ready[1]);
    close(hold_[0]);
    char answer = 0;
    while (read(ready[0], &answer, 1) < 0 && errno == EINTR) {
    }
    close(ready[0]);
    holding_ = answer == 'L';
  }
  ~OtherUpdater() { Release(); }

  bool holding() const { return holding_; }
  pid_t pid() const { return pid_; }

  void Release() {
    if (pid_ <= 0) return;
    close(hold_[1]);
    int status;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  int hold_[2] = {-1, -1};
  pid_t pid_ = -1;
  bool holding_ = false;
};

TEST_F(PidFileTest, AnotherInstanceHoldsTheLock) {
  {
    OtherUpdater other;
    ASSERT_TRUE(other.holding());
    testing::internal::CaptureStdout();
    EXPECT_FALSE(CheckPidFile());
    EXPECT_FALSE(WritePidFile());
    EXPECT_EQ("Other tidewell instance is running.\nOther tidewell instance is running.\n",
              testing::internal::GetCapturedStdout());
    EXPECT_EQ(-1, PidFileDescriptor);
    // The holder's file holds its process id and is left as it was.
    EXPECT_EQ(std::to_string(other.pid()) + "\n", testsupport::ReadFile(path_));
    EXPECT_NE(std::string::npos, log_.Text().find(" F] Other tidewell instance is running."));
  }
  // The holder ended without removing its file: the lock went with it.
  EXPECT_TRUE(CheckPidFile());
  EXPECT_TRUE(WritePidFile());
}

TEST_F(PidFileTest, WriteLockAndRemove) {
  testsupport::WriteFile(path_, "a much longer text than any process id\n");
  ASSERT_TRUE(WritePidFile());
  EXPECT_NE(-1, PidFileDescriptor);
  // Another process sees the lock and the process id. (It reads the file
  // there: any close of the file in this process would drop the lock.)
  std::string path = path_;
  EXPECT_EQ("locked " + std::to_string(getpid()) + "\n", RunInChild([path]() {
              OutputMode = kOutputQuiet;
              PidFileDescriptor = -1;  // as in a separate program
              return std::string(CheckPidFile() ? "free " : "locked ") + testsupport::ReadFile(path);
            }));
  // This process may check its own file.
  EXPECT_TRUE(CheckPidFile());
  EXPECT_TRUE(RemovePidFile());
  EXPECT_FALSE(Exists(path_));
  EXPECT_EQ(-1, PidFileDescriptor);
  EXPECT_TRUE(RemovePidFile());  // nothing written any more
  EXPECT_EQ("free", RunInChild([]() { return std::string(CheckPidFile() ? "free" : "locked"); }));
}

TEST_F(PidFileTest, CheckAloneLeavesAnEmptyPrivateFile) {
  mode_t old_mask = umask(0);
  EXPECT_TRUE(CheckPidFile());
  umask(old_mask);
  EXPECT_EQ(-1, PidFileDescriptor);
  ASSERT_TRUE(Exists(path_));
  EXPECT_EQ("", testsupport::ReadFile(path_));
  EXPECT_EQ(0644u, ModeOf(path_));
}

TEST_F(PidFileTest, EmptyPathSwitchesThePidFileOff) {
  UpdaterConfig.m_pidFile.clear();
  EXPECT_TRUE(CheckPidFile());
  EXPECT_TRUE(WritePidFile());
  EXPECT_EQ(-1, PidFileDescriptor);
  EXPECT_TRUE(RemovePidFile());
  EXPECT_EQ("", log_.Text());
}

TEST_F(PidFileTest, LinksAndMissingFoldersAreRefused) {
  std::string target = dir_.file("target");
  testsupport::WriteFile(target, "keep\n");
  const struct {
    const char* name;
    std::string link_to;  // empty: no link, the path lies in a missing folder
    std::string error;
  } cases[] = {
      {"link to a file", target, "Too many levels of symbolic links"},
      {"dangling link", dir_.file("created-through-link"), "Too many levels of symbolic links"},
      {"missing folder", "", "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = c.link_to.empty() ? dir_.file("none/tidewell.pid") : path_;
    unlink(path_.c_str());
    if (!c.link_to.empty()) {
      ASSERT_EQ(0, symlink(c.link_to.c_str(), path_.c_str()));
    }
    UpdaterConfig.m_pidFile = path;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(CheckPidFile());
    EXPECT_FALSE(WritePidFile());
    std::string line = "Could not open pid file " + path + ": " + c.error + "\n";
    EXPECT_EQ(line + line, testing::internal::GetCapturedStdout());
    EXPECT_EQ(-1, PidFileDescriptor);
  }
  EXPECT_EQ("keep\n", testsupport::ReadFile(target));
  EXPECT_FALSE(Exists(dir_.file("created-through-link")));
}

TEST(TempFoldersTest, TempBaseFolderNeedsReadAndWrite) {
  // access() grants root everything, so each case runs as an unprivileged
  // user in a child of its own, where the folder is also chosen afresh.
  testsupport::TempDir dir;
  chmod(dir.path().c_str(), 0755);
  const std::string open_folder = dir.file("open");
  const std::string closed_folder = dir.file("closed");
  mkdir(open_folder.c_str(), 0777);
  chmod(open_folder.c_str(), 0777);
  mkdir(closed_folder.c_str(), 0555);
  const std::string missing = dir.file("missing");
  const struct {
    const char* name;
    const char* tmp;
    const char* temp;
    std::string expected;
  } cases[] = {
      {"TMP usable", open_folder.c_str(), closed_folder.c_str(), open_folder},
      {"TMP not writable", closed_folder.c_str(), open_folder.c_str(), open_folder},
      {"TMP missing", missing.c_str(), open_folder.c_str(), open_folder},
      {"TMP unset", nullptr, open_folder.c_str(), open_folder},
      {"neither usable", closed_folder.c_str(), missing.c_str(), "/tmp"},
      {"neither set", nullptr, nullptr, "/tmp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string answer = RunInChild([&c]() {
      if (c.tmp) setenv("TMP", c.tmp, 1); else unsetenv("TMP");
      if (c.temp) setenv("TEMP", c.temp, 1); else unsetenv("TEMP");
      if (setgid(65534) != 0 || setuid(65534) != 0) return std::string("cannot drop privileges");
      return ChooseTempBaseFolder();
    });
    EXPECT_EQ(c.expected, answer);
  }
  // The environment is read once per process: a later change is not seen.
  std::string first = GetTempBaseFolder();
  frontendtest::ScopedEnv tmp("TMP", open_folder.c_str());
  EXPECT_EQ(first, GetTempBaseFolder());
  EXPECT_EQ(open_folder, ChooseTempBaseFolder());
}

// A folder beside the trees, holding the file "kept" that links point to.
std::string MakeOutsideFolder(const testsupport::TempDir& dir) {
  std::string outside = dir.file("outside");
  mkdir(outside.c_str(), 0700);
  testsupport::WriteFile(outside + "/kept", "safe");
  return outside;
}

// A tree with files, a nested folder, and links to a file and a folder outside.
void MakeTree(const std::string& root, const std::string& outside) {
  mkdir(root.c_str(), 0700);
  mkdir((root + "/sub").c_str(), 0700);
  mkdir((root + "/sub/deeper").c_str(), 0700);
  testsupport::WriteFile(root + "/file", "x");
  testsupport::WriteFile(root + "/sub/deeper/file", "y");
  symlink(outside.c_str(), (root + "/sub/link-to-folder").c_str());
  symlink((outside + "/kept").c_str(), (root + "/link-to-file").c_str());
  symlink("/nowhere/at/all", (root + "/dangling").c_str());
}

TEST(TempFoldersTest, RemoveTreeKeepsTheFolderAndLinkTargets) {
  testsupport::TempDir dir;
  std::string outside = MakeOutsideFolder(dir);
  std::string root = dir.file("root");
  MakeTree(root, outside);
  RemoveTree(root);
  EXPECT_TRUE(Exists(root));
  EXPECT_FALSE(Exists(root + "/sub"));
  EXPECT_FALSE(Exists(root + "/file"));
  EXPECT_FALSE(Exists(root + "/link-to-file"));
  EXPECT_FALSE(Exists(root + "/dangling"));
  EXPECT_EQ("safe", testsupport::ReadFile(outside + "/kept"));
  // A missing folder or a file is left alone.
  RemoveTree(dir.file("missing"));
  RemoveTree(outside + "/kept");
  EXPECT_EQ("safe", testsupport::ReadFile(outside + "/kept"));
}

TEST(TempFoldersTest, PerRunTempFolder) {
  testsupport::TempDir dir;
  std::string outside = MakeOutsideFolder(dir);
  std::string base = dir.file("base");
  mkdir(base.c_str(), 0755);

  UpdaterConfigFile config;
  ASSERT_TRUE(config.CreateTempFolder(base)) << config.error;
  std::string first = config.m_tempFolder;
  ASSERT_EQ(base + "/", first.substr(0, base.size() + 1));
  ASSERT_EQ('/', first.back());
  EXPECT_EQ(std::string::npos, first.find("//"));
  EXPECT_EQ(040700u, [&]() { struct stat info; stat(first.c_str(), &info); return info.st_mode & 0170777; }());
  // Beside it, the marker that names this process as the folder's maker.
  const std::string firstMarker = first.substr(0, first.size() - 1) + kMarkerSuffix;
  EXPECT_EQ(std::to_string(getpid()) + "\n", testsupport::ReadFile(firstMarker));
  MakeTree(first + "work", outside);

  // A second folder replaces the first one with everything in it.
  ASSERT_TRUE(config.CreateTempFolder(base + "/")) << config.error;
  std::string second = config.m_tempFolder;
  EXPECT_NE(first, second);
  EXPECT_FALSE(Exists(first));
  EXPECT_FALSE(Exists(firstMarker));
  EXPECT_TRUE(Exists(second));
  MakeTree(second + "work", outside);

  config.RemoveTempFolder();
  EXPECT_FALSE(Exists(second));
  EXPECT_EQ("safe", testsupport::ReadFile(outside + "/kept"));

  // The destructor removes the folder too.
  {
    UpdaterConfigFile scoped;
    ASSERT_TRUE(scoped.CreateTempFolder(base));
    second = scoped.m_tempFolder;
    testsupport::WriteFile(second + "file", "z");
  }
  EXPECT_FALSE(Exists(second));
  EXPECT_TRUE(Exists(base));
  EXPECT_EQ(std::vector<std::string>(), Entries(base));

  EXPECT_FALSE(config.CreateTempFolder(dir.file("missing")));
  EXPECT_EQ("Access failed to temp dir, " + dir.file("missing"), config.error);
  testsupport::WriteFile(dir.file("plain"), "");
  EXPECT_FALSE(config.CreateTempFolder(dir.file("plain") + "/x"));
}

// A temporary base that another account can change (its own folder, one
// that others may write without the sticky bit, one that a group with
// another member may write, a folder below one of those, a link of its
// own, root's link in its folder) is refused with the cause, before anything is written there; a
// sticky folder of root's, root's folder inside one and folders that only
// a group without other members may write work.
TEST(TempFoldersTest, ABaseThatAnotherAccountCanChangeIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "folders of another account are made as root";
  testsupport::ScratchAccounts accounts;
  const gid_t listed = accounts.AddGroup({"nobody"});
  const gid_t primary = accounts.AddGroup();
  accounts.AddAccount(primary);
  const gid_t alone = accounts.AddGroup();
  ASSERT_EQ("", accounts.why());
  const gid_t kOwners = static_cast<gid_t>(-1);  // the folder's group is its owner's id
  const struct {
    const char* name;
    mode_t parentMode;
    uid_t parentOwner;
    mode_t mode;
    uid_t owner;
    int link;           // reached through the account's link: 1 in the account's folder, 2 in root's;
                        // 3: through root's link in the account's folder
    const char* cause;  // "" when the base is fine
    gid_t group;        // kOwners: the owner's id
    gid_t parentGroup;
  } cases[] = {
      {"the account's own folder", 0755, 0, 0755, 65534, 0, "is owned by another account (uid 65534)",
       kOwners, kOwners},
      {"written by others, not sticky", 0755, 0, 0777, 0, 0,
       "can be written by another account and is not sticky", kOwners, kOwners},
      {"written by a group that lists another member", 0755, 0, 0775, 0, 0,
       "can be written by another account and is not sticky", listed, kOwners},
      {"written by another account's primary group", 0755, 0, 0770, 0, 0,
       "can be written by another account and is not sticky", primary, kOwners},
      {"root's, below a folder of a group with another member", 02775, 0, 0700, 0, 0,
       "can be written by another account and is not sticky", kOwners, primary},
      {"root's, below the account's folder", 0755, 65534, 0755, 0, 0,
       "is owned by another account (uid 65534)", kOwners, kOwners},
      {"root's, below a folder others write", 0777, 0, 0755, 0, 0, "can be written by another account",
       kOwners, kOwners},
      {"through the account's link in its folder", 0755, 0, 0755, 0, 1, "another account (uid 65534) owns",
       kOwners, kOwners},
      {"through the account's link in root's folder", 0755, 0, 0755, 0, 2, "", kOwners, kOwners},
      {"through root's link in the account's folder", 0755, 0, 0755, 0, 3,
       "account/' is owned by another account (uid 65534)", kOwners, kOwners},
      {"sticky and root's", 0755, 0, 01777, 0, 0, "", kOwners, kOwners},
      {"root's, in a sticky folder", 01777, 0, 0755, 0, 0, "", kOwners, kOwners},
      {"written by root's group", 0755, 0, 0775, 0, 0, "", kOwners, kOwners},
      {"written by a group without members", 0755, 0, 02770, 0, 0, "", alone, kOwners},
      {"root's, below a folder of a group without members", 02775, 0, 0700, 0, 0, "", kOwners, alone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    chmod(dir.path().c_str(), 0755);
    const std::string parent = dir.file("parent");
    const std::string folder = parent + "/base";
    mkdir(parent.c_str(), 0700);
    mkdir(folder.c_str(), 0700);
    ASSERT_EQ(0, chown(folder.c_str(), c.owner, c.group == kOwners ? c.owner : c.group));
    ASSERT_EQ(0, chmod(folder.c_str(), c.mode));
    ASSERT_EQ(0,
              chown(parent.c_str(), c.parentOwner, c.parentGroup == kOwners ? c.parentOwner : c.parentGroup));
    ASSERT_EQ(0, chmod(parent.c_str(), c.parentMode));
    std::string base = folder;
    if (c.link != 0) {
      const std::string holder = dir.file(c.link == 2 ? "root" : "account");
      ASSERT_EQ(0, mkdir(holder.c_str(), 0755));
      if (c.link != 2) {
        ASSERT_EQ(0, chown(holder.c_str(), 65534, 65534));
      }
      base = holder + "/link";
      ASSERT_EQ(0, symlink(folder.c_str(), base.c_str()));
      if (c.link != 3) {
        ASSERT_EQ(0, lchown(base.c_str(), 65534, 65534));
      }
    }
    UpdaterConfigFile config;
    const bool made = config.CreateTempFolder(base);
    if (*c.cause == '\0') {
      EXPECT_TRUE(made) << config.error;
      EXPECT_EQ(folder + "/", config.m_tempFolder.substr(0, folder.size() + 1));
      config.RemoveTempFolder();
      continue;
    }
    EXPECT_FALSE(made);
    EXPECT_EQ("Access failed to temp dir, " + base + ": ", config.error.substr(0, base.size() + 29));
    EXPECT_NE(std::string::npos, config.error.find(c.cause)) << config.error;
    EXPECT_EQ(std::vector<std::string>(), Entries(folder)) << "written before it was refused";
  }
}

// The per-run folder that a run makes under `base`, left behind by a child
// that made it and ended (without the path's "/"); "" when it failed.
std::string DeadRunFolder(const std::string& base) {
  return RunInChild([&base]() {
    UpdaterConfigFile config;
    if (!config.CreateTempFolder(base)) return std::string();
    std::string folder = config.m_tempFolder;
    config.m_tempFolder.clear();  // left behind, as by a killed run
    folder.pop_back();
    return folder;
  });
}

std::string NameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The per-run folders that killed runs of the updater left go. What a live
// run uses, what an operator or another user made, links and files stay,
// whatever their names.
TEST(TempFoldersTest, StaleRunFoldersAreRemovedAndNothingElse) {
  testsupport::TempDir dir;
  chmod(dir.path().c_str(), 0755);
  const std::string outside = MakeOutsideFolder(dir);
  const std::string base = dir.file("base");
  mkdir(base.c_str(), 0755);
  chmod(base.c_str(), 01777);  // as /tmp: another user's runs make folders here too
  const std::string elsewhere = dir.file("elsewhere");
  mkdir(elsewhere.c_str(), 0755);
  // A process that has ended: its id names folders that no run made.
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_EQ(gone, waitpid(gone, nullptr, 0));
  const time_t now = time(nullptr);
  auto goneName = [&](int hoursAgo) { return ICAP_Parser::make_unic_name(now - 3600 * hoursAgo, gone, true); };

  UpdaterConfigFile own, live;
  ASSERT_TRUE(own.CreateTempFolder(base));
  ASSERT_TRUE(live.CreateTempFolder(base));  // its maker, this process, runs

  struct Row {
    std::string kind;
    std::string path;
    bool removed;
  };
  std::vector<Row> rows;
  auto folderWithFile = [](const std::string& path) {
    mkdir(path.c_str(), 0700);
    testsupport::WriteFile(path + "/data", "operator's");
    return path;
  };
  rows.push_back({"dead run folder", DeadRunFolder(base), true});
  MakeTree(rows.back().path + "/work", outside);
  rows.push_back({"another dead run folder", DeadRunFolder(base), true});
  rows.push_back({"live run folder", live.m_tempFolder.substr(0, live.m_tempFolder.size() - 1), false});
  rows.push_back({"own run folder", own.m_tempFolder.substr(0, own.m_tempFolder.size() - 1), false});
  for (const char* name : {"archive202601010000", "release202601010000"}) {
    ASSERT_TRUE(IsTempFolderName(name, nullptr)) << name;  // the name alone fits
    rows.push_back({std::string("operator's ") + name, folderWithFile(base + "/" + name), false});
  }
  const std::string unmarked = folderWithFile(base + "/" + goneName(1));
  rows.push_back({"named as a dead process's run, no marker", unmarked, false});
  rows.push_back({"link to a dead run folder", base + "/" + goneName(2), false});
  const std::string linkTarget = DeadRunFolder(elsewhere);
  ASSERT_FALSE(linkTarget.empty());
  testsupport::WriteFile(linkTarget + "/data", "behind a link");
  ASSERT_EQ(0, symlink(linkTarget.c_str(), rows.back().path.c_str()));
  rows.push_back({"file", base + "/" + goneName(3), false});
  testsupport::WriteFile(rows.back().path, "not a folder");
  // A run killed between its marker and its folder leaves the marker alone.
  const std::string unmade = DeadRunFolder(base);
  ASSERT_FALSE(unmade.empty());
  ASSERT_EQ(0, rmdir(unmade.c_str()));
  rows.push_back({"marker of a folder never made", unmade + kMarkerSuffix, true});
  // One killed before it wrote its id leaves the marker empty.
  const std::string unwritten = DeadRunFolder(base);
  ASSERT_FALSE(unwritten.empty());
  ASSERT_EQ(0, rmdir(unwritten.c_str()));
  ASSERT_EQ(0, truncate((unwritten + kMarkerSuffix).c_str(), 0));
  rows.push_back({"empty marker of a folder never made", unwritten + kMarkerSuffix, true});
  // An empty marker named for a running process (whose run may be writing
  // it now) and one beside a folder are not a dead run's.
  const std::string writing = base + "/" + ICAP_Parser::make_unic_name(now, getpid(), true) + kMarkerSuffix;
  testsupport::WriteFile(writing, "");
  rows.push_back({"empty marker named for a running process", writing, false});
  const std::string besideFolder = folderWithFile(base + "/" + goneName(4));
  testsupport::WriteFile(besideFolder + kMarkerSuffix, "");
  rows.push_back({"named as a dead process's run, empty marker", besideFolder, false});
  if (geteuid() == 0) {
    rows.push_back({"dead run folder of another user", RunInChild([&base]() {
                      if (setgid(65534) != 0 || setuid(65534) != 0) return std::string();
                      return DeadRunFolder(base);
                    }),
                    false});
    struct stat info;
    ASSERT_EQ(0, lstat(rows.back().path.c_str(), &info)) << rows.back().path;
    ASSERT_EQ(65534u, info.st_uid);
  } else {
    std::printf("Not root: no folder of another user can be made\n");
  }
  std::vector<bool> marked;
  for (const Row& row : rows) {
    ASSERT_FALSE(row.path.empty()) << row.kind;
    ASSERT_TRUE(Exists(row.path)) << row.kind;
    marked.push_back(Exists(row.path + kMarkerSuffix));
  }

  EXPECT_EQ(2, RemoveStaleTempFolders(base, own.m_tempFolder));
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].removed, !Exists(rows[i].path)) << rows[i].kind;
    // A run folder's marker goes with it, and stays with it.
    if (marked[i]) {
      EXPECT_EQ(rows[i].removed, !Exists(rows[i].path + kMarkerSuffix)) << rows[i].kind;
    }
  }
  EXPECT_EQ("operator's", testsupport::ReadFile(base + "/archive202601010000/data"));
  EXPECT_EQ("operator's", testsupport::ReadFile(unmarked + "/data"));
  EXPECT_EQ("behind a link", testsupport::ReadFile(linkTarget + "/data"));
  EXPECT_EQ("safe", testsupport::ReadFile(outside + "/kept"));
  // Nothing is left to remove.
  EXPECT_EQ(0, RemoveStaleTempFolders(base, own.m_tempFolder));
}

// The base folder spelled relative to the working folder, with "." and ".."
// pieces, or through a link: the run folder is spelled from the folder it
// resolves to (absolute, without "." or ".." pieces), the sweep removes a
// dead run's folder, and the run's own folder goes with the run.
TEST(TempFoldersTest, BaseFolderSpelledAnyWayWorksAsItsPlainSpelling) {
  testsupport::TempDir dir;
  char resolved[PATH_MAX];
  ASSERT_NE(nullptr, realpath(dir.path().c_str(), resolved));
  const std::string root = resolved;
  const std::string base = root + "/base";
  mkdir(base.c_str(), 0700);
  mkdir((root + "/work").c_str(), 0700);
  ASSERT_EQ(0, symlink("base", (root + "/link").c_str()));
  // The working folder, back at the end of the test whatever happens.
  struct WorkingFolder {
    char saved[PATH_MAX];
    WorkingFolder() { EXPECT_NE(nullptr, getcwd(saved, sizeof saved)); }
    ~WorkingFolder() { EXPECT_EQ(0, chdir(saved)); }
  } workingFolder;
  ASSERT_EQ(0, chdir((root + "/work").c_str()));
  const std::vector<std::string> spellings = {
      base,           "../base",         "./.././base/.", root + "/work/../base/",
      root + "/link", "../link/../base", root + "/link/."};
  for (const std::string& spelling : spellings) {
    SCOPED_TRACE(spelling);
    const std::string dead = DeadRunFolder(spelling);
    ASSERT_FALSE(dead.empty());
    {
      UpdaterConfigFile config;
      ASSERT_TRUE(config.CreateTempFolder(spelling)) << config.error;
      EXPECT_EQ(base + "/", config.m_tempFolder.substr(0, base.size() + 1));
      EXPECT_TRUE(IsTempFolderName(
          config.m_tempFolder.substr(base.size() + 1, config.m_tempFolder.size() - base.size() - 2), nullptr))
          << config.m_tempFolder;
      ASSERT_TRUE(Exists(config.m_tempFolder));
      EXPECT_EQ(1, RemoveStaleTempFolders(spelling, config.m_tempFolder));
      EXPECT_FALSE(Exists(base + "/" + NameOf(dead)));
    }
    EXPECT_EQ(std::vector<std::string>(), Entries(base));
  }
}

// While the sweep removes a dead run's folder, another process swaps that
// folder for a link to a folder outside and back, again and again (as an
// account that may write the base folder could): the sweep removes
// nothing outside, whatever moment the swap hits.
TEST(TempFoldersTest, TheSweepNeverFollowsAFolderSwappedForALink) {
  testsupport::TempDir dir;
  const std::string outside = dir.file("outside");
  const std::string base = dir.file("base");
  mkdir(outside.c_str(), 0700);
  mkdir(base.c_str(), 0700);
  std::vector<std::string> kept;
  for (int i = 0; i < 20; ++i) {
    kept.push_back(outside + "/file" + std::to_string(i));
    testsupport::WriteFile(kept.back(), "outside");
  }
  mkdir((outside + "/sub").c_str(), 0700);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    const std::string folder = DeadRunFolder(base);
    ASSERT_FALSE(folder.empty());
    for (int i = 0; i < 20; ++i) testsupport::WriteFile(folder + "/file" + std::to_string(i), "run");
    mkdir((folder + "/sub").c_str(), 0700);
    const std::string aside = dir.file("aside");
    const pid_t swapper = fork();
    ASSERT_GE(swapper, 0);
    if (swapper == 0) {
      for (;;) {
        if (rename(folder.c_str(), aside.c_str()) != 0) continue;
        symlink(outside.c_str(), folder.c_str());
        sched_yield();
        unlink(folder.c_str());
        rename(aside.c_str(), folder.c_str());
      }
    }
    RemoveStaleTempFolders(base, "");
    kill(swapper, SIGKILL);
    waitpid(swapper, nullptr, 0);
    struct stat info;
    if (lstat(folder.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) unlink(folder.c_str());
    rename(aside.c_str(), folder.c_str());
    testsupport::RemoveTree(base);
    mkdir(base.c_str(), 0700);
    for (const std::string& path : kept) ASSERT_TRUE(Exists(path)) << path;
    ASSERT_TRUE(Exists(outside + "/sub"));
  }
}

// Neither the sweep nor the removal of a tree crosses into another file
// system: a run folder that is a mount point stays, and so does what a
// mount below a removed folder holds. Runs in a private mount namespace.
TEST(TempFoldersTest, SweepAndRemovalStayOnTheirFileSystem) {
  testsupport::TempDir dir;
  const std::string base = dir.file("base");
  const std::string other = dir.file("other");
  mkdir(base.c_str(), 0700);
  mkdir(other.c_str(), 0700);
  const std::string answer = RunInChild([&]() -> std::string {
    if (unshare(CLONE_NEWNS) != 0) return std::string("SKIP: unshare: ") + std::strerror(errno);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return std::string("SKIP: private mounts: ") + std::strerror(errno);
    if (mount("none", other.c_str(), "tmpfs", 0, "mode=0700") != 0)
      return std::string("SKIP: tmpfs: ") + std::strerror(errno);
    struct stat baseInfo, otherInfo;
    if (stat(base.c_str(), &baseInfo) != 0 || stat(other.c_str(), &otherInfo) != 0 ||
        baseInfo.st_dev == otherInfo.st_dev)
      return "the tmpfs is not a file system of its own";
    std::string failures;
    auto check = [&failures](bool ok, const std::string& what) {
      if (!ok) failures += what + "\n";
    };
    // A dead run folder made on the tmpfs, mounted under its own name in
    // the base: name, marker, user and maker all fit, but it is a mount
    // point.
    const std::string onTmpfs = DeadRunFolder(other);
    if (onTmpfs.empty()) return "no run folder on the tmpfs";
    testsupport::WriteFile(onTmpfs + "/data", "on the tmpfs");
    const std::string mounted = base + "/" + NameOf(onTmpfs);
    mkdir(mounted.c_str(), 0700);
    testsupport::WriteFile(mounted + kMarkerSuffix, testsupport::ReadFile(onTmpfs + kMarkerSuffix));
    if (mount(onTmpfs.c_str(), mounted.c_str(), nullptr, MS_BIND, nullptr) != 0)
      return std::string("bind mount: ") + std::strerror(errno);
    // A dead run folder on the base's file system with a mount inside.
    const std::string holder = DeadRunFolder(base);
    if (holder.empty()) return "no run folder in the base";
    testsupport::WriteFile(holder + "/data", "x");
    const std::string inner = other + "/inner";
    mkdir(inner.c_str(), 0700);
    testsupport::WriteFile(inner + "/data", "below a mount");
    mkdir((holder + "/mnt").c_str(), 0700);
    if (mount(inner.c_str(), (holder + "/mnt").c_str(), nullptr, MS_BIND, nullptr) != 0)
      return std::string("bind mount: ") + std::strerror(errno);

    RemoveStaleTempFolders(base, "");
    check(Exists(mounted + "/data"), "the mounted run folder was emptied");
    check(Exists(mounted + kMarkerSuffix), "the mounted run folder's marker was removed");
    check(Exists(onTmpfs + "/data"), "the tmpfs lost its file");
    check(!Exists(holder + "/data"), "the dead run folder was not emptied");
    check(Exists(inner + "/data"), "the mount inside the run folder was emptied");
    // The removal of a tree alone, started above the mount point.
    RemoveTree(holder);
    check(Exists(inner + "/data"), "RemoveTree emptied a mount below it");
    return failures;
  });
  if (answer.compare(0, 6, "SKIP: ") == 0) GTEST_SKIP() << answer.substr(6);
  EXPECT_EQ("", answer);
}

TEST(TempFoldersTest, CheckLogFile) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir.file("existing.log"), "old lines\n");
  const struct {
    const char* name;
    std::string path;
    bool complaint;
  } cases[] = {
      {"existing file", dir.file("existing.log"), false},
      {"missing file", dir.file("new.log"), false},
      {"missing folder", dir.file("none/x.log"), true},
      {"a folder", dir.path(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedReportLog log;
    testing::internal::CaptureStdout();
    CheckLogFile(c.path);
    std::string printed = testing::internal::GetCapturedStdout();
    std::string line = "Can't open log file: " + c.path;
    EXPECT_EQ(c.complaint ? line + "\n" : "", printed);
    EXPECT_EQ(c.complaint, log.Text().find(" W] " + line) != std::string::npos);
  }
  EXPECT_EQ("old lines\n", testsupport::ReadFile(dir.file("existing.log")));
  EXPECT_FALSE(Exists(dir.file("new.log")));
}

TEST(ExternalCommandTest, ExitStatusesAndSignals) {
  testsupport::TempDir dir;
  const struct {
    const char* name;
    std::string command;
    int result;
    int exit_status;  // when the result is 0
    bool abnormal;    // the abnormal-end line
  } cases[] = {
      {"success", "exit 0", 0, 0, false},
      {"exit 3", "true; exit 3", 0, 3, false},
      {"exit 127", "exit 127", -1, 0, false},
      {"no such command", "no-such-command-here --now", -1, 0, false},
      {"ended by a signal", "kill -KILL $$", -1, 0, true},
  };
  for (const auto& c : cases) {
    for (bool verbose : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (verbose ? ", verbose" : ""));
      ScopedReportLog log;
      int status = -12345;
      testing::internal::CaptureStdout();
      testing::internal::CaptureStderr();
      EXPECT_EQ(c.result, ExecuteCommand(c.command, &status, verbose));
      std::string printed = testing::internal::GetCapturedStdout();
      testing::internal::GetCapturedStderr();
      if (c.result == 0) {
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(c.exit_status, WEXITSTATUS(status));
      } else {
        EXPECT_EQ(-12345, status);
      }
      EXPECT_EQ(-1, ChildPid);
      EXPECT_EQ(verbose, printed.find("Executing command " + c.command + "\n") != std::string::npos) << printed;
      std::string abnormal = "Executing of command  " + c.command + " was abnormal terminated";
      EXPECT_EQ(c.abnormal && verbose, printed.find(abnormal) != std::string::npos) << printed;
      EXPECT_EQ(c.abnormal && verbose, log.Text().find(" I] " + abnormal) != std::string::npos);
    }
  }
}

// A program that cannot be started: the child exits with status 1 and the
// caller learns that it never ran; one that runs reports its own status.
TEST(ExternalCommandTest, ProgramThatCannotBeStarted) {
  testsupport::TempDir dir;
  const std::string plain = dir.file("not-a-program");
  testsupport::WriteFile(plain, "text\n");
  for (const std::string& path : {plain, dir.file("missing")}) {
    SCOPED_TRACE(path);
    int status = -12345;
    EXPECT_EQ(-1, ExecuteProgram({path}, &status));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(1, WEXITSTATUS(status));
    EXPECT_EQ(-1, ChildPid);
  }
  int status = -12345;
  EXPECT_EQ(0, ExecuteProgram({"/bin/sh", "-c", "exit 1"}, &status));
  EXPECT_EQ(1, WEXITSTATUS(status));
}

TEST(ExternalCommandTest, ScriptHoldsTheCommandAndGoesAway) {
  testsupport::TempDir dir;
  chmod(dir.path().c_str(), 0755);
  const std::string out = dir.file("out");
  const std::string fds = dir.file("fds");
  const std::string own = dir.file("own");
  const std::string base = GetTempBaseFolder();
  // The command finds its script by name (kd<pid of this process>...), lists
  // what the programs it starts hold (ls), and the descriptors of its own
  // shell that lead to the script, with their open flags.
  const std::string command =
      "for f in " + base + "/kd$(printf %x $PPID)*.tmp; do echo \"$f\"; ls -l \"$f\" | cut -c1-10; done > " +
      out + "; echo \"$0\" >> " + out + "; readlink /proc/$$/fd/0 >> " + out + "; ls -l /proc/self/fd > " +
      fds +
      "; for d in /proc/$$/fd/*; do case $(readlink $d) in */kd*.tmp*) echo \"${d##*/} $(sed -n "
      "'s/^flags:[[:space:]]*//p' /proc/$$/fdinfo/${d##*/})\";; esac; done > " +
      own;
  int status = 0;
  ASSERT_EQ(0, ExecuteCommand(command, &status, false));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  std::istringstream lines(testsupport::ReadFile(out));
  std::string script, mode, given, input;
  std::getline(lines, script);
  std::getline(lines, mode);
  std::getline(lines, given);
  std::getline(lines, input);
  EXPECT_EQ(base + "/kd", script.substr(0, base.size() + 3));
  EXPECT_EQ(".tmp", script.substr(script.size() - 4));
  EXPECT_EQ("-rw-------", mode);
  EXPECT_FALSE(Exists(script));
  EXPECT_EQ(std::string::npos, given.find(base + "/kd"))
      << "the shell opened the script by its name: " << given;
  EXPECT_EQ("/dev/null", input);

  // The programs the command starts hold no descriptor of the script; the
  // shell holds it only close-on-exec (the one it reads through).
  const std::string listed = testsupport::ReadFile(fds);
  EXPECT_NE(std::string::npos, listed.find("0 -> /dev/null")) << listed;
  EXPECT_EQ(std::string::npos, listed.find(script)) << listed;
  std::istringstream held(testsupport::ReadFile(own));
  for (std::string line; std::getline(held, line);) {
    std::istringstream fields(line);
    int descriptor = -1;
    std::string flags;
    fields >> descriptor >> flags;
    EXPECT_NE(0L, std::strtol(flags.c_str(), nullptr, 8) & O_CLOEXEC)
        << "the shell's descriptor " << descriptor << " of the script reaches what it runs";
  }
}

// The script holds the command text as given, which the shell runs as a
// script: several lines, a here-document, a last line without a newline,
// and a syntax error that ends the shell where it stands.
TEST(ExternalCommandTest, TheShellRunsTheCommandTextAsAScript) {
  testsupport::TempDir dir;
  const std::string out = dir.file("out");
  const struct {
    const char* name;
    std::string command;
    int exit_status;
    std::string written;
  } cases[] = {
      {"lines", "echo one > " + out + "\necho two >> " + out + "\nexit 4", 4, "one\ntwo\n"},
      {"here-document", "cat > " + out + " <<EOF\nfirst $((1 + 1))\nEOF\n", 0, "first 2\n"},
      {"first line continued", "if true\nthen echo yes > " + out + "\nfi", 0, "yes\n"},
      {"comment first", "# a comment\necho after > " + out, 0, "after\n"},
      {"syntax error later", "echo before > " + out + "\nif then\necho after >> " + out, 2, "before\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(out.c_str());
    int status = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, ExecuteCommand(c.command, &status, false));
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(c.exit_status, WEXITSTATUS(status));
    EXPECT_EQ(c.written, Exists(out) ? testsupport::ReadFile(out) : "");
  }
}

// Without /dev/fd the shell reads the script through /proc, and without
// /proc as well by its name; the command runs either way. Runs in a private
// mount namespace with an empty /dev (but for null), then an empty /proc.
TEST(ExternalCommandTest, RunsWithoutDevFdAndWithoutProc) {
  testsupport::TempDir dir;
  const std::string out = dir.file("out");
  const std::string answer = RunInChild([&]() -> std::string {
    if (unshare(CLONE_NEWNS) != 0) return std::string("SKIP: unshare: ") + std::strerror(errno);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("none", "/dev", "tmpfs", 0, "mode=0755") != 0)
      return std::string("SKIP: mount: ") + std::strerror(errno);
    mknod("/dev/null", S_IFCHR | 0666, makedev(1, 3));
    std::string failures;
    const struct {
      const char* name;
      bool cover_proc;
    } cases[] = {{"no /dev/fd", false}, {"no /dev/fd and no /proc", true}};
    for (const auto& c : cases) {
      if (c.cover_proc && mount("none", "/proc", "tmpfs", 0, nullptr) != 0)
        return failures + "mount /proc: " + std::strerror(errno);
      unlink(out.c_str());
      int status = 0;
      const std::string command =
          "echo \"$0\" > " + out + "; ls /proc/self/fd/9 /proc/$$/fd/9 >> " + out + " 2>/dev/null; exit 5";
      if (ExecuteCommand(command, &status, false) != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 5) {
        failures += std::string(c.name) + ": the command did not run\n";
        continue;
      }
      const std::string given = Exists(out) ? testsupport::ReadFile(out) : "";
      const std::string expected = c.cover_proc ? GetTempBaseFolder() + "/kd" : "/proc/self/fd/9\n";
      // With /proc there, descriptor 9 is closed in the shell and in ls.
      if (c.cover_proc ? given.compare(0, expected.size(), expected) != 0 : given != expected)
        failures += std::string(c.name) + ": the shell was given " + given;
    }
    return failures;
  });
  if (answer.compare(0, 6, "SKIP: ") == 0) GTEST_SKIP() << answer.substr(6);
  EXPECT_EQ("", answer);
}

TEST(ExternalCommandTest, OutputGoesToNullUnlessTheModeIsNormal) {
  const struct {
    int mode;
    bool shown;
  } cases[] = {{kOutputNormal, true}, {kOutputErrorsOnly, false}, {kOutputQuiet, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ScopedReportLog log;
    OutputMode = c.mode;
    int status = 0;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, ExecuteCommand("echo to-out; echo to-err >&2", &status, false));
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(c.shown ? "to-out\n" : "", out);
    EXPECT_EQ(c.shown ? "to-err\n" : "", err);
  }
}

void KillChildOnSignal(int) { KillChild(); }

TEST(ExternalCommandTest, KillChildEndsTheRunningCommand) {
  KillChild();  // no command: nothing happens
  struct sigaction action, previous;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = KillChildOnSignal;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(0, sigaction(SIGUSR1, &action, &previous));
  ScopedReportLog log;
  int status = 0;
  testing::internal::CaptureStdout();
  // The command asks this process, over and over, to stop it.
  int result = ExecuteCommand("while :; do kill -USR1 $PPID; done", &status, true);
  std::string printed = testing::internal::GetCapturedStdout();
  sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_EQ(-1, result);
  EXPECT_EQ(-1, ChildPid);
  EXPECT_NE(std::string::npos, printed.find("was abnormal terminated"));
}

}  // namespace
