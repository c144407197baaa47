// Download and replace: the last step of one mode on one source. Every
// listed file is brought into the mode's temporary folder, the files the
// new indexes no longer list are marked for removal, the host may refuse
// the new bases, and one file transaction installs the set.
//
// An update writes its backups to a staging folder beside the rollback
// folder ("<rollback folder>.new/"), so the rollback copies and the list of
// the previous update stay whole while this run can still fail or be
// killed. Once the new files are in place (still inside the transaction,
// whose journal lives in the rollback folder) the new rollback list is
// written into the staging folder, and the transaction's finishing steps
// move the staged copies and list into the rollback folder in place of the
// previous ones. The journal records those steps before they start, so a
// killed run leaves either the old files with the old copies and list or
// the new files with the new ones, and the next run completes or undoes
// what is left first.
//
// A retranslation keeps no rollback: its journal and backups live in a
// fixed folder beside the rollback folder, named for the mirror folder
// (where the next run into that folder finds them), and the folder goes when
// the run is done.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "updater/core/ConfigurationTexts.h"
#include "updater/core/UpdateInfo.h"
#include "updater/core/UpdateResult.h"
#include "updater/core/Updater.h"
#include "updater/helper/FolderHandle.h"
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

// The names in `folder` ("" when it cannot be listed).
std::set<std::string> TopLevelNames(const std::string& folder) {
  std::set<std::string> names;
  const PathPlace place(folder);
  const int fd = place.Reached() ? openat(place.at(), place.name(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                                 : -1;
  DIR* dir = fd < 0 ? nullptr : fdopendir(fd);
  if (!dir) {
    if (fd >= 0) close(fd);
    return names;
  }
  while (const struct dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.insert(name);
  }
  closedir(dir);
  return names;
}

bool PathPresent(const std::string& path) {
  struct stat info;
  const PathPlace place(path);
  return place.Reached() && fstatat(place.at(), place.name(), &info, AT_SYMLINK_NOFOLLOW) == 0;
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
  if (!RecoverModeTransaction(mode)) return kUpdFileOperationFailure;
  // The update keeps its copies apart until its files are installed; the
  // retranslation keeps none after its run, so its copies go to the folder
  // of its journal.
  const STRING staging = mode ? rollbackFolder : GetRollbackStagingFolder(mode);
  RemoveFolderLogged(staging, kSource, "rollback");
  if (m_journal) m_journal->ReportEvent(kEvtReplacingFiles, STRING());

  info.m_transaction.SetFolders(rollbackFolder, GetProductFolder(mode));
  info.m_transaction.SetRollbackLocation(staging);
  // Once the files are in place: the named settings, and the lists with
  // the new rollback list staged beside the new copies; then the copies and
  // the list take the place of the previous ones, as one with the files.
  info.m_transaction.SetFinish([this, &info, mode, rollbackFolder, staging]() {
    for (const UpdateSetting& setting : info.m_updateSettings) {
      const bool written = m_productConfiguration && m_productConfiguration->WriteUpdateSettings(setting, mode);
      TraceWrite(m_log, kSource,
                 written ? "Variable is written to settings storage: %s"
                         : "Failed to write variable to settings storage: %s",
                 UpdateVariableText(setting).c_str());
    }
    if (SaveResultList(mode)) InformChangedFiles(mode, staging);
    if (!mode) return SwapRollbackFolder(rollbackFolder, staging);
    const std::string copies = WithoutSlash(staging).GetString() + "/" + UpdaterTransaction::kBackupFolder;
    return std::vector<FinishStep>{{FinishStep::kRemove, std::string(), copies}};
  });
  UpdaterLists* lists = mode ? m_retranslationLists : m_updateLists;
  std::vector<ChangedFile> noList;
  const int t = info.m_transaction.Run(lists ? lists->m_changedFiles : noList);
  if (t != kTransactionSuccess) {
    TraceWrite(m_log, kSource, "File transaction failure, result '%s'",
               TransactionResultName(t).GetString().c_str());
    // A transaction that could not undo itself left its journal, which
    // needs these copies to put the old files back.
    if (t == kTransactionRolledBack && !mode) RemoveTreeDurable(WithoutSlash(staging).GetString());
    return kUpdFileOperationFailure;
  }
  // The retranslation's journal folder is of no use once its run is done.
  if (mode && !LocalFile(rollbackFolder + UpdaterTransaction::kJournalName, nullptr).IsReadable())
    RemoveTreeDurable(WithoutSlash(rollbackFolder).GetString());
  return kUpdSuccess;
}

void Updater::WarnOfMirrorJournal() {
  // Its journal is of a version this program does not read, and another
  // account may have written it: it is left alone. The retranslation still
  // brings every mirrored file to the source's set.
  const std::string folder = GetProductFolder(true).GetString() + ".tidewell";
  if (!PathPresent(folder)) return;
  ReportWrite(m_log, kWarningLevel, kSource,
              "Folder '%s/' of an older version's retranslation is left in the mirror folder: it is neither "
              "carried out nor removed. Remove it, as it is published with the mirror",
              folder.c_str());
}

std::vector<FinishStep> Updater::SwapRollbackFolder(const STRING& rollbackFolder, const STRING& staging) {
  const std::string to = WithoutSlash(rollbackFolder).GetString() + "/";
  const std::string from = staging == "" ? std::string() : WithoutSlash(staging).GetString() + "/";
  std::set<std::string> names = TopLevelNames(to);
  if (!from.empty()) {
    const std::set<std::string> staged = TopLevelNames(from);
    names.insert(staged.begin(), staged.end());
  }
  const std::string journal = UpdaterTransaction::kJournalName;
  std::vector<FinishStep> steps;
  for (const std::string& name : names) {
    if (name == journal || name == journal + ".tmp") continue;
    if (!from.empty() && PathPresent(from + name))
      steps.push_back({FinishStep::kReplace, from + name, to + name});
    else
      steps.push_back({FinishStep::kRemove, std::string(), to + name});
  }
  if (!from.empty()) steps.push_back({FinishStep::kRemove, std::string(), WithoutSlash(staging).GetString()});
  return steps;
}

TransactionFolders Updater::GetTransactionFolders(bool mode) {
  TransactionFolders folders;
  folders.journal = GetRollbackFolder(mode).GetString();
  folders.product = GetProductFolder(mode).GetString();
  folders.copies.push_back(folders.journal);
  if (!mode) folders.copies.push_back(GetRollbackStagingFolder(mode).GetString());
  return folders;
}

bool Updater::RecoverModeTransaction(bool mode) {
  auto recover = [this](const TransactionFolders& folders) {
    if (UpdaterTransaction::Recover(folders, m_log, m_journal)) return true;
    TraceWrite(m_log, kSource, "Failed to finish the file transaction left in '%s'", folders.journal.c_str());
    if (m_journal) m_journal->ReportEvent(kUpdFileOperationFailure, STRING(folders.journal));
    return false;
  };
  // A version that named the retranslation's journal folder for the mirror
  // folder as spelled left it where this one does not look: that journal is
  // carried out first, in the folders it names, and its folder goes.
  TransactionFolders spelled;
  if (mode && GetSpelledMirrorFolders(spelled)) {
    const std::string folder = WithoutSlash(STRING(spelled.journal)).GetString();
    if (PathPresent(folder)) {
      if (!recover(spelled)) return false;
      RemoveTreeDurable(folder);
    }
  }
  const STRING rollbackFolder = GetRollbackFolder(mode);
  if (!recover(GetTransactionFolders(mode))) return false;
  // What a run that never installed its files staged is of no use now; the
  // retranslation's journal folder holds nothing worth keeping without a
  // journal.
  RemoveTreeDurable(WithoutSlash(mode ? rollbackFolder : GetRollbackStagingFolder(mode)).GetString());
  return true;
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

void Updater::InformChangedFiles(bool mode, const STRING& rollbackFolder) {
  UpdaterLists* lists = mode ? m_retranslationLists : m_updateLists;
  TraceWrite(m_log, kSource, "Informing product about all changed files %s mode", ModeName(mode));
  const bool processed = lists && lists->ProcessChangedFiles(rollbackFolder, m_localBasesConsistent);
  TraceWrite(m_log, kSource,
             processed ? "Information about all changed files is processed by product in %s mode"
                       : "Product does not process changed files information in %s mode",
             ModeName(mode));
}
