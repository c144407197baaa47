// The file transaction's operations by descriptor (TransactionReach.h), as
// a run and a recovery use them: what stands in the place of a file, and
// the mode bits of the copies.
#include "updater/helper/update_transaction.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"
#include "tests/updater/helper/RecordingLog.h"
#include "tests/updater/helper/TransactionTestSupport.h"

namespace {

using namespace transactiontest;

// Another account that can write the product folder puts a link to a
// folder or file outside, or a FIFO, in the place of what a run or a
// recovery changes: neither follows it nor opens it, nothing outside
// changes, and the error names the path.
TEST(UpdaterTransaction, ALinkOrFifoInTheProductFolderStopsTheRunAndTheRecovery) {
  const struct {
    const char* name;
    const char* replaced;  // below the product folder
    bool killedAfterCommit;  // else planted before a run
  } cases[] = {
      {"folder to a link before a run", "bases", false},
      {"file to a link before a run", "bases/a.avc", false},
      {"file to a FIFO before a run", "bases/a.avc", false},
      {"folder to a link before the recovery", "bases", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TransactionFixture fixture;
    const std::string outside = fixture.dir.path() + "/outside/";
    mkdir(outside.c_str(), 0700);
    for (const char* name : {"a.avc", "fresh.kdc", "gone.avc", "over.dat", "keep.avc"})
      WriteFile(outside + name, std::string("outside ") + name);
    const std::map<std::string, std::string> outsideBefore = Files(outside);
    const std::string journalPath = fixture.backup + UpdaterTransaction::kJournalName;
    if (c.killedAfterCommit) {
      ASSERT_TRUE(KilledAtRename(fixture, 4));
    }
    const std::string path = fixture.product + c.replaced;
    const bool folder = std::string(c.replaced) == "bases";
    if (folder) {
      ASSERT_EQ(0, rename(path.c_str(), (fixture.dir.path() + "/moved").c_str()));
      // The names of the run's temporary files are there too.
      std::map<std::string, std::string> moved = Files(fixture.dir.path() + "/moved/");
      for (const auto& file : moved) WriteFile(outside + file.first, "outside " + file.first);
      ASSERT_EQ(0, symlink(outside.c_str(), path.c_str()));
    } else {
      ASSERT_EQ(0, unlink(path.c_str()));
      if (std::string(c.name).find("FIFO") != std::string::npos) {
        ASSERT_EQ(0, mkfifo(path.c_str(), 0600));
      } else {
        ASSERT_EQ(0, symlink((outside + "a.avc").c_str(), path.c_str()));
      }
    }
    const std::map<std::string, std::string> outsideNow = Files(outside);
    RecordingLog log;
    RecordingJournal journal;
    if (c.killedAfterCommit) {
      EXPECT_FALSE(UpdaterTransaction::Recover(fixture.Folders(), &log, &journal));
      EXPECT_TRUE(FileExists(journalPath)) << "kept for a later try";
    } else {
      std::vector<ChangedFile> changed;
      EXPECT_EQ(kTransactionRolledBack, fixture.Run(&log, journal, changed)) << log.All();
      EXPECT_FALSE(FileExists(journalPath));
      EXPECT_TRUE(Files(fixture.backup).empty()) << "no copy of what is outside";
    }
    EXPECT_TRUE(log.Has("'" + path + "': ")) << log.All();
    EXPECT_EQ(outsideNow, Files(outside));
    for (const auto& file : outsideBefore) EXPECT_EQ(file.second, ReadFile(outside + file.first));
  }
}

// The mode bits of every file below `root` that is not a folder, in octal,
// by relative path.
std::map<std::string, std::string> Modes(const std::string& root) {
  std::map<std::string, std::string> modes;
  for (const auto& file : Files(root)) {
    struct stat info;
    char octal[8] = "?";
    if (lstat((root + file.first).c_str(), &info) == 0)
      std::snprintf(octal, sizeof octal, "%04o", info.st_mode & 07777);
    modes[file.first] = octal;
  }
  return modes;
}

// Installed and new files carry set-user-ID and set-group-ID bits: no copy
// the transaction writes (backups, new versions, the old versions put back
// by the undo) takes either bit; each keeps its permission bits. A run that
// commits, and one whose last atom fails so that the others are undone.
TEST(UpdaterTransaction, CopiesNeverTakeASetIdBit) {
  const std::map<std::string, mode_t> planted = {
      {"product/bases/a.avc", 04755},    {"product/bin/a.avc", 02755},   {"product/bases/over.dat", 06750},
      {"product/bases/gone.avc", 04700}, {"staging/bases/a.avc", 06755}, {"staging/bases/fresh.kdc", 04711}};
  // Every file afterwards with its mode bits.
  const std::map<std::string, std::string> committed = {
      {"product/bases/a.avc", "0755"},        {"product/bin/a.avc", "0644"},
      {"product/bases/over.dat", "0644"},     {"product/bases/fresh.kdc", "0711"},
      {"product/bases/keep.avc", "0644"},     {"backup/files/bases/a.avc", "0755"},
      {"backup/files/bin/a.avc", "0755"},     {"backup/files/bases/over.dat", "0750"},
      {"backup/files/bases/gone.avc", "0700"}};
  const std::map<std::string, std::string> undone = {{"product/bases/a.avc", "0755"},
                                                     {"product/bin/a.avc", "0755"},
                                                     {"product/bases/over.dat", "0750"},
                                                     {"product/bases/gone.avc", "4700"},  // never copied
                                                     {"product/bases/keep.avc", "0644"}};
  for (const bool failing : {false, true}) {
    SCOPED_TRACE(failing ? "undone" : "committed");
    TransactionFixture fixture;
    const std::string root = fixture.dir.path() + "/";
    for (const auto& file : Files(root)) chmod((root + file.first).c_str(), 0644);
    for (const auto& file : planted)
      ASSERT_EQ(0, chmod((root + file.first).c_str(), file.second)) << file.first;
    RecordingLog log;
    RecordingJournal journal;
    std::vector<ChangedFile> changed;
    {
      const std::string last = fixture.product + "bases/gone.avc";
      HookGuard guard([failing, &last](TransactionStep step, const std::string& path) {
        return !(failing && step == TransactionStep::kUnlink && path == last);
      });
      ASSERT_EQ(failing ? 1 : 0, fixture.Run(&log, journal, changed)) << log.All();
    }
    std::map<std::string, std::string> found;
    for (const char* folder : {"product/", "backup/"}) {
      for (const auto& file : Modes(root + folder)) found[folder + file.first] = file.second;
    }
    EXPECT_EQ(failing ? undone : committed, found);
  }
}

}  // namespace
