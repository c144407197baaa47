// The description of an operation: following its secondary indexes, what
// happens when a file it names is missing, and which of its index entries
// are still to be read.
#include <algorithm>

#include "updater/core/UpdateInfo.h"
#include "updater/core/UpdateResult.h"
#include "updater/core/Updater.h"
#include "updater/helper/LocalFile.h"

namespace {

const char kSource[] = "core/upd_description";

bool Contains(const std::vector<STRING>& items, const STRING& item) {
  return std::find(items.begin(), items.end(), item) != items.end();
}

std::string ServerPath(const FileInfo& entry) { return (entry.m_relativeUrl + entry.m_name).GetString(); }

// Passes and entries together that one build may take: index files that
// name each other in a loop cannot hold it for ever.
const int kBuildGuardLimit = 10000;

}  // namespace

// Each pass copies out the index entries not yet attached, attaches them and starts again, because
// an attached index can name further indexes. The first pass that finds none pending ends the
// build with kUpdSuccess. With local set, indexes are read from the installed folders and nothing
// is downloaded; otherwise each one is first fetched into the temporary folder.
int Updater::BuildDownloadList(UpdateInfo& info, bool local, bool retranslation) {
  int guard = 0;
  for (;;) {
    if (++guard > kBuildGuardLimit) {
      TraceWrite(m_log, kSource, "Internal error in while getting secondary index: guard against cycling");
      return kUpdLogicError;
    }
    // The entries are walked in a separate list because HandleMissingFile erases from
    // info.m_files, which would invalidate a loop over that vector.
    std::vector<FileInfo> pending;
    CollectPendingIndexes(info, pending);
    if (pending.empty()) return kUpdSuccess;

    for (const FileInfo& entry : pending) {
      // Passes and entries share one counter: a pass with 3 pending indexes adds 1 + 3 = 4. A
      // count of 10000 is still accepted, 10001 ends the build with kUpdLogicError.
      if (++guard > kBuildGuardLimit) {
        TraceWrite(m_log, kSource,
                   "Internal error in while getting secondary index: guard 2 against cycling");
        return kUpdLogicError;
      }
      const STRING tempFolder = GetTempFileFolder(entry, retranslation);
      const std::string tempPath = (tempFolder + entry.m_name).GetString();
      const STRING localFolder = GetLocalFileFolder(entry, retranslation);
      if (local) {
        int result = info.AttachSecondaryIndex(localFolder, entry, true);
        if (!IsSuccessResult(result)) {
          if (!HandleMissingFile(info, entry, result)) {
            TraceWrite(
                m_log, kSource,
                "\tFailed enumerate local files, because unable to attach secondary update index '%s', "
                "error '%s'",
                tempPath.c_str(), UpdateResultText(result).c_str());
            return result;
          }
          TraceWrite(m_log, kSource, "\tSkipped optional entry while enumerate local files '%s'",
                     tempPath.c_str());
          break;  // the removal changed the info: collect again
        }
      } else {
        int result = DownloadFile(entry, retranslation);
        // A data failure concerns this one file and may be waived by HandleMissingFile. Any other
        // code but kUpdSuccess ends the whole build just below.
        if (IsDataFailure(result)) {
          if (!HandleMissingFile(info, entry, result)) return result;
          TraceWrite(m_log, kSource, "\tSkipped optional entry while downloading local files '%s'",
                     tempPath.c_str());
          break;  // the removal changed the info: collect again
        }
        if (result != kUpdSuccess) return result;
        result = info.AttachSecondaryIndex(tempFolder, entry, false);
        if (!IsSuccessResult(result)) {
          TraceWrite(m_log, kSource, "Failed to attach secondary update index '%s', error '%s'",
                     tempPath.c_str(), UpdateResultText(result).c_str());
          return result;
        }
        int dateMode = kDateNotEarlier;
        const STRING installed = localFolder + entry.m_name;
        // The index joins the transaction only if its installed copy does not pass the check, so
        // one already in place is not written again. A readable copy that fails is recorded as
        // kFileModified, an unreadable one as kFileAdded.
        if (!IsSuccessResult(CheckFile(installed, entry, dateMode, true))) {
          const int operation = LocalFile(installed, m_log).IsReadable() ? kFileModified : kFileAdded;
          info.m_transaction.AddAtom(operation, localFolder, tempFolder, GetRollbackFolder(retranslation),
                                     entry);
        }
      }
      // Filled only while empty, so a date already stored by ParsePrimaryIndex is kept.
      if (m_basesVersion == "") m_basesVersion = info.GetIndexDate();
    }
  }
}

// Appends without clearing, so pending has to arrive empty. An entry stops being pending when it
// appears in m_attachedIndexes or leaves m_files; BuildDownloadList relies on this to finish.
void Updater::CollectPendingIndexes(UpdateInfo& info, std::vector<FileInfo>& pending) {
  for (const FileInfo& entry : info.m_files) {
    if (entry.m_type != kUpdateTypeIndex) continue;
    if (std::find(info.m_attachedIndexes.begin(), info.m_attachedIndexes.end(), entry) !=
        info.m_attachedIndexes.end()) {
      continue;
    }
    pending.push_back(entry);
  }
}

// Decides whether work can go on without entry. False means the file is mandatory and the caller
// gives up with result, which is only read here; true means the entry and what is tied to it were
// dropped from info. Taking entry by value keeps it intact while elements of info.m_files are
// erased.
bool Updater::HandleMissingFile(UpdateInfo& info, FileInfo entry, int& result) {
  m_missingFile = entry;
  if (result == kUpdInvalidFileDate && entry.m_type == kUpdateTypeIndex) {
    TraceWrite(m_log, kSource, "Warning: missing index obsolete by date '%s'", ServerPath(entry).c_str());
  } else {
    // With no callbacks the answer is 0 and the file counts as optional; only an answer of 1 makes
    // it mandatory. m_missingFile is set earlier, so it already names this file while the request
    // runs.
    const int answer = m_callbacks ? m_callbacks->ProcessRequest(kRequestMissingFile) : 0;
    if (answer == 1) {
      TraceWrite(m_log, kSource, "Error: missing mandatory file '%s'", ServerPath(entry).c_str());
      return false;
    }
    TraceWrite(m_log, kSource, "Warning: missing optional file '%s'", ServerPath(entry).c_str());
  }

  info.RemoveProductComponents(entry.m_components);
  MapStringVStringWrapper& retranslated = SettingsData().m_retranslationComponents;
  for (const STRING& component : entry.m_components) retranslated.Erase(component);

  // A file that belongs to an application or to components takes its whole group with it, from the
  // transaction as well as from the list. The entry itself matches the same filters, so no
  // separate erase is needed.
  if (entry.m_application != "" || !entry.m_components.empty()) {
    info.m_transaction.RemoveByApplicationId(entry.m_application);
    info.m_transaction.RemoveOptionalComponents(std::vector<STRING>(entry.m_components));
    RemoveOptionalByApplication(info.m_files, entry.m_application);
    RemoveOptionalByComponents(info.m_files, entry.m_components);
    return true;
  }
  // An entry without application and components is removed alone, by equality. Not finding it in
  // the list is no error.
  auto found = std::find(info.m_files.begin(), info.m_files.end(), entry);
  if (found != info.m_files.end()) {
    TraceWrite(m_log, kSource, "\tOptional file has been removed from download list: %s",
               found->ToString().c_str());
    info.m_files.erase(found);
  }
  return true;
}

void Updater::RemoveOptionalByApplication(std::vector<FileInfo>& files, const STRING& application) {
  // Without this return an empty identifier would match, and remove, the files that have no
  // application.
  if (application == "") return;
  for (size_t i = 0; i < files.size();) {
    if (files[i].m_application == application) {
      TraceWrite(m_log, kSource,
                 "\tRemoved optional file from download list with Application Identifier '%s': %s",
                 application.GetString().c_str(), files[i].ToString().c_str());
      // The index stays put after an erase, because the next element has moved into position i.
      files.erase(files.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
}

// A file goes only when all its components are in the given list; one without components is left
// alone. With components {A}, a file of {A} is removed, while a file of {A, B} stays and becomes
// {B}.
void Updater::RemoveOptionalByComponents(std::vector<FileInfo>& files,
                                         const std::vector<STRING>& components) {
  if (components.empty()) return;
  for (size_t i = 0; i < files.size();) {
    FileInfo& entry = files[i];
    bool remove = false;
    if (entry.m_components.size() == 1) {
      if (Contains(components, entry.m_components[0])) {
        TraceWrite(m_log, kSource,
                   "\tRemoved optional file from download list with Component Identifier '%s': %s",
                   entry.m_components[0].GetString().c_str(), entry.ToString().c_str());
        remove = true;
      }
    } else if (entry.m_components.size() > 1) {
      std::vector<STRING> kept;
      for (const STRING& component : entry.m_components) {
        if (!Contains(components, component)) kept.push_back(component);
      }
      // The shortened list is written back into the entry even when the file stays, so a later
      // call for B would then remove it.
      entry.m_components.swap(kept);
      if (entry.m_components.empty()) {
        TraceWrite(m_log, kSource,
                   "\tRemoved optional file from download list, because all its Component Identifiers are "
                   "optional: %s",
                   entry.ToString().c_str());
        remove = true;
      }
    }
    if (remove) {
      files.erase(files.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
}
