// The rollback operation of the Updater: the files that the last update
// changed are put back from the backup copies its transaction kept.
//
// The rollback's own transaction keeps its journal in the rollback folder
// and the copies of what it displaces in "rollbackTmp/" below that folder,
// so that a run killed part way is undone by the next run from files that a
// restart of the machine does not remove.
#include <algorithm>

#include "updater/core/UpdateResult.h"
#include "updater/core/Updater.h"
#include "updater/helper/LocalFile.h"
#include "updater/helper/MapStringStringWrapper.h"
#include "updater/helper/SafePath.h"
#include "updater/helper/local_file_common.h"

namespace {

const char kSource[] = "core/updater_rollback";
const char kRollbackTempName[] = "rollbackTmp/";

bool IsListedStatus(const std::string& status) {
  return status == "Added" || status == "Modified" || status == "Deleted";
}

// The entry's local folder normalised, or "" when the entry cannot be
// trusted: a name that is no plain file name, a folder with ".." pieces or
// control characters, or one outside the product folder.
std::string CheckedLocalFolder(const FileInfo& file, const std::string& productFolder) {
  const std::string raw = file.m_localPath.GetString();
  if (!IsPlainFileName(file.m_name.GetString()) || raw.empty() || HasParentPiece(raw) || HasControlCharacter(raw))
    return std::string();
  STRING folder(raw);
  ExpandPath(folder, MapStringStringWrapper());
  if (productFolder.empty() || productFolder == "/" || !IsInsideFolder(folder.GetString(), productFolder))
    return std::string();
  return folder.GetString();
}

}  // namespace

int Updater::Rollback() {
  const int created = CreateJournalAndCallbacks();
  TraceWrite(m_log, kSource, "Rollback started");
  if (!IsSuccessResult(created)) {
    if (m_journal) {
      m_journal->ReportEvent(created, STRING());
      m_journal->ReportRollbackResult(created);
    }
    return created;
  }
  m_journal->ReportEvent(kEvtRollbackStarted, STRING());
  const int result = PerformRollback();
  m_callbacks->ProcessMessage(Message(100, STRING()));
  m_journal->ReportEvent(kEvtRollbackFinished, STRING());
  m_journal->ReportRollbackResult(result);
  return result;
}

int Updater::PerformRollback() {
  int result = GetUpdaterSettings();
  if (!IsSuccessResult(result)) {
    TraceWrite(m_log, kSource, "Failed to obtain updater configuration, result %s", UpdateResultText(result).c_str());
    return result;
  }
  result = GetUpdaterLists();
  if (!IsSuccessResult(result) || !m_updateLists) {
    if (IsSuccessResult(result)) result = kUpdIncorrectConfiguration;
    TraceWrite(m_log, kSource, "Failed to get updater configuration, result %s", UpdateResultText(result).c_str());
    return result;
  }
  // The product folder bounds every file the rollback may touch.
  result = GetProductConfiguration();
  if (!IsSuccessResult(result)) {
    TraceWrite(m_log, kSource, "Failed to obtain product configuration, result %s", UpdateResultText(result).c_str());
    return result;
  }
  if (m_settings) m_settings->GetSettings();

  const STRING rollbackFolder = GetRollbackFolder(false);
  const STRING productFolder = GetProductFolder(false);
  const STRING tempFolder(rollbackFolder.GetString() + kRollbackTempName);
  if (!RecoverModeTransaction(false)) return kUpdFileOperationFailure;
  // Copies of a rollback that was undone above are of no use any more.
  RemoveTreeDurable(tempFolder.GetString());

  std::vector<FileInfo> files;
  const bool whole = m_updateLists->GetChangedFiles(files);
  if (!whole) {
    TraceWrite(m_log, kSource, "Rollback list is damaged, nothing to rollback");
    m_journal->ReportEvent(kUpdRollbackFilesDamaged, STRING());
    return kUpdRollbackFilesDamaged;
  }
  if (files.empty()) {
    TraceWrite(m_log, kSource, "No reserved files found, nothing to rollback");
    m_journal->ReportEvent(kUpdRollbackFilesDamaged, STRING());
    return kUpdRollbackFilesDamaged;
  }

  UpdaterTransaction transaction(m_log, m_journal, rollbackFolder, productFolder);
  result = RestoreFilesFromRollbackFolder(files, transaction, tempFolder);
  if (!IsSuccessResult(result)) return result;
  // Once the old files are back, the list and the copies go with the same
  // journal: a rollback is never repeated over the set it brought back.
  transaction.SetFinish([this, rollbackFolder]() {
    return SwapRollbackFolder(rollbackFolder, STRING());
  });

  std::vector<ChangedFile> changed;
  const int transactionResult = transaction.Run(changed);

  RemoveFolderLogged(tempFolder, kSource, "temporary rollback");
  if (transactionResult != kTransactionSuccess) return kUpdFileOperationFailure;

  m_updateLists->ClearChangedFiles();
  RemoveFolderLogged(rollbackFolder, kSource, "rollback");
  LocalFile(tempFolder, m_log).Unlink();
  TraceWrite(m_log, kSource, "Rollback performed succesfully");
  return kUpdSuccess;
}

int Updater::RestoreFilesFromRollbackFolder(const std::vector<FileInfo>& files, UpdaterTransaction& transaction,
                                            const STRING& tempFolder) {
  const STRING rollbackFolder = GetRollbackFolder(false);
  const STRING productFolder = GetProductFolder(false);
  std::vector<STRING> listed;
  if (!EnumerateFolder(rollbackFolder, listed, m_log, false)) {
    TraceWrite(m_log, kSource, "Failed to enumerate files in rollback folder");
    m_journal->ReportEvent(kUpdFileOperationFailure, rollbackFolder);
    return kUpdFileOperationFailure;
  }
  // Every entry is checked before the first atom is added, so a failure
  // leaves an empty transaction.
  std::vector<TransactionAtom> atoms;
  if (listed.empty()) {
    TraceWrite(m_log, kSource, "There is no files in rollback folder");
    m_journal->ReportEvent(kUpdRollbackFilesDamaged, STRING());
    return kUpdRollbackFilesDamaged;
  }
  for (const FileInfo& file : files) {
    const std::string status = file.m_changeStatus.GetString();
    const std::string localFolder = CheckedLocalFolder(file, productFolder.GetString());
    if (localFolder.empty() || !IsListedStatus(status) || (status != "Added" && file.m_md5.size() != 16)) {
      const std::string path = file.m_localPath.GetString() + file.m_name.GetString();
      TraceWrite(m_log, kSource, "Rollback entry for '%s' is damaged or lies outside '%s'",
                 PrintableText(path).c_str(), productFolder.GetString().c_str());
      m_journal->ReportEvent(kUpdRollbackFilesDamaged, STRING(PrintableText(path)));
      return kUpdRollbackFilesDamaged;
    }
    const STRING local(localFolder);
    if (status == "Added") {
      atoms.emplace_back(kFileDeleted, file, local, STRING(), tempFolder);
      continue;
    }
    const STRING backup = UpdaterTransaction::BackupPath(rollbackFolder, productFolder, local, file.m_name);
    if (std::find(listed.begin(), listed.end(), backup) == listed.end()) {
      TraceWrite(m_log, kSource, "File in rollback folder is absent '%s'", backup.GetString().c_str());
      m_journal->ReportEvent(kUpdRollbackFilesDamaged, backup);
      return kUpdRollbackFilesDamaged;
    }
    int dateMode = 0;
    const int checked = CheckFile(backup, file, dateMode, false);
    if (!IsSuccessResult(checked)) {
      TraceWrite(m_log, kSource, "File consistency check failed for rollback file '%s'", backup.GetString().c_str());
      m_journal->ReportEvent(checked, backup);
      return checked;
    }
    const std::string backupPath = backup.GetString();
    const STRING backupFolder(backupPath.substr(0, backupPath.size() - file.m_name.GetString().size()));
    atoms.emplace_back(status == "Deleted" ? kFileAdded : kFileModified, file, local, backupFolder, tempFolder);
  }
  for (const TransactionAtom& atom : atoms)
    transaction.AddAtom(atom.m_operation, atom.m_currentLocation, atom.m_newLocation, atom.m_rollbackLocation,
                        atom.m_file);
  return kUpdSuccess;
}
