#include "updater/helper/update_transaction.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <utility>

#include "updater/core/JournalInterface.h"
#include "updater/core/Log.h"
#include "updater/helper/FolderHandle.h"
#include "updater/helper/SafePath.h"
#include "updater/helper/TransactionJournal.h"
#include "updater/helper/TransactionReach.h"
#include "updater/helper/local_file_common.h"

using namespace transaction_internal;

namespace {

const char kSource[] = "helper/update_transaction";

// Journal events and results of the update core that the transaction uses.
const int kEventFileOperationFailure = 18;
const int kEventFileInstalled = 49;
const int kEventFileRemoved = 50;
const int kEventFileUpdated = 51;
const int kEventFileRolledBack = 52;

// The object of a failure event that writing caused: the path and the
// system's error text, so that a full disk is named as the cause.
STRING WithCause(const std::string& path, int error) {
  return error == 0 ? STRING(path) : STRING(path + " (" + FileErrorText(error) + ")");
}

// The folders whose entries the plan changes.
std::set<std::string> TouchedFolders(const Plan& plan) {
  std::set<std::string> folders;
  for (const PlannedAtom& atom : plan.atoms) {
    folders.insert(FolderOf(atom.current));
    if (!atom.backup.empty()) folders.insert(FolderOf(atom.backup));
  }
  return folders;
}

bool SyncFolders(const Reach& reach, const std::set<std::string>& folders) {
  for (const std::string& folder : folders) {
    if (reach.Exists(WithoutSlash(folder)) && !reach.SyncFolder(folder)) return false;
  }
  return true;
}

// Puts the old version of an atom's file back in place: a copy of its backup
// under the restore name, renamed over the installed path.
bool RestoreFromBackup(const Reach& reach, const PlannedAtom& atom) {
  const std::string& from = reach.Exists(atom.backupTemp) ? atom.backupTemp : atom.backup;
  return reach.RemoveIfPresent(atom.restoreTemp) && reach.CopyDurable(from, atom.restoreTemp) &&
         reach.Rename(atom.restoreTemp, atom.current);
}

// Brings the installed files back to the state before the plan's run and
// removes every temporary name, the backups made by this run (when they had
// been moved in) and the journal. Reports event 52 for each file put back.
// Works from what is on disk, so it serves a failed run as well as the next
// run after a crash, and may be repeated after being cut short. False leaves
// the journal in place.
bool UndoPlan(Plan& plan, Log* log, JournalInterface* journal) {
  const std::set<std::string> folders = TouchedFolders(plan);
  const Reach& reach = plan.reach;
  if (plan.committed && !plan.undone) {
    for (auto it = plan.atoms.rbegin(); it != plan.atoms.rend(); ++it) {
      const PlannedAtom& atom = *it;
      // The new version still under its temporary name was never moved in.
      const bool installed = atom.operation == 3 ? !reach.Exists(atom.current) : !reach.Exists(atom.newTemp);
      if (!installed) continue;
      const std::string text = atom.text.empty() ? "'" + atom.current + "'" : atom.text;
      bool ok;
      if (atom.operation < kFileModified || atom.operation > kFileDeleted) {
        TraceWrite(log, kSource, "Trying to rollback file operation with unexpected status '%d'", atom.operation);
        return false;
      }
      if (atom.existing) {
        TraceWrite(log, kSource, atom.operation == kFileDeleted ? "Removing backup %s" : "Replacing backup %s",
                   text.c_str());
        ok = RestoreFromBackup(reach, atom);
        TraceWrite(log, kSource, ok ? "\tRestored" : "\tFailed to restore");
      } else {
        TraceWrite(log, kSource, "Adding backup %s", text.c_str());
        ok = reach.RemoveIfPresent(atom.current);
      }
      if (!ok) {
        TraceWrite(log, kSource, "Failed to restore removed file while rolling back '%s', last error %d",
                   atom.current.c_str(), errno);
        if (journal) journal->ReportEvent(kEventFileOperationFailure, STRING(atom.current));
        TraceWrite(log, kSource, "Transaction error with status '%s', giving up",
                   ChangeStatusName(atom.operation).c_str());
        return false;
      }
      if (journal) journal->ReportEvent(kEventFileRolledBack, STRING(atom.current));
    }
    if (!SyncFolders(reach, folders) || !reach.AppendJournalLine(plan.journalPath, kUndoneLine)) {
      TraceWrite(log, kSource, "Failed to sync restored files, last error %d", errno);
      return false;
    }
    plan.undone = true;
  }
  for (const PlannedAtom& atom : plan.atoms) {
    // A backup is this run's own only once the commit line was written.
    const bool ownBackup = plan.committed && !atom.backup.empty();
    if (!reach.RemoveIfPresent(atom.newTemp) || !reach.RemoveIfPresent(atom.backupTemp) ||
        !reach.RemoveIfPresent(atom.restoreTemp) || (ownBackup && !reach.RemoveIfPresent(atom.backup))) {
      TraceWrite(log, kSource, "Failed to remove a temporary file of '%s', last error %d", atom.current.c_str(),
                 errno);
      return false;
    }
  }
  if (!SyncFolders(reach, folders) || !reach.RemoveIfPresent(plan.journalPath) ||
      !reach.RemoveIfPresent(plan.journalPath + ".tmp") || !reach.SyncFolder(FolderOf(plan.journalPath))) {
    TraceWrite(log, kSource, "Failed to remove transaction journal '%s', last error %d", plan.journalPath.c_str(),
               errno);
    return false;
  }
  return true;
}

// Performs the finishing steps of an installed plan; each may have been done
// (or begun) by a run that was killed.
bool RunFinish(const Reach& reach, const std::vector<FinishStep>& steps, Log* log) {
  for (const FinishStep& step : steps) {
    const std::string target = WithoutSlash(step.target);
    bool ok = true;
    if (step.kind == FinishStep::kRemove) {
      ok = reach.RemoveTree(target);
    } else {
      const std::string source = WithoutSlash(step.source);
      if (reach.Exists(source)) {
        ok = reach.RemoveTree(target) && reach.Rename(source, target) && reach.SyncFolder(FolderOf(target)) &&
             (FolderOf(source) == FolderOf(target) || reach.SyncFolder(FolderOf(source)));
      }
    }
    if (!ok) {
      TraceWrite(log, kSource, "Failed to move '%s' to '%s' after the file transaction, last error %d",
                 step.source.c_str(), target.c_str(), errno);
      return false;
    }
  }
  return true;
}

// Completes a plan whose files are all in place: the finishing steps, then
// the temporary names (none should be left) and the journal.
bool CompletePlan(const Plan& plan, Log* log) {
  const Reach& reach = plan.reach;
  if (!RunFinish(reach, plan.finish, log)) return false;
  for (const PlannedAtom& atom : plan.atoms) {
    if (!reach.RemoveIfPresent(atom.newTemp) || !reach.RemoveIfPresent(atom.backupTemp) ||
        !reach.RemoveIfPresent(atom.restoreTemp))
      return false;
  }
  if (!SyncFolders(reach, TouchedFolders(plan)) || !reach.RemoveIfPresent(plan.journalPath) ||
      !reach.SyncFolder(FolderOf(plan.journalPath))) {
    TraceWrite(log, kSource, "Failed to remove transaction journal '%s', last error %d", plan.journalPath.c_str(),
               errno);
    return false;
  }
  return true;
}

std::string TempName(const std::string& folder, size_t index, const char* kind) {
  return folder + ".tw" + std::to_string(getpid()) + "-" + std::to_string(index) + "." + kind;
}

}  // namespace

const char UpdaterTransaction::kJournalName[] = "transaction.journal";
const char UpdaterTransaction::kBackupFolder[] = "files/";

STRING TransactionResultName(const int& result) {
  switch (result) {
    case kTransactionSuccess:
      return "success transaction";
    case kTransactionRolledBack:
      return "transaction rolled back";
    case kTransactionCrashed:
      return "transaction crashed";
    default:
      return STRING("unknown transaction result code " + std::to_string(result));
  }
}

TransactionAtom::TransactionAtom(const int& operation, const FileInfo& file, const STRING& currentLocation,
                                 const STRING& newLocation, const STRING& rollbackLocation)
    : m_operation(operation),
      m_file(file),
      m_currentLocation(currentLocation),
      m_newLocation(newLocation),
      m_rollbackLocation(rollbackLocation) {}

STRING TransactionAtom::ToString() const {
  return STRING("file transaction atom: operation = '" + ChangeStatusName(m_operation) + "', file = '" +
                m_file.ToString() + "\n\t\t\tcurrent location = '" + m_currentLocation.GetString() +
                "', new location = '" + m_newLocation.GetString() + "', rollback = '" +
                m_rollbackLocation.GetString() + "'");
}

UpdaterTransaction::UpdaterTransaction(Log* log, JournalInterface* journal, const STRING& journalFolder,
                                       const STRING& productFolder)
    : log_(log), journal_(journal), journalFolder_(journalFolder), productFolder_(productFolder) {}

UpdaterTransaction::~UpdaterTransaction() {}

bool UpdaterTransaction::IsDuplicate(const TransactionAtom& atom) const {
  for (const TransactionAtom& listed : atoms_) {
    if (listed.m_file.m_name == atom.m_file.m_name && listed.m_currentLocation == atom.m_currentLocation &&
        listed.m_newLocation == atom.m_newLocation) {
      return true;
    }
  }
  return false;
}

void UpdaterTransaction::AddAtom(const int& operation, const STRING& currentLocation, const STRING& newLocation,
                                 const STRING& rollbackLocation, const FileInfo& file) {
  TransactionAtom atom(operation, file, currentLocation, newLocation, rollbackLocation);
  const std::string text = atom.ToString().GetString();
  TraceWrite(log_, kSource, "File added to transaction: '%s'", text.c_str());
  if (IsDuplicate(atom)) {
    TraceWrite(log_, kSource, "Duplicate of atom is not added to transaction '%s'", text.c_str());
    return;
  }
  atoms_.push_back(atom);
}

void UpdaterTransaction::RemoveByApplicationId(const STRING& id) {
  if (id == "") return;
  std::vector<TransactionAtom> kept;
  for (const TransactionAtom& atom : atoms_) {
    if (atom.m_file.m_application == id) {
      TraceWrite(log_, kSource, "\tRemoved optional file from transaction with Application Identifier '%s': %s",
                 id.GetString().c_str(), atom.ToString().GetString().c_str());
      continue;
    }
    kept.push_back(atom);
  }
  atoms_.swap(kept);
}

void UpdaterTransaction::RemoveOptionalComponents(const std::vector<STRING>& optionalIds) {
  if (optionalIds.empty()) return;
  auto optional = [&optionalIds](const STRING& id) {
    return std::find(optionalIds.begin(), optionalIds.end(), id) != optionalIds.end();
  };
  std::vector<TransactionAtom> kept;
  for (TransactionAtom& atom : atoms_) {
    std::vector<STRING>& ids = atom.m_file.m_components;
    if (ids.size() == 1) {
      if (optional(ids[0])) {
        TraceWrite(log_, kSource, "\tRemoved optional file from transaction with Component Identifier '%s': %s",
                   ids[0].GetString().c_str(), atom.ToString().GetString().c_str());
        continue;
      }
    } else if (ids.size() > 1) {
      ids.erase(std::remove_if(ids.begin(), ids.end(), optional), ids.end());
      if (ids.empty()) {
        TraceWrite(log_, kSource,
                   "\tRemoved optional file from transaction, because all its Component Identifiers are "
                   "optional: %s",
                   atom.ToString().GetString().c_str());
        continue;
      }
    }
    kept.push_back(atom);
  }
  atoms_.swap(kept);
}

void UpdaterTransaction::SetRollbackLocation(const STRING& rollbackLocation) {
  for (TransactionAtom& atom : atoms_) atom.m_rollbackLocation = rollbackLocation;
}

STRING UpdaterTransaction::BackupPath(const STRING& rollbackLocation, const STRING& productFolder,
                                      const STRING& currentLocation, const STRING& name) {
  const std::string product = productFolder.GetString();
  const std::string current = currentLocation.GetString();
  std::string relative;
  if (!product.empty() && IsInsideFolder(current, product)) {
    relative = current.substr(product.size());
  } else {
    relative = "other/" + current;
  }
  STRING folder(rollbackLocation.GetString() + kBackupFolder + relative);
  ExpandPath(folder, MapStringStringWrapper());
  return folder + name;
}

STRING UpdaterTransaction::JournalFolder() const {
  if (journalFolder_ != "") return journalFolder_;
  for (const TransactionAtom& atom : atoms_) {
    if (atom.m_operation >= kFileModified && atom.m_operation <= kFileDeleted) return atom.m_rollbackLocation;
  }
  return STRING();
}

TransactionFolders UpdaterTransaction::Folders() const {
  TransactionFolders folders;
  folders.journal = JournalFolder().GetString();
  folders.product = productFolder_.GetString();
  folders.copies.push_back(folders.journal);
  for (const TransactionAtom& atom : atoms_) {
    const std::string location = atom.m_rollbackLocation.GetString();
    if (!location.empty() &&
        std::find(folders.copies.begin(), folders.copies.end(), location) == folders.copies.end()) {
      folders.copies.push_back(location);
    }
  }
  return folders;
}

bool UpdaterTransaction::Recover(const TransactionFolders& folders, Log* log, JournalInterface* journal) {
  Plan plan;
  plan.reach = ReachOf(folders);
  plan.journalPath = folders.journal + kJournalName;
  const std::string temp = plan.journalPath + ".tmp";
  if (!plan.reach.Exists(plan.journalPath) && !plan.reach.Exists(temp)) return true;
  // Nothing is read from a folder that someone else could have written.
  const std::string folderRefused = UntrustedFolder(folders.journal);
  if (!folderRefused.empty()) {
    ReportWrite(log, kErrorLevel, kSource,
                "Transaction journal '%s' refused, %s: nothing was changed. Check the folder and remove the "
                "journal; runs fail while it is there",
                PrintableText(plan.journalPath).c_str(), PrintableText(folderRefused).c_str());
    return false;
  }
  if (!plan.reach.Exists(plan.journalPath)) {
    // A journal that never reached its name: nothing was touched.
    const PathPlace place(temp);
    return (place.Reached() && unlinkat(place.at(), place.name(), 0) == 0) || errno == ENOENT;
  }
  TraceWrite(log, kSource, "Unfinished file transaction found, restoring from its journal '%s'",
             plan.journalPath.c_str());
  std::string text;
  std::string refused = ReadJournalFile(plan.journalPath, text);
  if (refused.empty()) refused = ParseJournal(text, plan);
  if (refused.empty()) refused = PlanOutsideItsFolders(plan, folders);
  if (!refused.empty()) {
    ReportWrite(log, kErrorLevel, kSource,
                "Transaction journal '%s' refused, %s: nothing was changed. Check that the files in '%s' are "
                "whole and remove the journal; runs fail while it is there, and the next run then brings "
                "every file to the source's set",
                PrintableText(plan.journalPath).c_str(), PrintableText(refused).c_str(),
                folders.product.c_str());
    return false;
  }
  const bool completing = plan.installed;
  if (!(completing ? CompletePlan(plan, log) : UndoPlan(plan, log, journal))) {
    ReportWrite(log, kErrorLevel, kSource, "File operation failed at %s", plan.reach.Failure().c_str());
    ReportWrite(
        log, kErrorLevel, kSource,
        "Unfinished file transaction of journal '%s' could not be %s; the journal is kept and the next "
        "run tries again",
        plan.journalPath.c_str(), completing ? "completed" : "undone");
    return false;
  }
  TraceWrite(
      log, kSource,
      completing ? "Unfinished file transaction completed" : "Unfinished file transaction rolled back");
  ReportWrite(log, kWarningLevel, kSource,
              completing
                  ? "A run was cut short after installing its files in '%s': its transaction was completed"
                  : "A run was cut short while replacing files in '%s': its changes were undone",
              folders.product.c_str());
  return true;
}

int UpdaterTransaction::Run(std::vector<ChangedFile>& changed) {
  changed.clear();
  TraceWrite(log_, kSource, "** Running file transaction, size %d **", static_cast<int>(atoms_.size()));

  // Checks that need no change on disk come first: a failure here leaves
  // everything as it was.
  Plan plan;
  const TransactionFolders folders = Folders();
  plan.reach = ReachOf(folders);
  // The configured folders outside the product folder that the atoms name:
  // where new versions wait, and installed files elsewhere.
  for (const TransactionAtom& atom : atoms_) {
    for (const STRING& location : {atom.m_newLocation, atom.m_currentLocation}) {
      if (!IsInsideFolder(location.GetString(), folders.product)) plan.reach.Add(location.GetString());
    }
  }
  const std::string journalFolder = JournalFolder().GetString();
  plan.journalPath = journalFolder + kJournalName;
  int failed = -1;  // the atom whose step failed
  for (size_t i = 0; i < atoms_.size() && failed < 0; ++i) {
    const TransactionAtom& atom = atoms_[i];
    const std::string name = atom.m_file.m_name.GetString();
    const std::string current = atom.m_currentLocation.GetString() + name;
    const std::string source = atom.m_newLocation.GetString() + name;
    if (atom.m_operation == kFileUnchanged) {
      TraceWrite(log_, kSource, "\t'%s' ignoring unchanged file '%s'", current.c_str(), source.c_str());
      continue;
    }
    if (atom.m_operation < kFileUnchanged || atom.m_operation > kFileDeleted) {
      TraceWrite(log_, kSource, "** Error: unknown atomic file operation '%d' **", atom.m_operation);
      return kTransactionCrashed;
    }
    if (!IsPlainFileName(name) || HasParentPiece(atom.m_currentLocation.GetString()) ||
        HasControlCharacter(current)) {
      TraceWrite(log_, kSource, "\tFile transaction error, file name not allowed '%s'",
                 PrintableText(current).c_str());
      failed = static_cast<int>(i);
      break;
    }
    PlannedAtom planned;
    planned.text = atom.ToString().GetString();
    planned.operation = atom.m_operation;
    planned.index = i;
    planned.current = current;
    planned.source = source;
    // What is at an installed path must be a regular file, reached without
    // a link: anything else stops the run before it changes anything.
    bool present = false;
    if (!plan.reach.Find(current, present) || (present && !plan.reach.IsRegularFile(current))) {
      ReportWrite(log_, kErrorLevel, kSource, "File operation refused at %s", plan.reach.Failure().c_str());
      failed = static_cast<int>(i);
      break;
    }
    planned.existing = atom.m_operation != kFileAdded || present;
    const std::string currentFolder = atom.m_currentLocation.GetString();
    if (atom.m_operation == kFileModified) TraceWrite(log_, kSource, "\tReplacing %s", atom.ToString().GetString().c_str());
    if (atom.m_operation == kFileAdded) TraceWrite(log_, kSource, "Adding %s", atom.ToString().GetString().c_str());
    if (atom.m_operation == kFileDeleted) TraceWrite(log_, kSource, "\tRemoving %s", atom.ToString().GetString().c_str());
    if (atom.m_operation == kFileModified && !present) {
      TraceWrite(log_, kSource, "\tFile transaction error original file does not exist '%s'", current.c_str());
      failed = static_cast<int>(i);
      break;
    }
    if (atom.m_operation != kFileDeleted) planned.newTemp = TempName(currentFolder, i, "new");
    if (planned.existing) {
      planned.backup = BackupPath(atom.m_rollbackLocation, productFolder_, atom.m_currentLocation, atom.m_file.m_name)
                           .GetString();
      planned.backupTemp = TempName(FolderOf(planned.backup), i, "bak");
      planned.restoreTemp = TempName(currentFolder, i, "old");
    }
    plan.atoms.push_back(planned);
  }

  auto reportFailure = [this](size_t i) {
    const TransactionAtom& atom = atoms_[i];
    const std::string current = atom.m_currentLocation.GetString() + atom.m_file.m_name.GetString();
    const std::string source = atom.m_newLocation.GetString() + atom.m_file.m_name.GetString();
    if (atom.m_operation == kFileModified) {
      TraceWrite(log_, kSource, "\tFailed to replace '%s' from '%s'", current.c_str(), source.c_str());
    } else if (atom.m_operation == kFileAdded) {
      TraceWrite(log_, kSource, "\tFailed to add '%s' from '%s'", current.c_str(), source.c_str());
    } else {
      TraceWrite(log_, kSource, "\tFailed to remove '%s'", current.c_str());
    }
    journal_->ReportEvent(kEventFileOperationFailure, STRING(current));
  };
  // Ends a failed run: undoes what it changed and names the result.
  auto rollBack = [&](bool anythingInstalled) {
    TraceWrite(log_, kSource, "** Transaction error, trying to rollback **");
    if (!UndoPlan(plan, log_, journal_)) {
      TraceWrite(log_, kSource, "** Transaction error (crashed), giving up **");
      return static_cast<int>(kTransactionCrashed);
    }
    if (!anythingInstalled) TraceWrite(log_, kSource, "** File transaction rolled back **");
    return static_cast<int>(kTransactionRolledBack);
  };

  if (failed >= 0) {
    reportFailure(static_cast<size_t>(failed));
    TraceWrite(log_, kSource, "** Transaction error, trying to rollback **");
    TraceWrite(log_, kSource, "** File transaction rolled back **");
    return kTransactionRolledBack;
  }
  if (!plan.atoms.empty()) {
    if (!Recover(Folders(), log_, journal_)) {
      TraceWrite(log_, kSource, "** Transaction error (crashed), giving up **");
      return kTransactionCrashed;
    }
    if (!WriteJournal(plan, log_)) {
      const int error = errno;
      TraceWrite(log_, kSource, "\tFailed to write transaction journal '%s', last error %d", plan.journalPath.c_str(),
                 error);
      journal_->ReportEvent(kEventFileOperationFailure, WithCause(plan.journalPath, error));
      TraceWrite(log_, kSource, "** Transaction error, trying to rollback **");
      TraceWrite(log_, kSource, "** File transaction rolled back **");
      return kTransactionRolledBack;
    }
  }

  // Every backup and new file complete and synced under its temporary name.
  const Reach& reach = plan.reach;
  for (const PlannedAtom& atom : plan.atoms) {
    bool ok = true;
    if (!atom.backup.empty()) {
      ok = reach.CreateFolder(FolderOf(atom.backup), log_) && reach.RemoveIfPresent(atom.backupTemp);
      if (ok && !reach.CopyDurable(atom.current, atom.backupTemp)) {
        const int error = errno;
        TraceWrite(log_, kSource, "\tFailed to create a backup copy of a file '%s' to '%s'", atom.current.c_str(),
                   atom.backup.c_str());
        journal_->ReportEvent(kEventFileOperationFailure, WithCause(atom.backup, error));
        ok = false;
      }
    }
    if (ok && !atom.newTemp.empty()) {
      if (!reach.CreateFolder(FolderOf(atom.current), log_)) {
        journal_->ReportEvent(kEventFileOperationFailure, STRING(FolderOf(atom.current)));
        ok = false;
      } else if (!reach.RemoveIfPresent(atom.newTemp) || !reach.CopyDurable(atom.source, atom.newTemp)) {
        const int error = errno;
        TraceWrite(log_, kSource, "\tFailed to copy a new version of file '%s'", atom.current.c_str());
        journal_->ReportEvent(kEventFileOperationFailure, WithCause(atom.current, error));
        ok = false;
      }
    }
    if (!ok) {
      ReportWrite(log_, kErrorLevel, kSource, "File operation failed at %s", reach.Failure().c_str());
      reportFailure(atom.index);
      return rollBack(false);
    }
  }
  if (!SyncFolders(reach, TouchedFolders(plan)) ||
      (!plan.atoms.empty() && !reach.AppendJournalLine(plan.journalPath, kCommitLine))) {
    const int error = errno;
    TraceWrite(log_, kSource, "\tFailed to sync the files of the transaction, last error %d", error);
    journal_->ReportEvent(kEventFileOperationFailure, WithCause(plan.journalPath, error));
    return rollBack(false);
  }
  plan.committed = !plan.atoms.empty();

  // The commit: renames, backups first, one atom at a time.
  bool anythingInstalled = false;
  for (const PlannedAtom& atom : plan.atoms) {
    bool ok = atom.backup.empty() || reach.Rename(atom.backupTemp, atom.backup);
    if (!ok) {
      TraceWrite(log_, kSource, "\tFailed to create a backup copy of a file '%s' to '%s'", atom.current.c_str(),
                 atom.backup.c_str());
    } else if (atom.operation == kFileDeleted) {
      ok = reach.RemoveFile(atom.current);
      if (!ok) TraceWrite(log_, kSource, "\tFailed to unlink file '%s'", atom.current.c_str());
    } else {
      ok = reach.Rename(atom.newTemp, atom.current);
      if (!ok) TraceWrite(log_, kSource, "\tFailed to copy a new version of file '%s'", atom.current.c_str());
    }
    if (!ok) {
      ReportWrite(log_, kErrorLevel, kSource, "File operation failed at %s", reach.Failure().c_str());
      journal_->ReportEvent(kEventFileOperationFailure, STRING(atom.current));
      reportFailure(atom.index);
      return rollBack(anythingInstalled);
    }
    anythingInstalled = true;
    const int event = atom.operation == kFileModified ? kEventFileUpdated
                      : atom.operation == kFileAdded  ? kEventFileInstalled
                                                      : kEventFileRemoved;
    journal_->ReportEvent(event, STRING(atom.current));
  }
  // The finishing steps are prepared from the list of changed files.
  for (const TransactionAtom& atom : atoms_) changed.push_back(ChangedFile{atom.m_file, atom.m_operation});
  if (!plan.atoms.empty()) {
    if (!SyncFolders(reach, TouchedFolders(plan)) ||
        (finish_ && !reach.AppendJournalLine(plan.journalPath, FinishText(plan.finish = finish_())))) {
      changed.clear();
      // Until the journal says the files are installed the next run would
      // undo them, so the run undoes them now rather than report a success
      // that would not last.
      TraceWrite(log_, kSource, "\tFailed to finish transaction journal '%s', last error %d",
                 plan.journalPath.c_str(), errno);
      journal_->ReportEvent(kEventFileOperationFailure, STRING(plan.journalPath));
      return rollBack(true);
    }
    plan.installed = static_cast<bool>(finish_);
    if (plan.installed) {
      // From here on the new set stands; what is not done now the next run
      // completes from the journal.
      if (!CompletePlan(plan, log_)) {
        TraceWrite(log_, kSource, "\tFile transaction journal '%s' kept, the next run completes it",
                   plan.journalPath.c_str());
      }
    } else if (!reach.RemoveIfPresent(plan.journalPath)) {
      changed.clear();
      TraceWrite(log_, kSource, "\tFailed to finish transaction journal '%s', last error %d",
                 plan.journalPath.c_str(), errno);
      journal_->ReportEvent(kEventFileOperationFailure, STRING(plan.journalPath));
      return rollBack(true);
    }
    // The files are in place and synced; a journal that a crash brought back
    // would only undo a finished commit, which still leaves a whole set.
    if (!plan.installed && !reach.SyncFolder(FolderOf(plan.journalPath))) {
      TraceWrite(log_, kSource, "\tFailed to sync folder '%s', last error %d", FolderOf(plan.journalPath).c_str(),
                 errno);
    }
  }

  TraceWrite(log_, kSource, "** File transaction finished with no error **");
  return kTransactionSuccess;
}
