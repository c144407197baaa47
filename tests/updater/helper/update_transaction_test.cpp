#include "updater/helper/update_transaction.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"
#include "tests/updater/helper/RecordingLog.h"
#include "tests/updater/helper/TransactionTestSupport.h"

namespace {

using namespace transactiontest;

// The steps of an undisturbed run of the fixture, and the step that removes
// the journal (the moment the commit is finished).
struct StepCount {
  int total = 0;
  int journalRemoved = 0;
};

StepCount CountSteps() {
  TransactionFixture fixture;
  StepCount count;
  const std::string journalPath = fixture.backup + UpdaterTransaction::kJournalName;
  HookGuard guard([&count, &journalPath](TransactionStep step, const std::string& path) {
    ++count.total;
    if (step == TransactionStep::kUnlink && path == journalPath) count.journalRemoved = count.total;
    return true;
  });
  RecordingJournal journal;
  std::vector<ChangedFile> changed;
  EXPECT_EQ(0, fixture.Run(nullptr, journal, changed));
  return count;
}


TEST(UpdaterTransaction, CommitsTheWholeSetAndKeepsPathKeepingBackups) {
  TransactionFixture fixture;
  RecordingLog log;
  RecordingJournal journal;
  std::vector<ChangedFile> changed(3);
  ASSERT_EQ(0, fixture.Run(&log, journal, changed)) << log.All();

  EXPECT_EQ(fixture.newSet, Files(fixture.product));
  // Same name in two folders: two backups; the add onto an existing file and
  // the removed file are backed up too. Nothing else is left there.
  const std::map<std::string, std::string> backups = {{"files/bases/a.avc", "old bases a"},
                                                      {"files/bin/a.avc", "old bin a"},
                                                      {"files/bases/over.dat", "old over"},
                                                      {"files/bases/gone.avc", "old gone"}};
  EXPECT_EQ(backups, Files(fixture.backup));

  const std::string bases = fixture.product + "bases/";
  EXPECT_EQ((std::vector<std::string>{"51:" + bases + "a.avc", "51:" + fixture.product + "bin/a.avc",
                                      "49:" + bases + "fresh.kdc", "49:" + bases + "over.dat",
                                      "50:" + bases + "gone.avc"}),
            journal.events);
  ASSERT_EQ(6u, changed.size());
  const std::vector<std::pair<std::string, int>> expected = {{"a.avc", 1},     {"a.avc", 1},    {"keep.avc", 0},
                                                             {"fresh.kdc", 2}, {"over.dat", 2}, {"gone.avc", 3}};
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(expected[i].first, changed[i].file.m_name.GetString());
    EXPECT_EQ(expected[i].second, changed[i].status);
  }
  EXPECT_TRUE(log.Has("helper/update_transaction|9|** Running file transaction, size 6 **"));
  EXPECT_TRUE(log.Has("** File transaction finished with no error **"));
  EXPECT_TRUE(log.Has("ignoring unchanged file"));
}

// Each file operation of the run fails once in turn: the run either brings
// everything back (the installed set is the old one, no journal, no
// temporary name, no backup of its own) or, when only the very last folder
// sync failed, stands as committed.
TEST(UpdaterTransaction, EveryFailedStepLeavesTheOldSetOrTheNewOne) {
  const StepCount steps = CountSteps();
  ASSERT_GT(steps.total, 20);
  for (int n = 1; n <= steps.total; ++n) {
    SCOPED_TRACE("failing step " + std::to_string(n));
    TransactionFixture fixture;
    RecordingLog log;
    RecordingJournal journal;
    std::vector<ChangedFile> changed;
    int result;
    {
      int seen = 0;
      HookGuard guard([&seen, n](TransactionStep, const std::string&) { return ++seen != n; });
      result = fixture.Run(&log, journal, changed);
    }
    if (result == 0) {
      EXPECT_GT(n, steps.journalRemoved);
      EXPECT_EQ(fixture.newSet, Files(fixture.product));
      continue;
    }
    EXPECT_EQ(1, result) << log.All();
    EXPECT_TRUE(changed.empty());
    EXPECT_EQ(fixture.oldSet, Files(fixture.product)) << log.All();
    EXPECT_TRUE(Files(fixture.backup).empty()) << log.All();
    EXPECT_TRUE(log.Has("** Transaction error, trying to rollback **"));
    // The failing atom (or the journal) is named with event 18.
    bool failureReported = false;
    for (const std::string& event : journal.events) failureReported |= event.compare(0, 3, "18:") == 0;
    EXPECT_TRUE(failureReported);
  }
}

// Runs the fixture's transaction in a child process that ends itself at
// step `n`: the child's exit status, 7 when it ended at the step and 0 when
// it ran through (-1 when it could not be run or ended otherwise).
template <typename Fixture>
int RunEndingAtStep(Fixture& fixture, int n) {
  fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    int seen = 0;
    SetTransactionFaultHook([&seen, n](TransactionStep, const std::string&) {
      if (++seen == n) _exit(7);
      return true;
    });
    RecordingJournal journal;
    std::vector<ChangedFile> changed;
    _exit(fixture.Run(nullptr, journal, changed) == 0 ? 0 : 1);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The process ends at each step in turn; the next run's recovery leaves the
// old set, or the new one once the journal was removed.
TEST(UpdaterTransaction, EveryCrashIsRecoveredToTheOldSetOrTheNewOne) {
  const StepCount steps = CountSteps();
  for (int n = 1; n <= steps.total + 1; ++n) {
    SCOPED_TRACE("crash at step " + std::to_string(n));
    TransactionFixture fixture;
    EXPECT_EQ(n <= steps.total ? 7 : 0, RunEndingAtStep(fixture, n));

    RecordingLog log;
    RecordingJournal journal;
    ASSERT_TRUE(UpdaterTransaction::Recover(fixture.Folders(), &log, &journal)) << log.All();
    if (n > steps.journalRemoved) {
      EXPECT_EQ(fixture.newSet, Files(fixture.product));
      EXPECT_EQ(4u, Files(fixture.backup).size());
      EXPECT_TRUE(journal.events.empty());
    } else {
      EXPECT_EQ(fixture.oldSet, Files(fixture.product)) << log.All();
      EXPECT_TRUE(Files(fixture.backup).empty()) << log.All();
    }
    for (const std::string& event : journal.events) EXPECT_EQ("52:", event.substr(0, 3));
  }
}

// A journal left by a killed run is undone by the next run before its own
// atoms, which then commit normally.
TEST(UpdaterTransaction, RunRecoversALeftJournalFirst) {
  TransactionFixture fixture;
  const std::string journalPath = fixture.backup + UpdaterTransaction::kJournalName;
  // Ends after the first file of the commit was renamed into place.
  ASSERT_TRUE(KilledAtRename(fixture, 3));
  ASSERT_TRUE(FileExists(journalPath));
  EXPECT_EQ("new bases a, longer than before", ReadFile(fixture.product + "bases/a.avc"));

  RecordingLog log;
  RecordingJournal journal;
  std::vector<ChangedFile> changed;
  ASSERT_EQ(0, fixture.Run(&log, journal, changed)) << log.All();
  EXPECT_TRUE(log.Has("Unfinished file transaction found"));
  EXPECT_TRUE(log.Has("|2|A run was cut short while replacing files in '" + fixture.product +
                      "': its changes were undone"))
      << log.All();
  EXPECT_EQ("52:" + fixture.product + "bases/a.avc", journal.events.front());
  EXPECT_EQ(fixture.newSet, Files(fixture.product));
  EXPECT_EQ("old bases a", ReadFile(fixture.backup + "files/bases/a.avc"));
  EXPECT_FALSE(FileExists(journalPath));
}

// The fixture with the rollback state of an earlier run: the backup folder
// holds an older copy and a list; the run's copies and its new list are
// staged beside it and take their place in the finishing steps.
struct SwapFixture : TransactionFixture {
  SwapFixture() {
    stagingCopies = dir.path() + "/backup.new/";
    mkdir((backup + "files").c_str(), 0700);
    mkdir((backup + "files/bases").c_str(), 0700);
    WriteFile(backup + "files/bases/a.avc", "copy of an older a");
    WriteFile(backup + "list", "old list");
    WriteFile(backup + "stale", "left by an older run");
    oldRollback = Files(backup);
  }

  int Run(RecordingLog* log, RecordingJournal& journal, std::vector<ChangedFile>& changed) {
    UpdaterTransaction transaction(log, &journal, backup, product);
    Fill(transaction);
    transaction.SetRollbackLocation(stagingCopies);
    const std::string staged = stagingCopies;
    const std::string kept = backup;
    transaction.SetFinish([staged, kept]() {
      WriteFile(staged + "list", "new list");
      return std::vector<FinishStep>{{FinishStep::kReplace, staged + "files", kept + "files"},
                                     {FinishStep::kReplace, staged + "list", kept + "list"},
                                     {FinishStep::kRemove, "", kept + "stale"},
                                     {FinishStep::kRemove, "", staged.substr(0, staged.size() - 1)}};
    });
    return transaction.Run(changed);
  }

  std::string stagingCopies;
  std::map<std::string, std::string> oldRollback;
  const std::map<std::string, std::string> newRollback = {{"files/bases/a.avc", "old bases a"},
                                                          {"files/bin/a.avc", "old bin a"},
                                                          {"files/bases/over.dat", "old over"},
                                                          {"files/bases/gone.avc", "old gone"},
                                                          {"list", "new list"}};
};

// The process ends at each step in turn, the finishing steps included: after
// the recovery the old files stand with the old copies and list, or the new
// files with the new ones; never the new files with the old list. Nothing
// of the run is left.
TEST(UpdaterTransaction, EveryCrashLeavesTheFilesWithTheirOwnRollbackState) {
  int total = 0;
  int installed = 0;  // the step that writes the "installed" line
  {
    SwapFixture fixture;
    const std::string journalPath = fixture.backup + UpdaterTransaction::kJournalName;
    int journalWrites = 0;
    HookGuard guard([&](TransactionStep step, const std::string& path) {
      ++total;
      if (step == TransactionStep::kWrite && path == journalPath && ++journalWrites == 2) installed = total;
      return true;
    });
    RecordingJournal journal;
    std::vector<ChangedFile> changed;
    ASSERT_EQ(0, fixture.Run(nullptr, journal, changed));
    EXPECT_EQ(fixture.newSet, Files(fixture.product));
    EXPECT_EQ(fixture.newRollback, Files(fixture.backup));
    EXPECT_FALSE(FileExists(fixture.stagingCopies));
  }
  ASSERT_GT(installed, 0);
  for (int n = 1; n <= total + 1; ++n) {
    SCOPED_TRACE("crash at step " + std::to_string(n));
    SwapFixture fixture;
    EXPECT_EQ(n <= total ? 7 : 0, RunEndingAtStep(fixture, n));

    RecordingLog log;
    RecordingJournal journal;
    ASSERT_TRUE(UpdaterTransaction::Recover(fixture.Folders(), &log, &journal)) << log.All();
    // What a run that never installed its files staged goes, as the updater
    // removes it.
    ASSERT_TRUE(RemoveTreeDurable(fixture.stagingCopies));
    if (n > installed) {
      EXPECT_EQ(fixture.newSet, Files(fixture.product)) << log.All();
      EXPECT_EQ(fixture.newRollback, Files(fixture.backup)) << log.All();
      EXPECT_TRUE(journal.events.empty());
    } else {
      EXPECT_EQ(fixture.oldSet, Files(fixture.product)) << log.All();
      EXPECT_EQ(fixture.oldRollback, Files(fixture.backup)) << log.All();
    }
    // No journal and no temporary name anywhere.
    for (const std::string& folder : {fixture.product + "bases/", fixture.product + "bin/", fixture.backup}) {
      for (const auto& file : Files(folder)) {
        EXPECT_EQ(std::string::npos, file.first.find(".tw")) << folder << file.first;
        EXPECT_EQ(std::string::npos, file.first.find("journal")) << folder << file.first;
      }
    }
  }
}

// A failing finishing step leaves the journal: the new files stand, and the
// next recovery completes the steps.
TEST(UpdaterTransaction, AFailedFinishingStepIsCompletedByTheNextRecovery) {
  SwapFixture fixture;
  RecordingLog log;
  RecordingJournal journal;
  std::vector<ChangedFile> changed;
  {
    const std::string target = fixture.backup + "list";
    HookGuard guard([&target](TransactionStep step, const std::string& path) {
      return !(step == TransactionStep::kRename && path == target);
    });
    EXPECT_EQ(0, fixture.Run(&log, journal, changed)) << log.All();
  }
  EXPECT_EQ(fixture.newSet, Files(fixture.product));
  EXPECT_TRUE(FileExists(fixture.backup + UpdaterTransaction::kJournalName));
  EXPECT_TRUE(log.Has("the next run completes it")) << log.All();
  EXPECT_TRUE(UpdaterTransaction::Recover(fixture.Folders(), &log, &journal));
  EXPECT_TRUE(log.Has("Unfinished file transaction completed"));
  // The one line at the default report level: what was found and done.
  EXPECT_TRUE(log.Has("|2|A run was cut short after installing its files in '" + fixture.product +
                      "': its transaction was completed"))
      << log.All();
  EXPECT_EQ(fixture.newRollback, Files(fixture.backup));
  EXPECT_FALSE(FileExists(fixture.stagingCopies));
}

// The undo lines name each step; a journal with an operation this code
// never writes is refused and kept.
TEST(UpdaterTransaction, UndoLinesAndAnUnexpectedOperation) {
  TransactionFixture fixture;
  RecordingLog log;
  RecordingJournal journal;
  std::vector<ChangedFile> changed;
  {
    // The last atom's removal fails: the others are undone.
    const std::string gone = fixture.product + "bases/gone.avc";
    HookGuard guard([&gone](TransactionStep step, const std::string& path) {
      return !(step == TransactionStep::kUnlink && path == gone);
    });
    EXPECT_EQ(1, fixture.Run(&log, journal, changed));
  }
  EXPECT_EQ(fixture.oldSet, Files(fixture.product));
  EXPECT_TRUE(log.Has("helper/update_transaction|9|Replacing backup file transaction atom: operation = 'Modified'"))
      << log.All();
  EXPECT_TRUE(log.Has("|9|Adding backup file transaction atom: operation = 'Added'")) << log.All();
  EXPECT_TRUE(log.Has("|9|\tRestored")) << log.All();

  const std::string journalPath = fixture.backup + UpdaterTransaction::kJournalName;
  const std::string a = fixture.product + "bases/a.avc";
  WriteFile(journalPath, "transaction journal 2\natom 7 1 " + std::to_string(a.size()) + ":" + a +
                             " 0: 0: 0: 0: \nend\ncommit\n");
  RecordingLog recovery;
  EXPECT_FALSE(UpdaterTransaction::Recover(fixture.Folders(), &recovery, &journal));
  EXPECT_TRUE(recovery.Has("|1|Transaction journal '" + journalPath +
                           "' refused, it holds an atom of unknown operation 7"))
      << recovery.All();
  EXPECT_TRUE(FileExists(journalPath));
}

// A copy that the full disk stops: the run is undone and the failure event
// names the system's error text.
TEST(UpdaterTransaction, ADiskFullFailureNamesItsCause) {
  TransactionFixture fixture;
  RecordingJournal journal;
  std::vector<ChangedFile> changed;
  {
    HookGuard guard([](TransactionStep step, const std::string& path) {
      if (step == TransactionStep::kCopy && path.find(".new") != std::string::npos) {
        errno = ENOSPC;
        return false;
      }
      return true;
    });
    EXPECT_EQ(1, fixture.Run(nullptr, journal, changed));
  }
  EXPECT_EQ(fixture.oldSet, Files(fixture.product));
  const std::string expected = "18:" + fixture.product + "bases/a.avc (" + std::strerror(ENOSPC) + ")";
  EXPECT_NE(journal.events.end(), std::find(journal.events.begin(), journal.events.end(), expected))
      << ::testing::PrintToString(journal.events);
}

TEST(UpdaterTransaction, FailuresBeforeAnyChange) {
  struct Case {
    const char* what;
    int operation;
    const char* name;
    int result;
    const char* line;
  };
  const Case cases[] = {
      {"unknown operation", 7, "a.avc", 2, "** Error: unknown atomic file operation '7' **"},
      {"missing original", kFileModified, "absent.avc", 1, "original file does not exist"},
      {"name leaving its folder", kFileAdded, "..", 1, "file name not allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TransactionFixture fixture;
    RecordingLog log;
    RecordingJournal journal;
    UpdaterTransaction transaction(&log, &journal, fixture.backup, fixture.product);
    transaction.AddAtom(kFileModified, fixture.product + "bin/", fixture.staging + "bin/", fixture.backup,
                        Named("a.avc"));
    transaction.AddAtom(c.operation, fixture.product + "bases/", fixture.staging + "bases/", fixture.backup,
                        Named(c.name));
    std::vector<ChangedFile> changed(1);
    EXPECT_EQ(c.result, transaction.Run(changed));
    EXPECT_TRUE(changed.empty());
    EXPECT_TRUE(log.Has(c.line)) << log.All();
    EXPECT_EQ(fixture.oldSet, Files(fixture.product));
    EXPECT_TRUE(Files(fixture.backup).empty());
    if (c.result == 1) {
      EXPECT_TRUE(log.Has("** File transaction rolled back **"));
    }
  }
}

TEST(UpdaterTransaction, EmptyTransactionAndNoLog) {
  RecordingLog log;
  RecordingJournal journal;
  UpdaterTransaction empty(&log, &journal);
  std::vector<ChangedFile> changed(2);
  EXPECT_EQ(0, empty.Run(changed));
  EXPECT_TRUE(changed.empty());
  EXPECT_TRUE(log.Has("** Running file transaction, size 0 **"));
  EXPECT_TRUE(log.Has("** File transaction finished with no error **"));

  // Without a Log every journal report still happens.
  TransactionFixture fixture;
  RecordingJournal silent;
  EXPECT_EQ(0, fixture.Run(nullptr, silent, changed));
  EXPECT_EQ(5u, silent.events.size());
}

TEST(UpdaterTransaction, AtomListEditing) {
  RecordingLog log;
  RecordingJournal journal;
  UpdaterTransaction transaction(&log, &journal);
  FileInfo a = Named("a");
  a.m_application = "app1";
  a.m_components = {"c1", "c2"};
  FileInfo b = Named("b");
  b.m_components = {"c3"};
  FileInfo c = Named("c");
  c.m_components = {"c2", "c4"};
  FileInfo d = Named("d");
  FileInfo e = Named("e");
  e.m_components = {"c3", "c2"};
  transaction.AddAtom(kFileModified, "/x/", "/n/", "/r/", a);
  // Same name and locations: dropped whatever its operation and rollback.
  transaction.AddAtom(kFileDeleted, "/x/", "/n/", "/other/", a);
  transaction.AddAtom(kFileModified, "/y/", "/n/", "/r/", a);
  transaction.AddAtom(kFileAdded, "/x/", "/n/", "/r/", b);
  transaction.AddAtom(kFileAdded, "/x/", "/n/", "/r/", c);
  transaction.AddAtom(kFileAdded, "/x/", "/n/", "/r/", d);
  transaction.AddAtom(kFileAdded, "/x/", "/n/", "/r/", e);
  EXPECT_EQ(6u, transaction.Atoms().size());
  EXPECT_TRUE(log.Has("Duplicate of atom is not added to transaction"));

  transaction.RemoveByApplicationId("");
  EXPECT_EQ(6u, transaction.Atoms().size());

  // b (its one identifier) and e (all of its) go; a keeps c1, c keeps c4.
  transaction.RemoveOptionalComponents({"c2", "c3"});
  ASSERT_EQ(4u, transaction.Atoms().size());
  EXPECT_EQ((std::vector<STRING>{"c1"}), transaction.Atoms()[0].m_file.m_components);
  EXPECT_EQ((std::vector<STRING>{"c4"}), transaction.Atoms()[2].m_file.m_components);
  EXPECT_TRUE(log.Has("with Component Identifier 'c3'"));
  EXPECT_TRUE(log.Has("because all its Component Identifiers are optional"));
  transaction.RemoveOptionalComponents({"c4"});
  transaction.RemoveByApplicationId("app1");
  ASSERT_EQ(1u, transaction.Atoms().size());
  EXPECT_EQ("d", transaction.Atoms()[0].m_file.m_name.GetString());
  EXPECT_TRUE(log.Has("Removed optional file from transaction with Application Identifier 'app1'"));
}

TEST(UpdaterTransaction, TextsAndBackupPaths) {
  EXPECT_EQ("success transaction", TransactionResultName(0).GetString());
  EXPECT_EQ("transaction rolled back", TransactionResultName(1).GetString());
  EXPECT_EQ("transaction crashed", TransactionResultName(2).GetString());
  EXPECT_EQ("unknown transaction result code 9", TransactionResultName(9).GetString());

  TransactionAtom atom(kFileAdded, Named("f"), "/cur/", "/new/", "/rb/");
  const std::string text = atom.ToString().GetString();
  EXPECT_EQ(0u, text.find("file transaction atom: operation = 'Added', file = '"));
  EXPECT_NE(std::string::npos,
            text.find("\n\t\t\tcurrent location = '/cur/', new location = '/new/', rollback = '/rb/'"));

  EXPECT_EQ("/rb/files/bases/sub/f",
            UpdaterTransaction::BackupPath("/rb/", "/opt/p/", "/opt/p/bases/sub/", "f").GetString());
  EXPECT_EQ("/rb/files/other/etc/x/f",
            UpdaterTransaction::BackupPath("/rb/", "/opt/p/", "/etc/x/", "f").GetString());
  // The rollback list beside the backups cannot be taken by a backup.
  EXPECT_EQ("/rb/files/rollback.conf",
            UpdaterTransaction::BackupPath("/rb/", "/opt/p/", "/opt/p/", "rollback.conf").GetString());
}

}  // namespace
