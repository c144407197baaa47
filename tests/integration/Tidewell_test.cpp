// The tidewell program as users run it: options and exit codes, the install
// information and the configuration, the one-instance rule, the sites list,
// the rollback with its post command, output modes and privileges.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/integration/TidewellHarness.h"
#include "tests/support/TestSupport.h"
#include "tests/updater/helper/RecordingLog.h"
#include "updater/frontend/RollbackList.h"
#include "updater/frontend/UpdaterConfigFile.h"
#include "updater/helper/local_file_common.h"
#include "updater/helper/update_transaction.h"

namespace {

using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::WriteFile;
using tidewelltest::Digests;
using tidewelltest::Result;
using tidewelltest::Tidewell;

using tidewelltest::Contains;

// The state an update leaves: in the program's bases folder a.avc replaced,
// sub/d.avc added and c.avc removed, the backups and "rollback.conf" in its
// backup folder, made by the same transaction and list code the program
// uses. Returns the digests of the set before the update.
std::map<std::string, std::string> MakeUpdatedSet(const Tidewell& tidewell) {
  const std::string bases = tidewell.bases();
  const std::string fresh = tidewell.root() + "/new/";
  CreatePath(STRING(bases + "sub/"), nullptr);
  CreatePath(STRING(fresh), nullptr);
  WriteFile(bases + "a.avc", "a1");
  WriteFile(bases + "sub/b.avc", "b1");
  WriteFile(bases + "c.avc", "c1");
  // Taken once the old files are in place and before the update runs; callers compare the set
  // after a rollback with this value.
  const auto before = Digests(bases);
  WriteFile(fresh + "a.avc", "a2");
  WriteFile(fresh + "d.avc", "d2");

  RecordingJournal journal;
  UpdaterTransaction update(nullptr, &journal, STRING(tidewell.backup()), STRING(bases));
  // `folder` is where the file lives in the set and `from` is where its new content lies, so d.avc
  // is read from new/ but lands in bases/sub/. A deletion has no new content and passes an empty
  // `from`.
  auto add = [&](int operation, const std::string& folder, const std::string& from, const char* name) {
    FileInfo file{STRING(name)};
    file.m_localPath = STRING(folder);
    update.AddAtom(operation, file.m_localPath, STRING(from), STRING(tidewell.backup()), file);
  };
  add(kFileModified, bases, fresh, "a.avc");
  add(kFileAdded, bases + "sub/", fresh, "d.avc");
  add(kFileDeleted, bases, "", "c.avc");
  Unix_UpdaterLists lists(false, nullptr);
  // The run fills m_changedFiles, and ProcessChangedFiles below works from that list, so the two
  // calls can't be swapped.
  EXPECT_EQ(0, update.Run(lists.m_changedFiles));

  // UpdaterConfig is global to the test process. The list code needs this fixture's folders in it,
  // and the old values are put back so that later tests don't inherit folders of a fixture that is
  // gone.
  const std::string savedBases = UpdaterConfig.m_basesFolder;
  const std::string savedBackup = UpdaterConfig.m_backupFolder;
  UpdaterConfig.m_basesFolder = bases;
  UpdaterConfig.m_backupFolder = tidewell.backup();
  EXPECT_TRUE(lists.ProcessChangedFiles(STRING(tidewell.backup()), true));
  // The program runs as a process of its own and sees what is on disk, so the cached list is
  // flushed before it starts.
  ProfileCache.Flush();
  UpdaterConfig.m_basesFolder = savedBases;
  UpdaterConfig.m_backupFolder = savedBackup;
  // Guards the callers: if the update had changed nothing, their check that a rollback brings
  // `before` back would pass without any rollback.
  EXPECT_NE(before, Digests(bases));
  return before;
}

// Exit code 10 stands for a bad command line, 75 for a folder or configuration file that can't be
// used. Between -h and -v the first one given wins: "-k -r -h -v" prints the usage, "-v -h" the
// version line.
TEST(TidewellProgram, OptionsAndEarlyFailures) {
  Tidewell tidewell;
  const std::string missing = tidewell.root() + "/none";
  // The program reports the folder with a slash added, so the expected text has one that the
  // argument lacks.
  const std::string notFound = "Path " + missing + "/ is not an existing directory.\n";
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string out;  // a part of standard output; "=" + text: all of it
    // A part of standard error; an empty string is part of any text and so checks nothing.
    std::string err;
  } cases[] = {
      {{"-h"}, 0, "   -e       display only critical errors.\n", ""},
      {{"-k", "-r", "-h", "-v"}, 0, "Usage: ", ""},
      {{"-v", "-h"}, 0, "=Velmora Tidewell 5.5.38/RELEASE build #35, compiled Apr 24 2007, 17:35:16\n", ""},
      {{"-z"}, 10, "=", "invalid option"},
      {{"-r", "-c"}, 10, "=", "requires an argument"},
      {{"-u", missing}, 75, "=" + notFound, ""},
      {{"-e", "-x", missing}, 75, "=" + notFound, ""},
      {{"-q", "-u", missing}, 75, "=", ""},
      {{"-u", tidewell.config_path()}, 75, "is not an existing directory.", ""},
      {{"-r", "-c", tidewell.root() + "/missing.conf"}, 75, "Could not load configuration file " + tidewell.root() +
                                                                "/missing.conf: ", ""},
      {{"-r", "-b", missing}, 75, "Can't set backup dir to " + missing + ": directory does not exists", ""},
      {{"-r", "-t", missing}, 75, "Can't set temp dir to " + missing, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    const Result result = tidewell.Run(c.args);
    // Stands before the first check of the result, so that a host where the program can't be run
    // this way skips the test instead of failing it.
    SKIP_IF_NO_NAMESPACE(result);
    EXPECT_EQ(c.exitCode, result.exitCode) << result.out << result.err;
    // The "=" is cut off before comparing, so "=" alone demands empty output, as for "-q -u" with
    // a missing folder.
    if (!c.out.empty() && c.out[0] == '=')
      EXPECT_EQ(c.out.substr(1), result.out);
    else
      EXPECT_TRUE(Contains(result.out, c.out)) << result.out;
    EXPECT_TRUE(Contains(result.err, c.err)) << result.err;
  }
}

// The product is looked up by ID 3827. No install information at all and information without that
// ID both end with 10, but with different messages.
TEST(TidewellProgram, InstallInformationChoosesTheProduct) {
  Tidewell tidewell;
  tidewell.SetInstallInfo("", false);
  Result result = tidewell.Run({"-r"});
  SKIP_IF_NO_NAMESPACE(result);
  EXPECT_EQ(10, result.exitCode);
  EXPECT_EQ("Can't load install info. No product installed\n", result.out);

  // The record points to a configuration that works but carries ID 3826, so the refusal can come
  // from the ID alone.
  tidewell.SetInstallInfo("[Other]\nID=3826\nDEFAULTCONFIG=" + tidewell.config_path() + "\nNAME=Other\n");
  result = tidewell.Run({"-r"});
  EXPECT_EQ(10, result.exitCode);
  EXPECT_EQ("Can't update product with ID=3827. Product not installed\n", result.out);

  // The record's configuration is used, -c replaces it.
  tidewell.SetInstallInfo("[Other]\nID=3826\nNAME=Other\n[Bases]\nID=3827\nDEFAULTCONFIG=/nowhere.conf\nNAME=B\n");
  result = tidewell.Run({"-r"});
  // The error names /nowhere.conf, which shows that the path came from the record with ID 3827 and
  // not from the first record.
  EXPECT_EQ(75, result.exitCode);
  EXPECT_TRUE(Contains(result.out, "Could not load configuration file /nowhere.conf")) << result.out;
  result = tidewell.Run({"-r", "-c", tidewell.config_path()});
  // 12 means that the configuration given with -c was loaded and the rollback then failed, as no
  // update was made here. The name 'B' still comes from the install record: -c replaces the
  // configuration, not the product.
  EXPECT_EQ(12, result.exitCode) << result.out;
  EXPECT_TRUE(Contains(result.out, "Rollback 'B' failed")) << result.out;
}

// A process that holds the pid file's lock, as a running updater does.
class LockHolder {
 public:
  // Returns once the child has reported over `ready` whether it got the lock. The child then
  // blocks on `release_` and so keeps the lock for as long as this object lives. After a failed
  // pipe or fork locked() is false.
  explicit LockHolder(const std::string& path) {
    int ready[2];
    if (pipe(ready) != 0 || pipe(release_) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      // Without this the child would hold a write end of the very pipe it waits on, would not see
      // its end, and the destructor would wait forever.
      close(release_[1]);
      int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
      // The zeroed start and length make the lock cover the whole file, however long it grows.
      struct flock lock = {};
      lock.l_type = F_WRLCK;
      lock.l_whence = SEEK_SET;
      // F_SETLK doesn't wait: when another process has the lock the child answers 'x' at once.
      char answer = fd >= 0 && fcntl(fd, F_SETLK, &lock) == 0 ? 'L' : 'x';
      // _exit, not exit: the forked copy of the test program must not flush the parent's buffered
      // output or run its exit handlers.
      if (write(ready[1], &answer, 1) != 1) _exit(1);
      char done;
      // Nothing is ever written to this pipe. The read returns 0 when the parent closes its end,
      // and the lock goes with the process.
      if (read(release_[0], &done, 1) < 0) _exit(1);
      _exit(0);
    }
    // With the parent's own write end closed, the read below returns 0 if the child died without
    // an answer, instead of blocking.
    close(ready[1]);
    close(release_[0]);
    if (read(ready[0], &locked_, 1) != 1) locked_ = 'x';
    close(ready[0]);
  }
  ~LockHolder() {
    // Closing comes first, since it is what lets the child finish; waiting first would hang. After
    // the wait the lock is free and no zombie remains.
    close(release_[1]);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  bool locked() const { return locked_ == 'L'; }

 private:
  int release_[2] = {-1, -1};
  pid_t pid_ = -1;
  char locked_ = 'x';
};

TEST(TidewellProgram, SitesAreListedUnlessAnotherUpdaterRuns) {
  Tidewell tidewell;
  Result result = tidewell.Run({"-q", "-s"});
  SKIP_IF_NO_NAMESPACE(result);
  EXPECT_EQ(0, result.exitCode) << result.out;
  // Without a usable sites file the built-in sites are listed, even under -q.
  const std::vector<std::string> lines = testsupport::ReadLines(tidewell.root() + "/out" + std::to_string(1));
  // The heading and ten sites.
  ASSERT_EQ(11u, lines.size()) << result.out;
  EXPECT_EQ("Update sites info (URL and regions)", lines[0]);
  for (size_t i = 1; i < lines.size(); ++i) EXPECT_TRUE(Contains(lines[i], "\t\t")) << lines[i];

  LockHolder other(tidewell.pid_path());
  // Without the lock the runs below would meet no other instance, and their failures would say
  // nothing about the rule.
  ASSERT_TRUE(other.locked());
  result = tidewell.Run({"-s"});
  EXPECT_EQ(11, result.exitCode);
  EXPECT_TRUE(Contains(result.out, "Other tidewell instance is running.")) << result.out;
  EXPECT_FALSE(Contains(result.out, "Update sites info"));
  result = tidewell.Run({"-r"});
  EXPECT_EQ(11, result.exitCode);
}

// A source's login is shown with a masked password, on standard output and
// in the report (which holds every trace line here); nothing is reached on
// loopback port 1.
TEST(TidewellProgram, SourceLoginsAreShownWithoutTheirPassword) {
  for (const std::string scheme : {"ftp", "http"}) {
    SCOPED_TRACE(scheme);
    // A new fixture for each scheme, so the report read below holds the lines of this run alone.
    Tidewell tidewell;
    const Result result = tidewell.Run({"-g", scheme + "://updater:s3cret@127.0.0.1:1/"});
    SKIP_IF_NO_NAMESPACE(result);
    EXPECT_EQ(10, result.exitCode) << result.out;
    const std::string report = ReadFile(tidewell.report_path());
    EXPECT_TRUE(Contains(result.out, "Update source selected '" + scheme + "://updater:****@127.0.0.1:1/'"))
        << result.out;
    EXPECT_TRUE(Contains(report, "updater:****@127.0.0.1:1/")) << report;
    EXPECT_FALSE(Contains(result.out + result.err + report, "s3cret")) << result.out << report;
  }
}

TEST(TidewellProgram, RollbackRestoresThePreviousSetOnceAndRunsThePostCommand) {
  Tidewell tidewell;
  const auto before = MakeUpdatedSet(tidewell);
  const std::string post = tidewell.root() + "/post";
  // The command appends, so a second execution would leave "ran" twice in the file; the check
  // after the failed run relies on that.
  tidewell.Set("updater.options", "PostUpdateCmd", "echo ran >> " + post);
  Result result = tidewell.Run({"-r"});
  SKIP_IF_NO_NAMESPACE(result);
  // A successful rollback exits with 1, not 0.
  EXPECT_EQ(1, result.exitCode) << result.out << ReadFile(tidewell.report_path());
  EXPECT_EQ(before, Digests(tidewell.bases()));
  EXPECT_TRUE(Contains(result.out, "Rollback 'Test Bases' completed successfully\n")) << result.out;
  EXPECT_TRUE(Contains(result.out, "Command echo ran >> " + post + " was executed with code 0\n"));
  EXPECT_EQ("ran\n", ReadFile(post));
  EXPECT_FALSE(FileExists(tidewell.backup())) << "the backups go with the list";
  EXPECT_FALSE(FileExists(tidewell.pid_path()));
  EXPECT_TRUE(Digests(tidewell.temp()).empty()) << "no temporary file is left";

  // The first rollback removed the backup folder with its list, so this one has nothing to go back
  // to and must leave the set as it is.
  result = tidewell.Run({"-r"});
  EXPECT_EQ(12, result.exitCode);
  EXPECT_TRUE(Contains(result.out, "Rollback 'Test Bases' failed\n")) << result.out;
  EXPECT_EQ("ran\n", ReadFile(post)) << "no post command after a failed run";
  EXPECT_EQ(before, Digests(tidewell.bases()));
}

// A command that returns nonzero or can't be started turns the 1 of a successful rollback into 30.
// With -k the same "exit 3" leaves it at 1, as does an empty command.
TEST(TidewellProgram, PostCommandDecidesTheExitCodeOfASuccessfulRun) {
  struct Case {
    const char* command;
    std::vector<std::string> args;
    int exitCode;
    const char* line;
  } cases[] = {
      {"exit 3", {"-r"}, 30, "Command exit 3 was executed with code 3\n"},
      {"exit 3", {"-r", "-k"}, 1, ""},
      {"", {"-r"}, 1, ""},
      {"/nonexistent/command", {"-r"}, 30, "Can't exec command '/nonexistent/command'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.back());
    Tidewell tidewell;
    const auto before = MakeUpdatedSet(tidewell);
    tidewell.Set("updater.options", "PostUpdateCmd", c.command);
    const Result result = tidewell.Run(c.args);
    SKIP_IF_NO_NAMESPACE(result);
    EXPECT_EQ(c.exitCode, result.exitCode) << result.out;
    EXPECT_TRUE(Contains(result.out, c.line)) << result.out;
    // Holds for the cases with exit code 30 too: a failing command doesn't undo the rollback.
    EXPECT_EQ(before, Digests(tidewell.bases()));
  }
}

// The lines of an `ls -l` of descriptors that lead to a command script
// ("<base>/kd<hex>.tmp").
int ScriptLinks(const std::string& listing) {
  int count = 0;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    // A line ending in "-> /tmp/kd1f.tmp" counts, one ending in "-> /dev/null" doesn't. The ".tmp"
    // need not end the line, so a script already unlinked, which /proc shows with " (deleted)"
    // after its name, counts as well.
    const size_t name = line.rfind("/kd");
    if (name != std::string::npos && line.find(".tmp", name) != std::string::npos) ++count;
  }
  return count;
}

// The post command runs from its script, and neither it nor what it starts
// holds a descriptor of the script.
TEST(TidewellProgram, PostCommandHoldsNoDescriptorOfItsScript) {
  Tidewell tidewell;
  MakeUpdatedSet(tidewell);
  const std::string started = tidewell.root() + "/started";
  const std::string shell = tidewell.root() + "/shell";
  // /proc/self is the `ls` that reads it, so the first listing shows what a started program
  // inherits. $$ is the shell's own process ID, so the second shows what the shell itself holds.
  const std::string post = "ls -l /proc/self/fd > " + started + "; ls -l /proc/$$/fd/ > " + shell;
  tidewell.Set("updater.options", "PostUpdateCmd", post);
  const Result result = tidewell.Run({"-r"});
  SKIP_IF_NO_NAMESPACE(result);
  EXPECT_EQ(1, result.exitCode) << result.out << ReadFile(tidewell.report_path());
  EXPECT_TRUE(Contains(result.out, "Command " + post + " was executed with code 0\n")) << result.out;
  const std::string listed = ReadFile(started);
  EXPECT_TRUE(Contains(listed, " 0 -> /dev/null\n")) << listed;
  EXPECT_EQ(0, ScriptLinks(listed)) << "a program of the command holds its script:\n" << listed;
  // The shell itself holds one, the descriptor it reads through.
  const std::string own = ReadFile(shell);
  EXPECT_EQ(1, ScriptLinks(own)) << own;
}

// No update is made, so each run fails with 12 and has a failure line to print or to hold back. -q
// and the KeepSilent option must silence even that line; -e keeps it and drops the rest.
TEST(TidewellProgram, OutputModes) {
  struct Case {
    std::vector<std::string> args;
    bool keepSilent;
    std::vector<std::string> printed;  // in this order
    std::vector<std::string> absent;
  } cases[] = {
      {{"-r"},
       false,
       {"Velmora Tidewell 5.5.38/RELEASE build #35\n", "Configuration file: ", "=== Rollback task started\n",
        "Rollback 'Test Bases' failed\n"},
       {}},
      {{"-r", "-e"}, false, {"Rollback 'Test Bases' failed\n"}, {"Velmora", "Configuration file", "==="}},
      {{"-r", "-q"}, false, {}, {"Rollback"}},
      {{"-r"}, true, {}, {"Rollback"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back() + (c.keepSilent ? " KeepSilent" : ""));
    Tidewell tidewell;
    if (c.keepSilent) tidewell.Set("updater.options", "KeepSilent", "yes");
    const Result result = tidewell.Run(c.args);
    SKIP_IF_NO_NAMESPACE(result);
    EXPECT_EQ(12, result.exitCode);
    // Each search starts behind the previous match, which checks the order. After a miss `at`
    // stays, so the remaining lines are still looked for.
    size_t at = 0;
    for (const std::string& line : c.printed) {
      const size_t found = result.out.find(line, at);
      EXPECT_NE(std::string::npos, found) << line << " in\n" << result.out;
      if (found != std::string::npos) at = found + line.size();
    }
    // A single expected line must be the whole output, and no expected line means empty output.
    // The longer list is checked for presence and order only.
    if (c.printed.size() == 1) {
      EXPECT_EQ(c.printed[0], result.out);
    } else if (c.printed.empty()) {
      EXPECT_EQ("", result.out);
    }
    for (const std::string& part : c.absent) EXPECT_FALSE(Contains(result.out, part)) << result.out;
    // The report log gets the lines whatever the mode.
    EXPECT_TRUE(Contains(ReadFile(tidewell.report_path()), "Rollback 'Test Bases' failed"));
  }
}

size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  // Moves on by one character, so overlapping matches count: "aa" is found twice in "aaa".
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST(TidewellProgram, ReportFileStartsEmptyUnlessAppendingAndMinusLAppends) {
  Tidewell tidewell;
  const std::string failed = "Rollback 'Test Bases' failed";
  tidewell.Set("updater.report", "Append", "no");
  Result result = tidewell.Run({"-q", "-r"});
  SKIP_IF_NO_NAMESPACE(result);
  result = tidewell.Run({"-q", "-r"});
  EXPECT_EQ(12, result.exitCode);
  // Two runs each wrote the failure line; finding one shows that the second run emptied the file
  // first.
  EXPECT_EQ(1u, Count(ReadFile(tidewell.report_path()), failed));

  // -l keeps appending to its own file; the configured one is not used.
  unlink(tidewell.report_path().c_str());
  const std::string other = tidewell.root() + "/other.log";
  tidewell.Run({"-q", "-r", "-l", other});
  tidewell.Run({"-q", "-r", "-l", other});
  EXPECT_EQ(2u, Count(ReadFile(other), failed));
  EXPECT_FALSE(FileExists(tidewell.report_path()));
}

// Run as root with User and Group set, the updater keeps no group of root.
TEST(TidewellProgram, DroppedPrivilegesKeepNoSupplementaryGroup) {
  struct passwd* user = getpwnam("nobody");
  struct group* group = getgrnam("nogroup");
  if (geteuid() != 0 || !user || !group) GTEST_SKIP() << "needs root and the nobody user and nogroup group";
  // getpwnam and getgrnam return static storage that later calls may overwrite, so the numbers are
  // copied at once.
  const uid_t uid = user->pw_uid;
  const gid_t gid = group->gr_gid;
  Tidewell tidewell;
  const auto before = MakeUpdatedSet(tidewell);
  // Root made these files and folders, but the rollback runs as nobody: that account must be able
  // to pass through the root folder, and to create and remove entries in the folders below.
  chmod(tidewell.root().c_str(), 0755);
  for (const std::string& folder : {tidewell.bases(), tidewell.bases() + "sub/", tidewell.root() + "/backup/",
                                    tidewell.backup(), tidewell.run()})
    chmod(folder.c_str(), 0777);
  // The temporary base is the account's own: one that others could write
  // is refused.
  ASSERT_EQ(0, chown(tidewell.temp().c_str(), uid, gid));
  std::vector<STRING> backups;
  EnumerateFolder(STRING(tidewell.backup()), backups, nullptr, true);
  for (const STRING& entry : backups) chmod(entry.GetString().c_str(), 0777);
  // Lies in the run folder, opened to all above, because the post command writes it with the
  // dropped privileges.
  const std::string ids = tidewell.run() + "ids";
  tidewell.Set("options", "User", "nobody");
  tidewell.Set("options", "Group", "nogroup");
  tidewell.Set("updater.options", "PostUpdateCmd", "id -u > " + ids + "; id -G >> " + ids);
  const Result result = tidewell.Run({"-r"});
  SKIP_IF_NO_NAMESPACE(result);
  EXPECT_EQ(1, result.exitCode) << result.out << ReadFile(tidewell.report_path());
  EXPECT_EQ(before, Digests(tidewell.bases()));
  // `id -G` prints all groups on one line. With uid and gid 65534 the file must read "65534"
  // twice, on two lines; a group kept from root would show as a further number on the second.
  EXPECT_EQ(std::to_string(uid) + "\n" + std::to_string(gid) + "\n", ReadFile(ids));
}

}  // namespace
