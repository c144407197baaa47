// The primary index of each mode and its substitutes, the installed version
// of a mode and the lists that compare it with a source, and the
// announcement of the current source.
#include "updater/core/UpdateInfo.h"
#include "updater/core/UpdateResult.h"
#include "updater/core/Updater.h"
#include "updater/helper/LocalFile.h"
#include "updater/helper/local_file_common.h"
#include "updater/helper/updaterStaff.h"

namespace {

const char kSource[] = "core/upd_supp";

// Throughout this code a mode of true stands for retranslation and false for update.
const char* ModeWord(bool mode) { return mode ? "retranslation" : "update"; }

// The version of an index: its date as a time, 0 for none; compared unsigned.
uint32_t IndexVersion(const STRING& date) { return static_cast<uint32_t>(ParseDate(date)); }

}  // namespace

// Builds the primary index entry of a mode once and then returns the stored one, so later changes
// to the settings are not picked up. A non-empty m_name marks it as built; without settings the
// name stays empty and the next call tries again. The reference leads to the member itself, so a
// change made through it lasts.
FileInfo& Updater::GetPrimaryIndexInfo(bool mode) {
  FileInfo& cached = mode ? m_retranslationPrimaryIndex : m_updatePrimaryIndex;
  if (cached.m_name != "") return cached;
  ProductConfigurationData* product =
      m_productConfiguration ? m_productConfiguration->GetConfiguration() : nullptr;
  const MapStringStringWrapper variables = product ? product->m_variables : MapStringStringWrapper();
  if (m_settings) cached = m_settings->GetPrimaryIndex(variables, GetProductFolder(false));
  // Must come before the retranslation branch, which builds the local path from the expanded
  // relative URL.
  ExpandPath(cached.m_relativeUrl, MapStringStringWrapper());
  if (!mode) {
    // In update mode a configured local path is respected and the product folder only fills an
    // empty one. Retranslation replaces the path in any case.
    if (StripRootPath(cached.m_localPath) == "") cached.m_localPath = GetProductFolder(false);
    TraceWrite(m_log, kSource, "Update primary index information: '%s'", cached.ToString().c_str());
  } else {
    cached.m_localPath = GetProductFolder(true) + cached.m_relativeUrl;
    TraceWrite(m_log, kSource, "Retranslation primary index information: '%s'", cached.ToString().c_str());
  }
  return cached;
}

void Updater::LogCurrentSource() {
  SourceDescription source;
  if (!m_sources.GetCurrent(source)) return;
  TraceWrite(m_log, kSource, "Downloading files from '%s'", source.ToString().c_str());
  if (!m_journal) return;
  // For the admin kinds the event carries no address, while other sources are named by URL.
  if (source.m_kind == kSourceAdminServer || source.m_kind == kSourceAdminMaster) {
    m_journal->ReportEvent(kEvtAdminServerSelected, STRING());
  } else {
    // The journal's lines reach the report and standard output: a login
    // is shown without its password.
    m_journal->ReportEvent(kEvtSourceSelected, STRING(MaskUrlPassword(source.m_url.GetString())));
  }
  // Reported in addition to the source event. A host "gate" with port 8080 is written as
  // "gate:8080".
  if (source.m_useProxy) {
    const UpdaterSettingsData& settings = SettingsData();
    m_journal->ReportEvent(kEvtProxySelected, STRING(settings.m_proxyHost.GetString() + ":" +
                                                     std::to_string(settings.m_proxyPort)));
  }
}

// Starts from m_originalPath each time, so a repeated call gives the same local path and does not
// expand an expanded one. The product's variables apply to the local path only. The entries of
// m_substitutedIndexes are changed in place by the loops that call this.
void Updater::PrepareSubstitutedIndex(FileInfo& index) {
  ProductConfigurationData* product =
      m_productConfiguration ? m_productConfiguration->GetConfiguration() : nullptr;
  index.m_localPath = index.m_originalPath;
  ExpandPath(index.m_localPath, product ? product->m_variables : MapStringStringWrapper());
  ExpandPath(index.m_relativeUrl, MapStringStringWrapper());
}

// Rebuilds the list of installed files from the local indexes and returns true only if each of
// them passes its check. A failure before the list is complete leaves out empty, while a failed
// file check leaves it filled. Nothing is downloaded.
bool Updater::EnumerateLocalFiles(std::vector<FileInfo>& out, int& dateMode, bool mode) {
  TraceWrite(m_log, kSource, "*** Enumerating local files in %s mode ***", ModeWord(mode));
  out.clear();
  UpdateInfo info(m_productConfiguration, m_settings ? m_settings->GetSettings() : nullptr, m_log, m_journal,
                  m_callbacks, dateMode, mode);
  const FileInfo& primary = GetPrimaryIndexInfo(mode);
  const STRING primaryPath = GetLocalFileFolder(primary, mode) + primary.m_name;
  if (LocalFile(primaryPath, m_log).IsReadable()) {
    const int result = info.ReadIndex(primaryPath, STRING(), true);
    if (!IsSuccessResult(result)) {
      TraceWrite(
          m_log, kSource,
          "*** Failed to enumerate local files, because can not parse local primary index, error '%s' ***",
          UpdateResultText(result).c_str());
      return false;
    }
  } else {
    // With no callbacks the answer is 1 and the enumeration fails. Substitutes are used only if
    // the product answers 0 and m_substitutedIndexes is not empty.
    const int answer = m_callbacks ? m_callbacks->ProcessRequest(kRequestNoPrimaryIndex) : 1;
    if (answer != 0 || m_substitutedIndexes.empty()) {
      TraceWrite(m_log, kSource,
                 "*** Failed to enumerate local files, local primary index file does not exist ***");
      return false;
    }
    TraceWrite(m_log, kSource,
               "\tLocal primary index does not exist, trying to enumerate local files from substitute index");
    for (FileInfo& substituted : m_substitutedIndexes) {
      PrepareSubstitutedIndex(substituted);
      const STRING path = GetLocalFileFolder(substituted, mode) + substituted.m_name;
      if (!LocalFile(path, m_log).IsReadable()) {
        // This code avoids the shortcut in HandleMissingFile for indexes with an invalid date, so
        // the product is asked whether the substitute is optional.
        int missing = kUpdFileNotOnSource;
        if (!HandleMissingFile(info, substituted, missing)) {
          TraceWrite(m_log, kSource,
                     "*** Failed to enumerate local files, because obligatory item is absent '%s' ***",
                     substituted.ToString().c_str());
          return false;
        }
        continue;
      }
      const int result = info.ReadIndex(path, STRING(), true);
      if (!IsSuccessResult(result)) {
        TraceWrite(
            m_log, kSource,
            "*** Failed to enumerate local files, because can not parse substituted local primary index, "
            "error '%s' ***",
            UpdateResultText(result).c_str());
        return false;
      }
    }
  }
  const int result = BuildDownloadList(info, true, mode);
  if (!IsSuccessResult(result)) {
    TraceWrite(
        m_log, kSource,
        "*** Failed to enumerate local files, because can not parse local secondary index, error '%s' ***",
        UpdateResultText(result).c_str());
    return false;
  }
  // Stored before the files are checked, so the date is updated even if a damaged file makes the
  // function return false. CompareIndexVersion reads it later, and both modes write to the same
  // member.
  m_localBasesDate = static_cast<int32_t>(ParseDate(info.GetIndexDate()));
  out = info.m_files;
  for (const FileInfo& entry : out) {
    const STRING path = GetLocalFileFolder(entry, mode) + entry.m_name;
    int checkMode = kDateNotEarlier;
    const int check = CheckFile(path, entry, checkMode, false);
    if (!IsSuccessResult(check)) {
      TraceWrite(m_log, kSource, "*** Failed to enumerate local files, because '%s', '%s' ***",
                 UpdateResultText(check).c_str(), path.GetString().c_str());
      return false;
    }
  }
  TraceWrite(m_log, kSource, "*** Enumerating local files in %s mode succeed ***", ModeWord(mode));
  return true;
}

// Appends to out each installed entry that has no counterpart in sourceFiles; entries already in
// out are kept.
void Updater::CollectUnusedLocalFiles(std::vector<FileInfo>& out, const std::vector<FileInfo>& sourceFiles,
                                      bool mode) {
  TraceWrite(
      m_log, kSource,
      "<*> Building list of files which present on source, but absent in current local version (%s mode) <*>",
      ModeWord(mode));
  std::vector<FileInfo> installed;
  int dateMode = kDateLocalFiles;
  EnumerateLocalFiles(installed, dateMode, mode);
  for (const FileInfo& entry : installed) {
    bool listed = false;
    for (const FileInfo& offered : sourceFiles) {
      // Name and local path must both agree. If "a.dat" is installed in "x/" but offered for "y/",
      // the installed one is appended.
      if (offered.m_name == entry.m_name && offered.m_localPath == entry.m_localPath) {
        listed = true;
        break;
      }
    }
    if (!listed) out.push_back(entry);
  }
  TraceWrite(
      m_log, kSource,
      "<*> The list of files which present on source, but absent in current local version is prepared (%s "
      "mode) <*>",
      ModeWord(mode));
}

// Completes the list by following the secondary indexes, then adds up what is to be transferred.
// An empty list after a successful build is reported as kUpdFilesUpToDate.
int Updater::CollectFilesToDownload(UpdateInfo& info, bool mode) {
  const int result = BuildDownloadList(info, false, mode);
  if (!IsSuccessResult(result)) return result;
  if (info.m_files.empty()) return kUpdFilesUpToDate;
  if (m_callbacks) {
    for (const FileInfo& entry : info.m_files) {
      // The sizes are added to what earlier calls left in m_expectedSize. Entries of 100, -1 and
      // 50 raise it by 150, as those without a positive size are not counted.
      if (entry.m_size > 0) m_callbacks->m_expectedSize += static_cast<uint32_t>(entry.m_size);
    }
    TraceWrite(m_log, kSource, "Current iteration files size to download %d",
               static_cast<int>(m_callbacks->m_expectedSize));
  }
  return result;
}

// Compares the index in info with the date left by the last EnumerateLocalFiles, which therefore
// has to run first. With a local version of 200, a source of 150 gives kUpdLocalBasesNewer, 200
// gives kUpdFilesUpToDate and 250 gives kUpdSuccess.
int Updater::CompareIndexVersion(UpdateInfo& info) {
  const uint32_t source = IndexVersion(info.GetIndexDate());
  // The member is signed, and the cast restores large times: 2200000000 is held as -2094967296 and
  // becomes 2200000000 again, so it still compares as later than smaller dates.
  const uint32_t local = static_cast<uint32_t>(m_localBasesDate);
  const std::string date = info.GetIndexDate().GetString();
  if (source < local) {
    TraceWrite(
        m_log, kSource,
        "Nothing to update from given update description file, current version '%d' is newer to update "
        "source version '%d', date '%s'",
        static_cast<int>(local), static_cast<int>(source), date.c_str());
    return kUpdLocalBasesNewer;
  }
  if (source == local) {
    TraceWrite(
        m_log, kSource,
        "Proceeding with given update primary index, because it has the same version '%d' (date '%s') with "
        "current one",
        static_cast<int>(local), date.c_str());
    // ParsePrimaryIndex and ParseSubstitutedIndex both pass this code up like a failure, so their
    // remaining steps are not carried out.
    return kUpdFilesUpToDate;
  }
  TraceWrite(m_log, kSource, "Version on source is '%d' (date '%s'). Local version is '%d'",
             static_cast<int>(source), date.c_str(), static_cast<int>(local));
  return kUpdSuccess;
}

// Compares versions only if the installed files are intact. If they cannot be enumerated the
// result is kUpdSuccess, so a damaged installation is updated even from a source of the same or an
// older version.
int Updater::CompareWithInstalledVersion(UpdateInfo& info, bool mode) {
  // Cleared first and set again only after a full enumeration, so an early return leaves it false.
  // Retranslation does not touch it.
  if (!mode) m_localBasesConsistent = false;
  std::vector<FileInfo> installed;
  int dateMode = kDateNotEarlier;
  if (!EnumerateLocalFiles(installed, dateMode, mode)) return kUpdSuccess;
  if (!mode) m_localBasesConsistent = true;
  return CompareIndexVersion(info);
}

// Records the move of an index from the temporary to the local folder. The existing file only
// decides between kFileModified and kFileAdded; its content is not checked.
void Updater::AddIndexAtom(UpdateInfo& info, const FileInfo& index, bool mode) {
  const STRING localFolder = GetLocalFileFolder(index, mode);
  const int operation =
      LocalFile(localFolder + index.m_name, m_log).IsReadable() ? kFileModified : kFileAdded;
  info.m_transaction.AddAtom(operation, localFolder, GetTempFileFolder(index, mode), GetRollbackFolder(mode),
                             index);
}

// Expects the primary index to be in the temporary folder of the mode already, since nothing is
// downloaded here.
int Updater::ParsePrimaryIndex(UpdateInfo& info, bool mode) {
  const FileInfo primary = GetPrimaryIndexInfo(mode);
  const STRING path = GetTempFileFolder(primary, mode) + primary.m_name;
  const int result = info.ReadIndex(path, STRING(), false);
  if (!IsSuccessResult(result)) {
    TraceWrite(m_log, kSource, "Primary index parse error '%s'", UpdateResultText(result).c_str());
    return result;
  }
  // Set before the comparison, so the source's version is known even when there is nothing to
  // update.
  m_basesVersion = info.GetIndexDate();
  const int compared = CompareWithInstalledVersion(info, mode);
  if (compared != kUpdSuccess) return compared;
  // Added last, so that an index which is not newer than an intact installation puts nothing into
  // the transaction.
  AddIndexAtom(info, primary, mode);
  TraceWrite(m_log, kSource, "Primary index file added to transaction %s", primary.ToString().c_str());
  return kUpdSuccess;
}

// Stands in for ParsePrimaryIndex when the product supplies its own indexes, and unlike it also
// downloads them. Without callbacks, or with an answer other than 0, the result is
// kUpdFileNotOnSource.
int Updater::ParseSubstitutedIndex(UpdateInfo& info, bool mode) {
  const int answer = m_callbacks ? m_callbacks->ProcessRequest(kRequestNoPrimaryIndex) : 1;
  if (answer != 0 || m_substitutedIndexes.empty()) {
    TraceWrite(m_log, kSource, "Application does not substitute primary index");
    return kUpdFileNotOnSource;
  }
  for (FileInfo& substituted : m_substitutedIndexes) {
    PrepareSubstitutedIndex(substituted);
    TraceWrite(m_log, kSource, "Application substituted index file: %s", substituted.ToString().c_str());
    int result = DownloadFile(substituted, mode);
    if (IsDataFailure(result)) {
      // An optional substitute is skipped and the next one tried. A mandatory one ends the
      // function with its download error.
      if (HandleMissingFile(info, substituted, result)) continue;
      return result;
    }
    if (result != kUpdSuccess) return result;
    // Added before the index is read, so after a parse error the transaction in info already holds
    // this atom.
    AddIndexAtom(info, substituted, mode);
    TraceWrite(m_log, kSource, "Substituted index has been added to file transaction: %s",
               substituted.m_name.GetString().c_str());
    result =
        info.ReadIndex(GetTempFileFolder(substituted, mode) + substituted.m_name, substituted.m_date, false);
    if (!IsSuccessResult(result)) {
      TraceWrite(m_log, kSource, "Substituted index parse error '%s'", UpdateResultText(result).c_str());
      return result;
    }
  }
  m_basesVersion = info.GetIndexDate();
  // Retranslation goes on without comparing versions, so an equal or older source does not stop it
  // here.
  if (!mode) {
    const int compared = CompareWithInstalledVersion(info, mode);
    if (compared != kUpdSuccess) return compared;
  }
  TraceWrite(
      m_log, kSource,
      "Force plain structure update source, because substitute index can locate only on plain structure");
  // Reached only after success; the returns above leave the structure as it was. From now on
  // DownloadFromSource looks in "/" and then in the original path, and no longer goes back to the
  // directoried structure for a primary index.
  m_sources.SetCurrentStructure(kStructurePlainForced);
  return kUpdSuccess;
}
