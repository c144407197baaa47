// Download and replace: the last step of one mode on one source. Every
// listed file is brought into the mode's temporary folder, the files the
// new indexes no longer list are marked for removal, the host may refuse
// the new bases, and one file transaction installs the set.
//
// The backups of the transaction are written to a staging folder beside the
// rollback folder ("<rollback folder>.new/"), so the rollback copies and the
// list of the previous update stay whole while this run can still fail or
// be killed; only once the transaction has committed does the staging
// folder take the rollback folder's place, and the list of the new copies
// is written. The transaction's journal lives in the rollback folder, where
// the next run looks for it.
#include <cstdio>
#include <string>
#include <vector>

#include "updater/core/ConfigurationTexts.h"
#include "updater/core/UpdateInfo.h"
#include "updater/core/UpdateResult.h"
#include "updater/core/Updater.h"
#include "updater/helper/LocalFile.h"
#include "updater/helper/local_file_common.h"

namespace {

const char kSource[] = "core/upd_download";

const char* ModeName(bool mode) { return mode ? "retranslation" : "update"; }

STRING WithoutSlash(const STRING& folder) {
  std::string text = folder.GetString();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return STRING(text);
}

}  // namespace

bool Updater::RemoveFolderLogged(const STRING& folder, const char* source, const char* what) {
  const bool removed = CleanFolder(folder, nullptr);
  TraceWrite(m_log, source,
             removed ? "Updater %s folder removed with all its content '%s'"
                     : "Failed to remove updater %s folder with all its content '%s'",
             what, folder.GetString().c_str());
  return removed;
}

STRING Updater::GetRollbackStagingFolder(bool mode) {
  return WithoutSlash(GetRollbackFolder(mode)) + ".new/";
}

int Updater::DownloadFiles(UpdateInfo& info, bool skipIndexFiles, bool mode) {
  TraceWrite(m_log, kSource, "Downloading update remote %d file(s)", static_cast<int>(info.m_files.size()));
  const STRING rollback = GetRollbackFolder(mode);
  for (size_t i = 0; i < info.m_files.size(); ++i) {
    const FileInfo entry = info.m_files[i];
    if (skipIndexFiles && entry.m_type == kUpdateTypeIndex) continue;
    if (m_callbacks && m_callbacks->m_expectedSize != 0) m_callbacks->ReportProgress(Message(0, STRING()));
    int r = DownloadFile(entry, mode);
    if (IsDataFailure(r)) {
      if (!HandleMissingFile(info, entry, r)) return r;
      // The entry and what depends on it left the list: start again.
      i = static_cast<size_t>(-1);
      continue;
    }
    if (r != kUpdSuccess) return r;
    const STRING local = GetLocalFileFolder(entry, mode);
    const STRING temp = GetTempFileFolder(entry, mode);
    int dateMode = 0;
    if (!IsSuccessResult(CheckFile(local + entry.m_name, entry, dateMode, true))) {
      const int operation = LocalFile(local + entry.m_name, m_log).IsReadable() ? kFileModified : kFileAdded;
      info.m_transaction.AddAtom(operation, local, temp, rollback, entry);
    }
    if (entry.m_type == kUpdateTypeBase) {
      for (const STRING& component : entry.m_components) m_componentFolders[component] = temp;
    }
  }
  return kUpdSuccess;
}

int Updater::DownloadAndReplaceFiles(UpdateInfo& info, bool mode) {
  int r = DownloadFiles(info, true, mode);
  TraceWrite(m_log, kSource, "Download %s files result %s", ModeName(mode), UpdateResultText(r).c_str());
  if (!IsSuccessResult(r)) return r;

  const STRING rollbackFolder = GetRollbackFolder(mode);
  const STRING staging = GetRollbackStagingFolder(mode);
  std::vector<FileInfo> unused;
  CollectUnusedLocalFiles(unused, info.m_files, mode);
  for (const FileInfo& file : unused) {
    info.m_transaction.AddAtom(kFileDeleted, GetLocalFileFolder(file, mode), GetTempFileFolder(file, mode),
                               rollbackFolder, file);
  }
  if (info.m_transaction.Atoms().empty()) {
    TraceWrite(m_log, kSource, "\tProduct transaction is empty");
    return r;
  }
  if (!mode && m_callbacks && m_callbacks->ProcessRequest(kRequestReplaceFiles) == 1) {
    TraceWrite(m_log, kSource, "External validity check failed");
    if (m_journal) m_journal->ReportEvent(kUpdBasesCheckRefused, STRING());
    return kUpdBasesCheckRefused;
  }
  // A transaction a killed run left needs its copies; once it is undone,
  // what the staging folder holds is left over from a run that never
  // committed.
  if (!UpdaterTransaction::Recover(rollbackFolder, m_log, m_journal)) {
    TraceWrite(m_log, kSource, "Failed to finish the file transaction left in '%s'",
               rollbackFolder.GetString().c_str());
    if (m_journal) m_journal->ReportEvent(kUpdFileOperationFailure, rollbackFolder);
    return kUpdFileOperationFailure;
  }
  RemoveFolderLogged(staging, kSource, "rollback");
  if (m_journal) m_journal->ReportEvent(kEvtReplacingFiles, STRING());

  info.m_transaction.SetFolders(rollbackFolder, GetProductFolder(mode));
  info.m_transaction.SetRollbackLocation(staging);
  UpdaterLists* lists = mode ? m_retranslationLists : m_updateLists;
  std::vector<ChangedFile> noList;
  const int t = info.m_transaction.Run(lists ? lists->m_changedFiles : noList);
  if (t != kTransactionSuccess) {
    TraceWrite(m_log, kSource, "File transaction failure, result '%s'",
               TransactionResultName(t).GetString().c_str());
    // A transaction that could not undo itself left its journal, which
    // needs these copies to put the old files back.
    if (t == kTransactionRolledBack) CleanFolder(staging, nullptr);
    return kUpdFileOperationFailure;
  }

  // The new files are in place: the copies of the previous update no longer
  // lead back to an installed set, and the copies of this one take their
  // place.
  RemoveFolderLogged(rollbackFolder, kSource, "rollback");
  LocalFile copies(WithoutSlash(staging), m_log);
  if (copies.IsReadable() ? !copies.Move(WithoutSlash(rollbackFolder)) : !CreatePath(rollbackFolder, m_log)) {
    TraceWrite(m_log, kSource, "Failed to move rollback copies from '%s' to '%s'",
               staging.GetString().c_str(), rollbackFolder.GetString().c_str());
  }

  for (const UpdateSetting& setting : info.m_updateSettings) {
    const bool written = m_productConfiguration && m_productConfiguration->WriteUpdateSettings(setting, mode);
    TraceWrite(m_log, kSource,
               written ? "Variable is written to settings storage: %s"
                       : "Failed to write variable to settings storage: %s",
               UpdateVariableText(setting).c_str());
  }
  if (SaveResultList(mode)) InformChangedFiles(mode);
  return kUpdSuccess;
}

bool Updater::SaveResultList(bool mode) {
  UpdaterLists* lists = mode ? m_retranslationLists : m_updateLists;
  std::vector<FileInfo> files;
  int dateMode = 0;
  if (!lists || !EnumerateLocalFiles(files, dateMode, mode)) {
    TraceWrite(m_log, kSource,
               "Do not saving local result files to product, because failed to enumerate files in %s mode",
               ModeName(mode));
    return false;
  }
  TraceWrite(m_log, kSource, "Saving updater configuration (changed files number %d) in %s mode",
             static_cast<int>(lists->m_changedFiles.size()), ModeName(mode));
  TraceWrite(m_log, kSource,
             lists->ProcessLocalUpdateInformation(files) ? "Result list has been saved in %s mode"
                                                         : "Failed to save update lists in %s mode",
             ModeName(mode));
  return true;
}

void Updater::InformChangedFiles(bool mode) {
  UpdaterLists* lists = mode ? m_retranslationLists : m_updateLists;
  TraceWrite(m_log, kSource, "Informing product about all changed files %s mode", ModeName(mode));
  const bool processed = lists && lists->ProcessChangedFiles(GetRollbackFolder(mode), m_localBasesConsistent);
  TraceWrite(m_log, kSource,
             processed ? "Information about all changed files is processed by product in %s mode"
                       : "Product does not process changed files information in %s mode",
             ModeName(mode));
}
