// UpdaterTransaction: installs a set of files as one unit.
//
// Callers add one atom per file (replace, add, remove, or carry unchanged)
// and run the transaction once. A run never leaves the installed set mixed:
//
//  1. Before any file is touched, a journal of the atoms is written under a
//     temporary name, synced and renamed into the journal folder (the update's
//     backup folder, or the retranslation's folder beside it).
//  2. Every backup copy and every new file is written whole under a temporary
//     name in its target folder and synced; the folders are synced.
//  3. A commit line is appended to the journal and synced.
//  4. The temporary names are renamed into place, backups first, one atom at a
//     time; removed files are unlinked.
//  5. The folders are synced. When the caller set finishing steps (how the
//     rollback copies and lists follow the new set), they are appended to
//     the journal with an "installed" line and synced, then performed.
//  6. The journal is removed: the commit is done.
//
// When a step fails, the run undoes what it changed (result 1), or leaves the
// journal for the next run when even that fails (result 2). A run that is
// killed leaves its journal; the next run (or UpdaterTransaction::Recover)
// puts the old files back from their backups when the commit line was
// written but not the "installed" line, or performs the finishing steps
// when the "installed" line was written, removes every temporary name and
// then the journal. So after a kill anywhere either the old files with the
// old rollback copies or the new files with the new copies are in force.
//
// Every file operation of a run or a recovery reaches its path by
// descriptor (FolderHandle): from the longest of the transaction's
// configured folders that holds it (journal, product, copies, and where new
// versions wait), each folder below without following a link. An installed
// path must be a regular file; a link, FIFO, socket or device in the place
// of a file or folder stops the run before it changes anything (or the
// recovery, which keeps its journal), with an error line naming the path.
//
// A journal is read only from a folder of the transaction's own (not a link,
// owned by this user, writable by no other) and only when it is this user's,
// writable by no other, of this format's version and names nothing outside
// the folders the caller gives (TransactionFolders); any other journal is
// refused whole and nothing is changed.
//
// Backups keep the path of their file: rollback location + "files/" + the
// current location relative to the product folder + name (a current location
// outside the product folder keeps its whole path under "other/"), so two
// files of one name in different folders never share a backup and no backup
// can take the place of a file the rollback location itself holds.
//
// An "add" onto a file that already exists backs it up and is undone like a
// replace.
//
// The transaction's file operations are those of TransactionReach.h, its
// plan and journal those of TransactionJournal.h (internal headers).
#ifndef UPDATER_HELPER_UPDATE_TRANSACTION_H
#define UPDATER_HELPER_UPDATE_TRANSACTION_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "updater/helper/FileInfo.h"
#include "updater/helper/STRING.h"

class Log;
class JournalInterface;

// A changed file as the run hands it back: its description and its change
// status (FileChangeStatus).
struct ChangedFile {
  FileInfo file;
  int32_t status;
};

// Results of UpdaterTransaction::Run.
enum TransactionResult {
  kTransactionSuccess = 0,
  kTransactionRolledBack = 1,
  kTransactionCrashed = 2,
};

// "success transaction", "transaction rolled back", "transaction crashed",
// or "unknown transaction result code <n>".
STRING TransactionResultName(const int& result);

class TransactionAtom {
 public:
  TransactionAtom(const int& operation, const FileInfo& file, const STRING& currentLocation,
                  const STRING& newLocation, const STRING& rollbackLocation);

  // "file transaction atom: operation = '<status>', file = '<file>..." with
  // the three locations.
  STRING ToString() const;

  int m_operation;
  FileInfo m_file;
  STRING m_currentLocation;
  STRING m_newLocation;
  STRING m_rollbackLocation;
};

// The kinds of file operation a transaction performs; the fault hook sees
// each one before it happens.
enum class TransactionStep {
  kCreateFolder,
  kCopy,  // a whole file written under a temporary name and synced
  kWrite,  // the journal written or extended, and synced
  kRename,
  kUnlink,
  kSync,  // a folder synced
};

// A step that makes the rollback copies and lists follow a committed set:
// kReplace puts `source` (a file or a folder tree) in the place of `target`,
// kRemove removes `target` (a file or a folder tree). Both may be repeated
// after being cut short: a kReplace whose source is gone is done. Paths are
// whole, without a trailing "/".
struct FinishStep {
  enum Kind { kReplace, kRemove };
  Kind kind;
  std::string source;
  std::string target;
};

// The folders of one kind of transaction, every one whole with a closing
// "/": a recovery changes nothing outside them.
struct TransactionFolders {
  std::string journal;  // holds the journal
  std::string product;  // holds the installed files that atoms change
  // Hold the backups and what the finishing steps move or remove: the
  // journal folder and the staging folders.
  std::vector<std::string> copies;
};

// Called once every file of a run is in place and synced; stages what the
// steps move (durably) and gives the steps.
using FinishPreparer = std::function<std::vector<FinishStep>()>;

// Removes `path` (a file or a whole folder tree, links never followed) and
// syncs the folder that held it. True when nothing is left there.
bool RemoveTreeDurable(const std::string& path);

// Called before every file operation of a transaction or a recovery with the
// operation and the path it changes; returning false makes the operation
// fail as an I/O error would. For tests; none is set in the programs.
using TransactionFaultHook = std::function<bool(TransactionStep step, const std::string& path)>;
void SetTransactionFaultHook(TransactionFaultHook hook);

class UpdaterTransaction {
 public:
  // The journal lives in `journalFolder`; when it is empty, in the rollback
  // location of the first atom that changes a file. `productFolder` is the
  // folder that backup paths are relative to (may be empty). `log` may be
  // NULL; `journal` is required. Both belong to the caller.
  UpdaterTransaction(Log* log, JournalInterface* journal, const STRING& journalFolder = STRING(),
                     const STRING& productFolder = STRING());
  virtual ~UpdaterTransaction();

  UpdaterTransaction(const UpdaterTransaction&) = delete;
  UpdaterTransaction& operator=(const UpdaterTransaction&) = delete;

  // The journal folder and the product folder, for a transaction made
  // before they are known.
  void SetFolders(const STRING& journalFolder, const STRING& productFolder) {
    journalFolder_ = journalFolder;
    productFolder_ = productFolder;
  }
  // Steps that follow the commit (see FinishStep); none by default, and
  // then the journal's removal ends the run.
  void SetFinish(FinishPreparer prepare) { finish_ = std::move(prepare); }
  // Appends the atom unless one with the same file name, current location
  // and new location is listed.
  void AddAtom(const int& operation, const STRING& currentLocation, const STRING& newLocation,
               const STRING& rollbackLocation, const FileInfo& file);
  // Makes `rollbackLocation` the rollback location of every atom.
  void SetRollbackLocation(const STRING& rollbackLocation);
  // Drops every atom whose file belongs to application `id` (none for "").
  void RemoveByApplicationId(const STRING& id);
  // Drops the optional component identifiers from every atom's file, and the
  // atoms whose identifiers were all optional.
  void RemoveOptionalComponents(const std::vector<STRING>& optionalIds);
  // Performs the atoms; `changed` receives one entry per atom on success and
  // is empty otherwise. Recovers a journal an earlier run left first.
  int Run(std::vector<ChangedFile>& changed);

  const std::vector<TransactionAtom>& Atoms() const { return atoms_; }

  // Where the backup of `name` in `currentLocation` goes.
  static STRING BackupPath(const STRING& rollbackLocation, const STRING& productFolder,
                           const STRING& currentLocation, const STRING& name);
  // Undoes (or, once its files were all installed, completes) and removes a
  // journal that an unfinished run left in `folders.journal`, and writes one
  // line at the warning level saying so. True when none is there or it was
  // undone or completed and removed; false leaves it for a later try, and
  // when the journal is refused (damaged, of another version, not this
  // user's, writable by others, or naming a path outside `folders`) changes
  // nothing and writes an error line that names it. `log` may be NULL,
  // `journal` too.
  static bool Recover(const TransactionFolders& folders, Log* log, JournalInterface* journal);

  // The journal's file name in its folder.
  static const char kJournalName[];
  // The sub-folder of a rollback location that holds the backups.
  static const char kBackupFolder[];

 private:
  bool IsDuplicate(const TransactionAtom& atom) const;
  STRING JournalFolder() const;
  // The run's own folders: its journal folder, its product folder, and the
  // journal folder with the atoms' rollback locations for the copies.
  TransactionFolders Folders() const;

  std::vector<TransactionAtom> atoms_;
  Log* log_;
  JournalInterface* journal_;
  STRING journalFolder_;
  STRING productFolder_;
  FinishPreparer finish_;
};

#endif  // UPDATER_HELPER_UPDATE_TRANSACTION_H
