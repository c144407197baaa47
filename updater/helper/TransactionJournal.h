// TransactionJournal: the plan of a file transaction (update_transaction.h)
// and the journal that keeps it on disk while the transaction runs.
//
// A journal is a text file: a header line with the format's version, one
// "atom" line per file the run changes (its operation, whether a backup is
// made, and the installed, temporary and backup paths as "<length>:<bytes> "
// fields), "end", then the lines the run appends as it goes on: "commit"
// once every copy is written and synced, "undone" once an undo has put the
// old files back, the finishing steps ("finish R|D <source> <target>")
// followed by "installed" once every new file is in place. A line cut short
// by a crash never counts, and finishing steps count only with the
// "installed" line after them.
//
// Before a journal that a run left is carried out it is checked whole: it
// is read only from a folder that no account other than root and this
// user can change, only when it is a plain file of this user that no other
// may write, only in this format's version, and only when every path it
// names lies in the transaction's own folders (TransactionFolders).
//
// Internal header of the updater's helper library: only the transaction's
// own sources (and their tests) include it.
#ifndef UPDATER_HELPER_TRANSACTIONJOURNAL_H
#define UPDATER_HELPER_TRANSACTIONJOURNAL_H

#include <cstddef>
#include <string>
#include <vector>

#include "updater/helper/TransactionReach.h"
#include "updater/helper/update_transaction.h"

class Log;

namespace transaction_internal {

// The lines a run appends to its journal: every copy written and synced,
// and the old files put back.
extern const char kCommitLine[];
extern const char kUndoneLine[];

// One atom as the run performs it. Every path is whole; the temporary names
// lie in the folders of the paths they stand for.
struct PlannedAtom {
  int operation = 0;
  bool existing = false;   // an installed file is there to back up
  std::string current;     // the installed path
  std::string source;      // the new version (not journaled)
  std::string newTemp;     // the new version under its temporary name
  std::string backup;      // the backup path, empty when nothing is backed up
  std::string backupTemp;  // the backup under its temporary name
  std::string restoreTemp; // the old version on its way back
  size_t index = 0;        // the atom's place in the transaction
  std::string text;        // the atom's text, in a run (not journaled)
};

// A transaction's plan: where its journal lies, its atoms, and how far the
// journal says the run went.
struct Plan {
  std::string journalPath;
  std::vector<PlannedAtom> atoms;
  bool committed = false;
  bool undone = false;
  bool installed = false;  // every file is in place: complete, never undo
  std::vector<FinishStep> finish;
  Reach reach;  // how its paths are reached (not journaled)
};

// The finishing steps and the "installed" line, appended as one write.
std::string FinishText(const std::vector<FinishStep>& steps);

// Parses a journal file's text: "" when read, else why it cannot be (another
// version, or anything else this code did not write).
std::string ParseJournal(const std::string& text, Plan& plan);

// Why the folder that holds a journal cannot be trusted ("" when it can): a
// link, no folder, or one that an account other than root and this user
// can change, or of which that cannot be told (WhoElseCanChange, as for
// every folder the updater trusts; the sticky bit does not count), with
// the account and how, or why it cannot be told. A folder of a group whose
// only member is root or this user, or with an access list that lets only
// them write, is trusted.
std::string UntrustedFolder(const std::string& folder);

// Reads the journal at `path` whole: "" when read, else why not (a link or
// no plain file, not this user's, writable by others, unreadable, too large).
std::string ReadJournalFile(const std::string& path, std::string& text);

// Why a journal's plan must not be carried out ("" when it may): a path that
// leaves the transaction's folders, or an operation this code never writes.
// Atoms change files of plain names in the product folder, through temporary
// names beside them, with backups in a copies folder; finishing steps move
// and remove inside the copies folders.
std::string PlanOutsideItsFolders(const Plan& plan, const TransactionFolders& folders);

// Writes the journal under a temporary name, syncs it and renames it into
// place, then syncs its folder.
bool WriteJournal(const Plan& plan, Log* log);

}  // namespace transaction_internal

#endif  // UPDATER_HELPER_TRANSACTIONJOURNAL_H
