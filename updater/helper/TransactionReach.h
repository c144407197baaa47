// TransactionReach: the file operations of a file transaction
// (update_transaction.h), each reaching its path by descriptor.
//
// The anchors are the configured folders of the transaction's kind (its
// journal, product, copies and new-file folders): a path is reached from
// the longest anchor that holds it, each folder below the anchor without
// following a link (FolderHandle), and a path in no anchor from its own
// folder. So a link, FIFO or socket that another account put in a folder
// below an anchor stops the operation with its error instead of leading it
// out of that folder. Each operation that changes something asks the fault
// hook (SetTransactionFaultHook) first, and fails as an I/O error would when
// the hook refuses it.
//
// Paths are whole texts; folders end with "/". A failed operation returns
// false with errno set and keeps its path and cause for Failure().
//
// Internal header of the updater's helper library: only the transaction's
// own sources (and their tests) include it.
#ifndef UPDATER_HELPER_TRANSACTIONREACH_H
#define UPDATER_HELPER_TRANSACTIONREACH_H

#include <cstddef>
#include <string>
#include <vector>

#include "updater/helper/update_transaction.h"

class FolderHandle;
class Log;

namespace transaction_internal {

// Asks the fault hook whether the operation may happen; errno EIO when not
// (or the error the hook names).
bool StepAllowed(TransactionStep step, const std::string& path);

// The folder of `path` with its closing "/" ("./" when it has none), and
// the name after the last "/".
std::string FolderOf(const std::string& path);
std::string NameOf(const std::string& path);
// `path` without closing "/" ("/" stays).
std::string WithoutSlash(std::string path);

// Writes `size` bytes whole to `fd`, again after an interrupted write;
// false with errno when a write fails.
bool WriteAll(int fd, const char* data, size_t size);

class Reach {
 public:
  // Adds `folder` (ending with "/") as an anchor; the empty text adds none.
  void Add(const std::string& folder);

  // Opens the folder `folder` (a text ending with "/").
  bool OpenFolder(const std::string& folder, FolderHandle& handle, bool create = false) const;

  // Whether something is at `path` (a link counts as itself). False with
  // errno when the way to it is refused (a link or no folder on it).
  bool Find(const std::string& path, bool& present) const;
  // True when `path` is a regular file; false with errno ELOOP (a link),
  // EISDIR or ENXIO (a FIFO, socket or device) when it is something else.
  bool IsRegularFile(const std::string& path) const;
  // True when something is at `path`, or when the way to it is refused: the
  // operation that follows then fails and names the cause.
  bool Exists(const std::string& path) const;

  // Writes `source` whole to the new file `target` (which must not exist)
  // with the source's permission bits, and syncs it. Only a regular file is
  // read, never through a link. A failed copy leaves nothing. The copy never
  // takes a set-user-ID, set-group-ID or sticky bit: with root's rights it
  // would be root's program made from a file that another account may have
  // written.
  bool CopyDurable(const std::string& source, const std::string& target) const;

  bool Rename(const std::string& from, const std::string& to) const;

  // Removes the file (or link) at `path`, which must be there.
  bool RemoveFile(const std::string& path) const;

  // Removes a file when it is there; a missing file is no failure.
  bool RemoveIfPresent(const std::string& path) const;

  bool SyncFolder(const std::string& folder) const;

  // Creates the folder with its missing parents; each new folder's entry is
  // synced in its parent, so what is later written below it cannot vanish.
  // Below its anchor no link is followed.
  bool CreateFolder(const std::string& folder, Log* log) const;

  // Appends a line to the journal and syncs it.
  bool AppendJournalLine(const std::string& path, const std::string& line) const;

  // Removes `path` (a file or a whole folder tree, links never followed)
  // and syncs the folder that held it. True when nothing is left there.
  bool RemoveTree(const std::string& path) const;

  // The path and cause of the last failed operation, for a message:
  // "'<path>': <cause>".
  std::string Failure() const;

 private:
  // The longest anchor that holds `folder`, else `folder` itself.
  std::string AnchorOf(const std::string& folder) const;
  // Keeps the cause of a failure (errno) and the path it concerns: the
  // piece a FolderHandle refused when it names one. Always false.
  bool Note(const std::string& path) const;
  bool Note(const FolderHandle& handle, const std::string& path) const;

  std::vector<std::string> anchors_;
  mutable std::string failedPath_;
  mutable int failedError_ = 0;
};

// A Reach from the folders of a kind of transaction.
Reach ReachOf(const TransactionFolders& folders);

}  // namespace transaction_internal

#endif  // UPDATER_HELPER_TRANSACTIONREACH_H
