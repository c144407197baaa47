// The recovery of a transaction journal through the Updater's own folders,
// for the update and the retranslation alike: a journal that someone else
// could have written or that leaves those folders is refused whole, and
// nothing anywhere changes.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"
#include "tests/updater/core/CoreTestSupport.h"
#include "updater/core/UpdateResult.h"

namespace {

using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// Every entry below `root` by its path relative to it: its kind, mode,
// owner and content (a link's target).
void ListTree(const std::string& root, const std::string& relative,
              std::map<std::string, std::string>& tree) {
  std::vector<STRING> entries;
  EnumerateFolder(STRING(root + relative), entries, nullptr, true);
  for (const STRING& entry : entries) {
    const std::string path = entry.GetString();
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) continue;
    std::string text = std::to_string(info.st_mode) + " " + std::to_string(info.st_uid) + " ";
    if (S_ISLNK(info.st_mode)) {
      char target[PATH_MAX];
      const ssize_t length = readlink(path.c_str(), target, sizeof(target));
      text += std::string(target, length > 0 ? static_cast<size_t>(length) : 0);
    } else if (S_ISREG(info.st_mode)) {
      text += ReadFile(path);
    }
    tree[path.substr(root.size())] = text;
  }
}

std::map<std::string, std::string> Tree(const std::string& root) {
  std::map<std::string, std::string> tree;
  ListTree(root, "", tree);
  return tree;
}

std::string Field(const std::string& value) { return std::to_string(value.size()) + ":" + value + " "; }

// One atom line: operation, whether a file was there, and the five paths.
std::string Atom(int operation, bool existing, const std::string& current, const std::string& newTemp,
                 const std::string& backup, const std::string& backupTemp, const std::string& restoreTemp) {
  return "atom " + std::to_string(operation) + (existing ? " 1 " : " 0 ") + Field(current) + Field(newTemp) +
         Field(backup) + Field(backupTemp) + Field(restoreTemp) + "\n";
}

// A committed journal of `version` holding `atoms` and no finishing steps.
std::string CommittedJournal(const std::string& atoms, const std::string& version = "2") {
  return "transaction journal " + version + "\n" + atoms + "end\ncommit\n";
}

// The folders of one mode as the Updater names them, in a scratch tree
// that also holds files of nobody's transaction ("outside/").
struct Scratch {
  explicit Scratch(bool mirror) : mirror(mirror), updater(STRING("Vantor:5.5"), &log) {
    // Resolved, as the Updater resolves the mirror folder.
    char resolved[PATH_MAX];
    root = std::string(realpath(dir.path().c_str(), resolved) ? resolved : dir.path().c_str()) + "/";
    outside = root + "outside/";
    updater.product->data.m_rootFolder = STRING(root + "bases/");
    updater.settings->data.m_rollbackFolder = STRING(root + "backup/data/");
    updater.settings->data.m_retranslationFolder = STRING(root + "mirror/");
    folders = updater.GetTransactionFolders(mirror);
    product = folders.product;
    journalFolder = folders.journal;
    copies = folders.copies.back();
    journal = journalFolder + UpdaterTransaction::kJournalName;
    for (const std::string& folder : {product, journalFolder, copies + "files/", outside + "tree/"}) {
      CreatePath(STRING(folder), nullptr);
    }
    WriteFile(product + "a.avc", "installed a");
    WriteFile(outside + "victim.txt", "not the product's");
    WriteFile(outside + "tree/x", "not the product's either");
    WriteFile(copies + "files/planted", "planted content");
  }

  // A journal of this format that undoes an "add" of the product's a.avc:
  // carried out, it removes that file.
  std::string RemovingJournal(const std::string& version = "2") const {
    return CommittedJournal(Atom(2, false, product + "a.avc", product + ".tw1-0.new", "", "", ""), version);
  }

  bool mirror;
  TempDir dir;
  RecordingLog log;
  CoreTestUpdater updater;
  TransactionFolders folders;
  std::string root, outside, product, journalFolder, copies, journal;
};

// The journal a well-formed run leaves is carried out in those same
// folders, with one line at the warning level: the refusals below come from
// what is hostile in each journal, not from its form.
TEST(JournalRecoveryTest, AJournalOfTheTransactionsOwnFoldersIsCarriedOut) {
  for (const bool mirror : {false, true}) {
    SCOPED_TRACE(mirror ? "retranslation" : "update");
    Scratch scratch(mirror);
    // The retranslation's journal is kept beside the rollback folder, out of
    // the mirror folder.
    if (mirror) {
      EXPECT_EQ(0u, scratch.journalFolder.find(scratch.root + "backup/data.mirror-"))
          << scratch.journalFolder;
    }
    WriteFile(scratch.journal, scratch.RemovingJournal());
    ASSERT_TRUE(scratch.updater.RecoverModeTransaction(mirror)) << scratch.log.All();
    EXPECT_FALSE(FileExists(scratch.product + "a.avc"));
    EXPECT_FALSE(FileExists(scratch.journal));
    EXPECT_TRUE(scratch.log.Has("|2|A run was cut short while replacing files in '" + scratch.product +
                                "': its changes were undone"))
        << scratch.log.All();
  }
}

// Each hostile journal, planted in the update's and in the retranslation's
// journal folder, is refused: the run fails with a file operation error,
// an error line names the journal, and nothing in the whole scratch tree
// changes (the journal included).
TEST(JournalRecoveryTest, HostileJournalsAreRefusedAndChangeNothing) {
  struct Case {
    const char* name;
    std::function<void(Scratch&)> plant;
    const char* reason;  // in the error line
  };
  const Case cases[] = {
      {"an absolute path outside, overwritten from a planted backup",
       [](Scratch& s) {
         WriteFile(s.journal,
                   CommittedJournal(Atom(1, true, s.outside + "victim.txt", s.outside + ".tw1-0.new",
                                         s.copies + "files/planted", "", s.outside + ".tw1-0.old")));
       },
       "victim.txt' outside the folders"},
      {"a ../ path out of the product folder",
       [](Scratch& s) {
         WriteFile(s.journal, CommittedJournal(Atom(2, false, s.product + "../outside/victim.txt",
                                                    s.product + "../outside/.tw1-0.new", "", "", "")));
       },
       "outside/victim.txt' outside the folders"},
      {"a relative path",
       [](Scratch& s) {
         WriteFile(s.journal, CommittedJournal(Atom(2, false, "victim.txt", ".tw1-0.new", "", "", "")));
       },
       "'victim.txt' outside the folders"},
      {"a backup outside the copies folders",
       [](Scratch& s) {
         WriteFile(s.journal, CommittedJournal(Atom(1, true, s.product + "a.avc", s.product + ".tw1-0.new",
                                                    s.outside + "victim.txt", "", s.product + ".tw1-0.old")));
       },
       "victim.txt' outside the folders"},
      {"a temporary name that is a file outside",
       [](Scratch& s) {
         WriteFile(s.journal, CommittedJournal(
                                  Atom(2, false, s.product + "a.avc", s.outside + "victim.txt", "", "", "")));
       },
       "victim.txt' outside the folders"},
      {"a finishing D of a folder outside",
       [](Scratch& s) {
         WriteFile(s.journal, "transaction journal 2\nend\ncommit\nfinish D 0: " +
                                  Field(s.outside.substr(0, s.outside.size() - 1)) + "\ninstalled\n");
       },
       "outside' outside the folders"},
      {"a finishing R onto a file outside",
       [](Scratch& s) {
         WriteFile(s.journal, "transaction journal 2\nend\ncommit\nfinish R " +
                                  Field(s.copies + "files/planted") + Field(s.outside + "victim.txt") +
                                  "\ninstalled\n");
       },
       "victim.txt' outside the folders"},
      {"a finishing D of the journal's own folder",
       [](Scratch& s) {
         WriteFile(s.journal, "transaction journal 2\nend\ncommit\nfinish D 0: " +
                                  Field(s.journalFolder.substr(0, s.journalFolder.size() - 1)) +
                                  "\ninstalled\n");
       },
       "outside the folders"},
      {"a link in place of the journal folder",
       [](Scratch& s) {
         CreatePath(STRING(s.outside + "journals/"), nullptr);
         WriteFile(s.outside + "journals/" + UpdaterTransaction::kJournalName, s.RemovingJournal());
         testsupport::RemoveTree(s.journalFolder);
         ASSERT_EQ(0, symlink((s.outside + "journals").c_str(),
                              s.journalFolder.substr(0, s.journalFolder.size() - 1).c_str()));
       },
       "is a link"},
      {"a link in place of the journal",
       [](Scratch& s) {
         WriteFile(s.outside + "journal", s.RemovingJournal());
         ASSERT_EQ(0, symlink((s.outside + "journal").c_str(), s.journal.c_str()));
       },
       "it is a link"},
      {"a journal of another user",
       [](Scratch& s) {
         WriteFile(s.journal, s.RemovingJournal());
         const struct passwd* nobody = getpwnam("nobody");
         ASSERT_TRUE(nobody != nullptr);
         ASSERT_EQ(0, chown(s.journal.c_str(), nobody->pw_uid, nobody->pw_gid)) << std::strerror(errno);
       },
       "it belongs to user"},
      {"a journal that others can write",
       [](Scratch& s) {
         WriteFile(s.journal, s.RemovingJournal());
         chmod(s.journal.c_str(), 0602);
       },
       "others can write it"},
      {"a journal folder that others can write",
       [](Scratch& s) {
         WriteFile(s.journal, s.RemovingJournal());
         chmod(s.journalFolder.c_str(), 0777);
       },
       "': another account can write it: every account may write it"},
      {"version 1, whose lines meant something else",
       [](Scratch& s) { WriteFile(s.journal, s.RemovingJournal("1")); },
       "it is of version 1, which this program does not read"},
      {"an unknown later version", [](Scratch& s) { WriteFile(s.journal, s.RemovingJournal("3")); },
       "it is of version 3, which this program does not read"},
      {"an operation never written",
       [](Scratch& s) {
         WriteFile(s.journal, CommittedJournal(
                                  Atom(7, false, s.product + "a.avc", s.product + ".tw1-0.new", "", "", "")));
       },
       "it holds an atom of unknown operation 7"},
  };
  const bool root = geteuid() == 0 && getpwnam("nobody") != nullptr;
  for (const bool mirror : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(mirror ? "retranslation, " : "update, ") + c.name);
      if (!root && std::strstr(c.name, "another user")) {
        std::printf("skipped without root: %s\n", c.name);
        continue;
      }
      Scratch scratch(mirror);
      c.plant(scratch);
      if (::testing::Test::HasFatalFailure()) return;
      const auto before = Tree(scratch.root);
      EXPECT_FALSE(scratch.updater.RecoverModeTransaction(mirror));
      EXPECT_EQ(before, Tree(scratch.root));
      EXPECT_TRUE(scratch.log.Has("|1|Transaction journal '" + scratch.journal + "' refused"))
          << scratch.log.All();
      EXPECT_TRUE(scratch.log.Has(c.reason)) << scratch.log.All();
      EXPECT_TRUE(scratch.log.Has("nothing was changed")) << scratch.log.All();
      // The run ends as for a damaged journal: a file operation failure.
      const std::vector<std::string> failure = {std::to_string(kUpdFileOperationFailure) + ":" +
                                                scratch.journalFolder};
      EXPECT_EQ(failure, scratch.updater.journal->events);
    }
  }
}

// The journal folder of an older version's retranslation, inside the
// mirror folder where another account may have written it, is neither read
// nor removed; a warning line names it.
TEST(JournalRecoveryTest, AnOlderVersionsJournalInTheMirrorIsLeftAlone) {
  Scratch scratch(true);
  const std::string old = scratch.root + "mirror/.tidewell/";
  CreatePath(STRING(old), nullptr);
  WriteFile(old + UpdaterTransaction::kJournalName,
            CommittedJournal(Atom(2, false, scratch.outside + "victim.txt", "", "", "", ""), "1"));
  const auto mirror = Tree(scratch.root + "mirror/");
  const auto outside = Tree(scratch.outside);
  scratch.updater.WarnOfMirrorJournal();
  EXPECT_TRUE(scratch.updater.RecoverModeTransaction(true)) << scratch.log.All();
  EXPECT_EQ(mirror, Tree(scratch.root + "mirror/"));
  EXPECT_EQ(outside, Tree(scratch.outside));
  EXPECT_TRUE(scratch.log.Has("|2|Folder '" + old +
                              "' of an older version's retranslation is left in the mirror "
                              "folder: it is neither carried out nor removed"))
      << scratch.log.All();
}

// Every spelling of the mirror folder ("/./" in it, a link to it) gives its
// one journal folder and its resolved path. A journal that an earlier
// version left under the name it gave a spelling (a link, here) is still
// found and carried out in the folders it names, and its folder goes.
TEST(JournalRecoveryTest, EverySpellingOfTheMirrorFindsItsJournal) {
  Scratch scratch(true);
  const std::string linked = scratch.root + "linked/";
  // While that spelling was a folder of its own, its journal folder had
  // the name that the spelling gives.
  CreatePath(STRING(linked), nullptr);
  CoreTestUpdater earlier(STRING("Vantor:5.5"), &scratch.log);
  earlier.settings->data.m_rollbackFolder = scratch.updater.settings->data.m_rollbackFolder;
  earlier.settings->data.m_retranslationFolder = STRING(linked);
  const std::string spelledJournal = earlier.GetRollbackFolder(true).GetString();
  ASSERT_EQ(0, rmdir(linked.c_str()));
  ASSERT_EQ(0, symlink("mirror", (scratch.root + "linked").c_str()));
  CreatePath(STRING(spelledJournal), nullptr);
  WriteFile(spelledJournal + UpdaterTransaction::kJournalName,
            CommittedJournal(Atom(2, false, linked + "a.avc", linked + ".tw1-0.new", "", "", "")));

  for (const std::string& spelling : {scratch.root + "./mirror/", linked}) {
    SCOPED_TRACE(spelling);
    CoreTestUpdater later(STRING("Vantor:5.5"), &scratch.log);
    later.settings->data.m_rollbackFolder = scratch.updater.settings->data.m_rollbackFolder;
    later.settings->data.m_retranslationFolder = STRING(spelling);
    EXPECT_EQ(scratch.product, later.GetProductFolder(true).GetString());
    EXPECT_EQ(scratch.journalFolder, later.GetRollbackFolder(true).GetString());
  }
  CoreTestUpdater later(STRING("Vantor:5.5"), &scratch.log);
  later.settings->data.m_rollbackFolder = scratch.updater.settings->data.m_rollbackFolder;
  later.settings->data.m_retranslationFolder = STRING(linked);
  ASSERT_TRUE(later.RecoverModeTransaction(true)) << scratch.log.All();
  EXPECT_FALSE(FileExists(scratch.product + "a.avc"));
  EXPECT_FALSE(FileExists(spelledJournal));
  EXPECT_TRUE(scratch.log.Has("|2|A run was cut short while replacing files in '" + linked +
                              "': its changes were undone"))
      << scratch.log.All();
}

}  // namespace
