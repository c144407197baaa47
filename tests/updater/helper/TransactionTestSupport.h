// Shared pieces of the file transaction's tests: an installed product
// with new versions waiting and an empty backup folder, the transaction
// over it, and a fault hook set for one scope.
#ifndef TESTS_UPDATER_HELPER_TRANSACTIONTESTSUPPORT_H
#define TESTS_UPDATER_HELPER_TRANSACTIONTESTSUPPORT_H

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/TestSupport.h"
#include "tests/updater/helper/RecordingLog.h"
#include "updater/helper/update_transaction.h"

namespace transactiontest {

using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// Every regular file below `root`, by its path relative to it, with its
// content.
inline void ListFiles(const std::string& root, const std::string& relative,
                      std::map<std::string, std::string>& files) {
  DIR* dir = opendir((root + relative).c_str());
  if (!dir) return;
  while (struct dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = relative + name;
    struct stat info;
    if (lstat((root + path).c_str(), &info) != 0) continue;
    if (S_ISDIR(info.st_mode)) {
      ListFiles(root, path + "/", files);
    } else {
      files[path] = ReadFile(root + path);
    }
  }
  closedir(dir);
}

inline std::map<std::string, std::string> Files(const std::string& root) {
  std::map<std::string, std::string> files;
  ListFiles(root, "", files);
  return files;
}

inline FileInfo Named(const std::string& name) {
  FileInfo file;
  file.m_name = name;
  return file;
}

// An installed product with two folders, a staging folder with the new
// versions and an empty backup folder. The transaction replaces a file of
// one name in both folders, adds a new file, adds onto an existing one,
// removes one and carries one unchanged.
class TransactionFixture {
 public:
  TransactionFixture() {
    product = dir.path() + "/product/";
    staging = dir.path() + "/staging/";
    backup = dir.path() + "/backup/";
    mkdir(product.c_str(), 0700);
    mkdir((product + "bases").c_str(), 0700);
    mkdir((product + "bin").c_str(), 0700);
    mkdir(staging.c_str(), 0700);
    mkdir((staging + "bases").c_str(), 0700);
    mkdir((staging + "bin").c_str(), 0700);
    mkdir(backup.c_str(), 0700);
    oldSet = {{"bases/a.avc", "old bases a"},
              {"bin/a.avc", "old bin a"},
              {"bases/over.dat", "old over"},
              {"bases/gone.avc", "old gone"},
              {"bases/keep.avc", "kept"}};
    newSet = {{"bases/a.avc", "new bases a, longer than before"},
              {"bin/a.avc", "new bin a"},
              {"bases/over.dat", "new over"},
              {"bases/fresh.kdc", "fresh file"},
              {"bases/keep.avc", "kept"}};
    for (const auto& file : oldSet) WriteFile(product + file.first, file.second);
    for (const auto& file : newSet) {
      if (file.first != "bases/keep.avc") WriteFile(staging + file.first, file.second);
    }
  }

  // The transaction over the fixture, atoms in a fixed order.
  void Fill(UpdaterTransaction& transaction) {
    transaction.AddAtom(kFileModified, product + "bases/", staging + "bases/", backup, Named("a.avc"));
    transaction.AddAtom(kFileModified, product + "bin/", staging + "bin/", backup, Named("a.avc"));
    transaction.AddAtom(kFileUnchanged, product + "bases/", staging + "bases/", backup, Named("keep.avc"));
    transaction.AddAtom(kFileAdded, product + "bases/", staging + "bases/", backup, Named("fresh.kdc"));
    transaction.AddAtom(kFileAdded, product + "bases/", staging + "bases/", backup, Named("over.dat"));
    transaction.AddAtom(kFileDeleted, product + "bases/", STRING(), backup, Named("gone.avc"));
  }

  int Run(RecordingLog* log, RecordingJournal& journal, std::vector<ChangedFile>& changed) {
    UpdaterTransaction transaction(log, &journal, backup, product);
    Fill(transaction);
    return transaction.Run(changed);
  }

  // The folders a recovery of the fixture's transactions may act in: the
  // backup folder and its staging folder beside it (SwapFixture).
  TransactionFolders Folders() const { return {backup, product, {backup, dir.path() + "/backup.new/"}}; }

  TempDir dir;
  std::string product, staging, backup;
  std::map<std::string, std::string> oldSet, newSet;
};

class HookGuard {
 public:
  explicit HookGuard(TransactionFaultHook hook) { SetTransactionFaultHook(std::move(hook)); }
  ~HookGuard() { SetTransactionFaultHook(nullptr); }
};

// Runs the fixture's transaction in a child process that ends as if killed
// at its `n`-th rename other than the journal's; true when it ended there.
inline bool KilledAtRename(TransactionFixture& fixture, int n) {
  const std::string journalPath = fixture.backup + UpdaterTransaction::kJournalName;
  fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    int renames = 0;
    SetTransactionFaultHook([&renames, &journalPath, n](TransactionStep step, const std::string& path) {
      if (step == TransactionStep::kRename && path != journalPath && ++renames == n) _exit(7);
      return true;
    });
    RecordingJournal journal;
    std::vector<ChangedFile> changed;
    fixture.Run(nullptr, journal, changed);
    _exit(0);
  }
  int status = 0;
  return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 7;
}

}  // namespace transactiontest

#endif  // TESTS_UPDATER_HELPER_TRANSACTIONTESTSUPPORT_H
