#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"
#include "tests/updater/core/CoreTestSupport.h"
#include "updater/core/UpdateResult.h"
#include "updater/helper/Md5.h"
#include "updater/helper/local_file_common.h"

namespace {

using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::WriteFile;

// The host's list of one update, kept in a file so that what one process
// clears another one sees: the entries, or nothing once cleared.
class FileBackedLists : public UpdaterLists {
 public:
  FileBackedLists(const std::vector<FileInfo>& files, const std::string& marker, bool whole)
      : m_files(files), m_marker(marker), m_whole(whole) {}
  bool ProcessLocalUpdateInformation(const std::vector<FileInfo>&) override { return true; }
  bool ProcessChangedFiles(const STRING&, bool) override { return true; }
  // The cleared state is a file and not a member, because each rollback builds its own list object
  // and one of the tests runs the rollback in a child process.
  bool ClearChangedFiles() override {
    WriteFile(m_marker, "cleared");
    return true;
  }
  // Entries are appended, so whatever the caller already holds in the vector stays. A cleared list
  // still returns m_whole: with the default of true, the caller sees a sound but empty list, not a
  // damaged one.
  bool GetChangedFiles(std::vector<FileInfo>& out) override {
    if (!FileExists(m_marker)) out.insert(out.end(), m_files.begin(), m_files.end());
    return m_whole;
  }

 private:
  std::vector<FileInfo> m_files;
  std::string m_marker;
  bool m_whole;
};

class RollbackUpdater : public CoreTestUpdater {
 public:
  RollbackUpdater(const std::vector<FileInfo>& files, const std::string& marker, bool whole, Log* log)
      : CoreTestUpdater(STRING("Vantor:5.5"), log), m_files(files), m_marker(marker), m_whole(whole) {}
  JournalInterface* CreateJournal() override { return journal = new RecordingJournal; }
  // Replaces the list object of an earlier call, deleting it first so that repeated calls leak
  // nothing. Nothing is lost by this, as the new object looks at the same marker file.
  int GetUpdaterLists() override {
    delete m_updateLists;
    m_updateLists = new FileBackedLists(m_files, m_marker, m_whole);
    return 0;
  }

 private:
  std::vector<FileInfo> m_files;
  std::string m_marker;
  bool m_whole;
};

// An installed set that an update changed in one transaction: a.avc
// replaced, sub/d.avc added, c.avc removed; the backups lie in the backup
// folder and the list holds the changed files with the backups' digests.
class RollbackTest : public ::testing::Test {
 protected:
  // The paths are built from dir_, so dir_ has to stay declared before them: members are
  // initialised in the order of their declaration. Prepare runs here, so a test starts with the
  // update already made.
  RollbackTest() : bases_(dir_.path() + "/bases/"), backup_(dir_.path() + "/backup/data/") { Prepare(); }

  // Builds the state from scratch.
  void Prepare() {
    testsupport::RemoveTree(bases_);
    testsupport::RemoveTree(dir_.path() + "/backup");
    // A marker left by an earlier rollback would make the new list read as empty.
    unlink(Marker().c_str());
    CreatePath(STRING(bases_ + "sub/"), nullptr);
    CreatePath(STRING(backup_), nullptr);
    CreatePath(STRING(dir_.path() + "/new/"), nullptr);
    WriteFile(bases_ + "a.avc", "a1");
    WriteFile(bases_ + "sub/b.avc", "b1");
    WriteFile(bases_ + "c.avc", "c1");
    // Taken before the transaction runs; this is the set that a successful rollback must restore
    // exactly.
    oldSet_ = Files(bases_);
    WriteFile(dir_.path() + "/new/a.avc", "a2");
    WriteFile(dir_.path() + "/new/d.avc", "d2");

    RecordingJournal journal;
    UpdaterTransaction update(nullptr, &journal, STRING(backup_), STRING(bases_));
    const STRING fresh(dir_.path() + "/new/");
    // Queues one change. The folder goes into the file's local path, which the list entries later
    // carry on to the rollback; a deletion has no source folder and passes an empty one.
    auto add = [&](int operation, const std::string& folder, const STRING& from, const char* name) {
      FileInfo file{STRING(name)};
      file.m_localPath = STRING(folder);
      update.AddAtom(operation, file.m_localPath, from, STRING(backup_), file);
    };
    add(kFileModified, bases_, fresh, "a.avc");
    add(kFileAdded, bases_ + "sub/", fresh, "d.avc");
    add(kFileDeleted, bases_, STRING(), "c.avc");
    std::vector<ChangedFile> changed;
    EXPECT_EQ(0, update.Run(changed));
    newSet_ = Files(bases_);
    list_.clear();
    // Turns the transaction's own result into the host's list. The tests index it in the order the
    // changes were queued: 0 is a.avc, 1 is d.avc and 2 is c.avc.
    for (const ChangedFile& file : changed) {
      FileInfo entry(file.file.m_name, STRING("/"), 0, false);
      entry.m_localPath = file.file.m_localPath;
      entry.m_changeStatus = STRING(ChangeStatusName(file.status));
      // The digest is that of the backup, so of the old content such as "a1", not of the file now
      // installed. An added file replaced nothing and keeps an empty digest.
      if (file.status != kFileAdded) Md5File(BackupOf(entry).c_str(), entry.m_md5);
      list_.push_back(entry);
    }
  }

  // Asks the transaction class for the path, so the tests find a backup wherever the transaction
  // put it.
  std::string BackupOf(const FileInfo& entry) const {
    return UpdaterTransaction::BackupPath(STRING(backup_), STRING(bases_), entry.m_localPath, entry.m_name)
        .GetString();
  }
  std::string Marker() const { return dir_.path() + "/list-cleared"; }

  // A rollback over `list` as a new run would make it.
  int Rollback(const std::vector<FileInfo>& list, RecordingLog* log = nullptr, bool whole = true,
               std::vector<std::string>* events = nullptr) {
    RollbackUpdater updater(list, Marker(), whole, log);
    updater.product->data.m_rootFolder = STRING(bases_);
    updater.settings->data.m_rollbackFolder = STRING(backup_);
    updater.settings->data.m_tempFolder = STRING(dir_.path() + "/temp/");
    const int result = updater.Rollback();
    // Copied out here because the updater, and the journal reached through it, are local to this
    // call.
    if (events) *events = updater.journal->events;
    return result;
  }

  testsupport::TempDir dir_;
  std::string bases_;
  std::string backup_;
  FileSet oldSet_;
  FileSet newSet_;
  std::vector<FileInfo> list_;
};

TEST_F(RollbackTest, PutsTheOldSetBackAndForgetsTheList) {
  ASSERT_EQ(3u, list_.size());
  // Without a real difference between the sets, the comparison after the rollback would prove
  // nothing.
  ASSERT_NE(oldSet_, newSet_);
  RecordingLog log;
  std::vector<std::string> events;
  ASSERT_EQ(0, Rollback(list_, &log, true, &events)) << log.All();
  EXPECT_EQ(oldSet_, Files(bases_));
  EXPECT_FALSE(FileExists(backup_)) << "the rollback folder goes with its backups";
  EXPECT_TRUE(FileExists(Marker()));
  EXPECT_TRUE(log.Has("Rollback performed succesfully"));
  ASSERT_GE(events.size(), 5u);
  EXPECT_EQ("57:", events.front());
  EXPECT_EQ("58:", events.back());
  // Three events under these codes, one for each entry of the list.
  EXPECT_EQ(3, std::count_if(events.begin(), events.end(),
                             [](const std::string& e) { return e.compare(0, 3, "51:") == 0 ||
                                                               e.compare(0, 3, "49:") == 0 ||
                                                               e.compare(0, 3, "50:") == 0; }));

  // A second rollback finds no list.
  events.clear();
  // The marker written by the first rollback empties the list, so the run ends with 21 and reports
  // it between its opening and closing events.
  EXPECT_EQ(21, Rollback(list_, nullptr, true, &events));
  EXPECT_EQ((std::vector<std::string>{"57:", "21:", "58:"}), events);
  EXPECT_EQ(oldSet_, Files(bases_));
}

TEST_F(RollbackTest, AnEntryThatCannotBeTrustedChangesNothing) {
  // Each case spoils one thing, in the copied list, in the flag or in a backup on disk. Only the
  // altered backup gives 17, as its content no longer matches the listed digest; the others give
  // 21.
  struct Case {
    const char* name;
    int result;
    std::function<void(std::vector<FileInfo>&, bool&)> spoil;
  } cases[] = {
      {"no list", 21, [](std::vector<FileInfo>& list, bool&) { list.clear(); }},
      {"list reported damaged", 21, [](std::vector<FileInfo>&, bool& whole) { whole = false; }},
      {"backup missing", 21, [this](std::vector<FileInfo>& list, bool&) { unlink(BackupOf(list[2]).c_str()); }},
      {"backup tampered", 17,
       [this](std::vector<FileInfo>& list, bool&) { WriteFile(BackupOf(list[0]), "evil"); }},
      {"folder outside the bases", 21,
       [this](std::vector<FileInfo>& list, bool&) { list[1].m_localPath = STRING(dir_.path() + "/"); }},
      {"folder climbing out", 21,
       [this](std::vector<FileInfo>& list, bool&) { list[1].m_localPath = STRING(bases_ + "../"); }},
      {"name with a folder", 21,
       [](std::vector<FileInfo>& list, bool&) { list[1].m_name = STRING("../d.avc"); }},
      {"unknown status", 21,
       [](std::vector<FileInfo>& list, bool&) { list[0].m_changeStatus = STRING("Unchanged"); }},
      {"replaced file without digest", 21, [](std::vector<FileInfo>& list, bool&) { list[0].m_md5.clear(); }},
  };
  // Some cases delete or overwrite a backup on disk. This copy lets the loop restore them, so that
  // one case cannot cause the failure expected of the next.
  const FileSet backups = Files(backup_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<FileInfo> list = list_;
    bool whole = true;
    c.spoil(list, whole);
    RecordingLog log;
    EXPECT_EQ(c.result, Rollback(list, &log, whole)) << log.All();
    EXPECT_EQ(newSet_, Files(bases_)) << log.All();
    EXPECT_FALSE(FileExists(Marker()));
    // Put the backups back as the update left them.
    for (const auto& file : backups) WriteFile(backup_ + file.first, file.second);
  }
}

TEST_F(RollbackTest, AFailedTransactionIsUndoneAndKeepsListAndBackups) {
  int renames = 0;
  // The counter moves only on rename steps, since the second operand is skipped for others.
  // Exactly the fourth rename is refused; any later ones, such as those of the undoing, go
  // through.
  SetTransactionFaultHook([&renames](TransactionStep step, const std::string&) {
    return !(step == TransactionStep::kRename && ++renames == 4);
  });
  RecordingLog log;
  const int result = Rollback(list_, &log);
  // The hook is global and refers to a local counter, so it has to be removed before the later
  // rollback and before this test returns.
  SetTransactionFaultHook(nullptr);
  EXPECT_EQ(18, result) << log.All();
  EXPECT_EQ(newSet_, Files(bases_));
  EXPECT_FALSE(FileExists(Marker()));
  EXPECT_FALSE(FileExists(backup_ + "rollbackTmp"));
  // The list and the backups still serve a later rollback.
  EXPECT_EQ(0, Rollback(list_));
  EXPECT_EQ(oldSet_, Files(bases_));
}

// A rollback killed at any step of its transaction leaves a journal that the
// next run undoes before it starts again; the set is never left mixed.
TEST_F(RollbackTest, AKilledRollbackIsUndoneByTheNextRun) {
  bool finished = false;
  // Round n stops the child at its n-th step. Once n is larger than the number of steps, the child
  // finishes with status 0 and the loop ends; the limit of 200 only keeps a fault from looping
  // forever.
  for (int n = 1; n < 200 && !finished; ++n) {
    SCOPED_TRACE(n);
    Prepare();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int seen = 0;
      SetTransactionFaultHook([&seen, n](TransactionStep, const std::string&) {
        // _exit ends the child like a kill: no destructors run, so neither the transaction nor the
        // shared scratch folder is tidied up. Status 7 tells this planned death from a rollback
        // that failed by itself, which gives 1.
        if (++seen == n) _exit(7);
        return true;
      });
      _exit(Rollback(list_) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    finished = WEXITSTATUS(status) == 0;
    if (!finished) {
      ASSERT_EQ(7, WEXITSTATUS(status));
      // What the next run finds once it has recovered: one whole set.
      const TransactionFolders folders = {backup_, bases_, {backup_}};
      ASSERT_TRUE(UpdaterTransaction::Recover(folders, nullptr, nullptr));
      const FileSet found = Files(bases_);
      EXPECT_TRUE(found == newSet_ || found == oldSet_);
      // With the new set found, the interrupted rollback was undone and has to be made again. With
      // the old set, it had already taken effect, and its list may be cleared, so another run is
      // not asked for.
      if (found == newSet_) {
        RecordingLog log;
        ASSERT_EQ(0, Rollback(list_, &log)) << log.All();
      }
    }
    EXPECT_EQ(oldSet_, Files(bases_));
  }
  // Fails if the limit was reached before a rollback ran to its end, as then not every step was
  // tried.
  EXPECT_TRUE(finished);
}

}  // namespace
