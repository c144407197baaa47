// The update operation: preparation, the walk over the working source list
// and one try of a source, for the update and the retranslation together.
//
// In every step the retranslation goes first: its copy of the primary index
// is parsed, its download list built and its files replaced before the
// update's.
#include "updater/core/ConfigurationTexts.h"
#include "updater/core/UpdateInfo.h"
#include "updater/core/UpdateResult.h"
#include "updater/core/Updater.h"
#include "updater/helper/FolderHandle.h"
#include "updater/helper/LocalFile.h"
#include "updater/helper/local_file_common.h"
#include "updater/helper/update_transaction.h"

namespace {

const char kSource[] = "core/updater";

// Results that leave nothing more to do for an operation on any source.
bool IsFinalResult(int result) {
  return result == kUpdFilesUpToDate || result == kUpdLocalBasesNewer || result == kUpdNothingRequested;
}

std::string Text(int result) { return UpdateResultText(result); }

}  // namespace

int Updater::Update() {
  const int prepared = Prepare();
  if (prepared == kUpdSuccess) {
    m_retranslationResult = kUpdSuccess;
    m_updateResult = kUpdSuccess;
    // Installed and mirrored files (which another account may own, as a
    // web server's account owns a published mirror) and the run's own
    // downloads are read below these folders without following a link, and
    // only when they are regular files: what the run cannot read so is
    // fetched whole, and the transaction refuses the name.
    const ReadAnchors anchors({GetProductFolder(false).GetString(), GetProductFolder(true).GetString(),
                               GetTempFolder(false).GetString(), GetTempFolder(true).GetString()});
    ProcessSources();
  } else {
    m_retranslationResult = prepared;
    m_updateResult = prepared;
  }
  if (m_retranslationResult == kUpdCanceled || m_updateResult == kUpdCanceled) {
    if (!m_retranslationDone) m_retranslationResult = kUpdCanceled;
    if (!m_updateDone) m_updateResult = kUpdCanceled;
  }
  if (m_callbacks) m_callbacks->ProcessMessage(Message(100, STRING()));

  int result = kUpdNothingRequested;
  UpdaterSettingsData* settings = m_settings ? m_settings->GetSettings() : nullptr;
  if (!m_journal || !settings) {
    TraceWrite(m_log, kSource, "Failed to get journal and update settings. Can not correct output results");
    m_facilities.ReleaseFacilities();
    return kUpdIncorrectConfiguration;
  }
  if (IsRetranslationRequested(*settings)) {
    result = m_retranslationResult == kUpdSuccess ? kUpdRetranslationOnly : m_retranslationResult;
    if (IsSuccessResult(m_retranslationResult)) RemoveFolderLogged(GetTempFolder(true), kSource, "temporary");
    m_journal->ReportEvent(kEvtRetranslationFinished, STRING());
    m_journal->ReportRetranslationResult(m_retranslationResult);
    TraceWrite(m_log, kSource, "******** Retranslation operation result %s ********",
               Text(m_retranslationResult).c_str());
  }
  if (IsUpdateRequested(*settings)) {
    result = m_updateResult;
    m_journal->ReportUpdateResult(m_updateResult);
    if (IsSuccessResult(m_updateResult)) RemoveFolderLogged(GetTempFolder(false), kSource, "temporary");
    m_journal->ReportEvent(kEvtUpdateFinished, STRING());
    TraceWrite(m_log, kSource, "******** Update operation result %s ********", Text(m_updateResult).c_str());
  }
  m_facilities.ReleaseFacilities();
  return result;
}

int Updater::CreateJournalAndCallbacks() {
  delete m_journal;  // one of an earlier operation of this object
  m_journal = CreateJournal();
  if (!m_journal) {
    TraceWrite(m_log, kSource, "No journaling facility created, giving up");
    return kUpdIncorrectConfiguration;
  }
  m_callbacks = CreateCallbacks();
  if (!m_callbacks) {
    TraceWrite(m_log, kSource, "No callbacks registered, giving up");
    return kUpdIncorrectConfiguration;
  }
  return kUpdSuccess;
}

int Updater::Prepare() {
  int result = CreateJournalAndCallbacks();
  if (result != kUpdSuccess) return result;
  LogBuildInfo();
  result = LoadConfiguration();
  if (!IsSuccessResult(result)) return result;

  UpdaterSettingsData& settings = SettingsData();
  const bool retranslation = IsRetranslationRequested(settings);
  const bool update = IsUpdateRequested(settings);
  if (!retranslation && !update) {
    TraceWrite(m_log, kSource, "***** Update operation result: %s *****", Text(kUpdNothingRequested).c_str());
    return kUpdNothingRequested;
  }
  if (retranslation) {
    result = CreateModeFolders(true);
    if (result != kUpdSuccess) return result;
  }
  if (update) {
    result = CreateModeFolders(false);
    if (result != kUpdSuccess) return result;
  }
  m_netCore.SetCallbacks(m_callbacks);
  m_netCore.SetJournal(m_journal);
  SetNetworkTimeout(settings.m_timeout);
  return kUpdSuccess;
}

int Updater::CreateModeFolders(bool mode) {
  const STRING temp = GetTempFolder(mode);
  if (!CreatePath(temp, m_log)) {
    ReportNoWritePermission(temp, mode ? "temporary retranslation folder" : "temporary update folder");
    return kUpdFileOperationFailure;
  }
  const STRING product = GetProductFolder(mode);
  if (!CreatePath(product, m_log)) {
    ReportNoWritePermission(product, mode ? "retranslation product folder" : "update product folder");
    return kUpdFileOperationFailure;
  }
  // Opened once and held from here on: every later step of the run reaches
  // the folder through that descriptor, whatever its name leads to later.
  // A link of another account on the way is refused before anything else.
  if (!HoldModeFolder(mode)) return kUpdFileOperationFailure;
  // A run that was killed while it replaced files left its transaction
  // journal: the installed set becomes the old or the new one, with its
  // rollback copies, before anything else reads it, and nothing is replaced
  // while that fails.
  if (mode) WarnOfMirrorJournal();
  return RecoverModeTransaction(mode) ? kUpdSuccess : kUpdFileOperationFailure;
}

int Updater::LoadConfiguration() {
  int result = GetProductConfiguration();
  if (!IsSuccessResult(result)) {
    TraceWrite(m_log, kSource, "Failed to get product configuration, result %s", Text(result).c_str());
    return result;
  }
  ProductConfigurationData* product =
      m_productConfiguration ? m_productConfiguration->GetConfiguration() : nullptr;
  result = GetUpdaterSettings();
  if (!IsSuccessResult(result)) {
    TraceWrite(m_log, kSource, "Failed to get updater configuration, result %s", Text(result).c_str());
    return result;
  }
  UpdaterSettingsData* settings = m_settings ? m_settings->GetSettings() : nullptr;
  if (!settings) return kUpdIncorrectConfiguration;

  AdjustSettings(*settings, m_settings->m_configuredSources);
  bool ignoreProxy = false;
  ResolveProxySettings(ignoreProxy);
  FillIdentity();

  TraceWrite(m_log, kSource, "Updater configuration:\n%s", GetConfigurationText("\t").c_str());
  TraceWrite(m_log, kSource, "Updater settings:\n%s", UpdaterSettingsText(*settings, "\t").c_str());
  TraceWrite(m_log, kSource, "\tauthorization methods: %s",
             m_settings->m_authorizationList.ToString().c_str());
  TraceWrite(m_log, kSource, "\tupdater identity string: %s", m_identity.m_identityText.GetString().c_str());
  if (ignoreProxy) TraceWrite(m_log, kSource, "\tforce ignore proxy mode");
  if (product) {
    TraceWrite(m_log, kSource, "Product configuration: \n%s\n%s",
               ProductConfigurationText(*product, "\t").c_str(),
               ProductIdentifiersText(*m_productConfiguration, "\t").c_str());
  }

  result = GetUpdaterLists();
  if (!IsSuccessResult(result)) {
    TraceWrite(m_log, kSource, "Failed to get updater lists, result %s", Text(result).c_str());
    return result;
  }
  if (AskContinue()) return kUpdCanceled;

  if (!BuildSourceList(m_settings->m_configuredSources, m_sources, ignoreProxy)) {
    TraceWrite(m_log, kSource, "Failed to construct source list");
  }
  TraceWrite(m_log, kSource, "Source list:\n%s", m_sources.ToString("\t").c_str());
  return m_sources.Size() == 0 ? kUpdNoValidSource : kUpdSuccess;
}

bool Updater::AskContinue() {
  if (m_callbacks && m_callbacks->ProcessRequest(kRequestContinueUpdate) == 3) return false;
  TraceWrite(m_log, kSource, "User cancelled update");
  return true;
}

void Updater::ProcessSources() {
  const UpdaterSettingsData& settings = SettingsData();
  const bool retranslation = IsRetranslationRequested(settings);
  const bool update = IsUpdateRequested(settings);
  m_retranslationDone = !retranslation;
  m_updateDone = !update;
  if (m_journal) {
    if (retranslation) m_journal->ReportEvent(kEvtRetranslationStarted, STRING());
    if (update) m_journal->ReportEvent(kEvtUpdateStarted, STRING());
  }
  m_sources.Rewind(!m_proxyUsable);
  LogCurrentSource();
  m_previousBasesVersion = STRING();
  bool retried = false;  // the same source was tried a second time

  for (;;) {
    if (!m_sources.IsValid()) {
      NoSourceLeft();
      return;
    }
    bool indexObtained = false;
    ProcessSource(indexObtained);
    if (m_retranslationDone && m_updateDone) return;

    const bool network = IsNetworkFailure(m_retranslationResult) || IsNetworkFailure(m_updateResult);
    const bool data = IsDataFailure(m_retranslationResult) || IsDataFailure(m_updateResult);
    if (!network && !data) return;

    // A new index date may mean the source changed its files while they were
    // fetched: one more try of the same source. Only one, so that a source
    // whose date changes on every fetch cannot hold the loop.
    if (indexObtained && data && !retried && m_previousBasesVersion != m_basesVersion) {
      retried = true;
      m_previousBasesVersion = m_basesVersion;
      TraceWrite(m_log, kSource,
                 "Try the same source second time to check if bases version changed, current version %s",
                 m_basesVersion.GetString().c_str());
      continue;
    }

    m_sources.Next(!m_proxyUsable);
    if (!m_sources.IsValid()) {
      NoSourceLeft();
      return;
    }
    LogCurrentSource();
    m_previousBasesVersion = STRING();
    retried = false;
    if (!m_retranslationDone) m_retranslationResult = kUpdSuccess;
    if (!m_updateDone) m_updateResult = kUpdSuccess;
  }
}

void Updater::NoSourceLeft() {
  if (!m_retranslationDone && m_retranslationResult == kUpdSuccess) m_retranslationResult = kUpdNoValidSource;
  if (!m_updateDone && m_updateResult == kUpdSuccess) m_updateResult = kUpdNoValidSource;
}

void Updater::ProcessSource(bool& indexObtained) {
  UpdaterSettingsData* data = m_settings ? m_settings->GetSettings() : nullptr;
  UpdateInfo retranslationInfo(m_productConfiguration, data, m_log, m_journal, m_callbacks, kDateNotEarlier,
                               true);
  UpdateInfo updateInfo(m_productConfiguration, data, m_log, m_journal, m_callbacks, kDateNotEarlier, false);

  // The primary index always comes into the update's temporary folder.
  const FileInfo primary = GetPrimaryIndexInfo(false);
  TraceWrite(m_log, kSource, "========= Downloading primary index to update temporary folder %s =========",
             GetTempFileFolder(primary, false).GetString().c_str());
  const int downloaded = DownloadFile(primary, false);
  TraceWrite(m_log, kSource,
             "========= Downloading primary index result %s =========", Text(downloaded).c_str());

  if (downloaded == kUpdCanceled) {
    SetOpenResults(kUpdCanceled);
    return;
  }
  if (downloaded != kUpdSuccess) {
    SetOpenResults(downloaded);
    TraceWrite(m_log, kSource, "Primary index not downloaded: %s result = %s", primary.ToString().c_str(),
               Text(downloaded).c_str());
    if (downloaded != kUpdFileNotOnSource) return;
    if (!m_updateDone) {
      const int substituted = ParseSubstitutedIndex(updateInfo, false);
      if (IsFinalResult(substituted)) {
        m_updateResult = substituted;
        m_updateDone = true;
      } else if (substituted == kUpdSuccess) {
        if (m_updateResult == kUpdFileNotOnSource) m_updateResult = kUpdSuccess;
      } else {
        TraceWrite(m_log, kSource, "Failed to parse substituted index in update temporary folder %s",
                   Text(substituted).c_str());
        m_updateResult = substituted;
        return;
      }
      TraceWrite(m_log, kSource, "Substitute update primary index result: %s", Text(m_updateResult).c_str());
    }
  } else {
    if (!m_retranslationDone && !ParseRetranslationIndex(retranslationInfo, primary)) return;
    if (!m_updateDone) {
      const int parsed = ParsePrimaryIndex(updateInfo, false);
      if (IsFinalResult(parsed)) {
        m_updateResult = parsed;
        m_updateDone = true;
      } else if (parsed != kUpdSuccess) {
        TraceWrite(m_log, kSource, "Failed to parse primary index in update temporary folder %s",
                   Text(parsed).c_str());
        m_updateResult = parsed;
        return;
      }
    }
  }

  indexObtained = true;
  // Only a second try has a previous version: an index without a date must
  // not end the first try as if nothing had to be done.
  if (m_previousBasesVersion != "" && m_previousBasesVersion == m_basesVersion) {
    TraceWrite(m_log, kSource, "Index downloaded second time, but the version on the source is the same %s",
               m_basesVersion.GetString().c_str());
    return;
  }
  if (!m_retranslationDone && !IsFinalResult(m_retranslationResult) &&
      m_retranslationResult != kUpdFileNotOnSource) {
    m_retranslationResult = kUpdSuccess;
  }
  if (!m_updateDone && !IsFinalResult(m_updateResult) && m_updateResult != kUpdFileNotOnSource) {
    m_updateResult = kUpdSuccess;
  }

  if (!CollectModeFiles(retranslationInfo, true)) return;
  if (!CollectModeFiles(updateInfo, false)) return;
  if (!ReplaceModeFiles(retranslationInfo, true)) return;
  ReplaceModeFiles(updateInfo, false);
}

bool Updater::ParseRetranslationIndex(UpdateInfo& info, const FileInfo& primary) {
  const FileInfo& index = GetPrimaryIndexInfo(true);
  const STRING folder = GetTempFileFolder(index, true);
  const STRING downloaded = GetTempFileFolder(primary, false) + primary.m_name;
  if (!CreatePath(folder, m_log) || !LocalFile(downloaded, m_log).CopyTo(folder + index.m_name)) {
    TraceWrite(m_log, kSource, "Failed to copy primary index to retranslation temporary folder %s",
               folder.GetString().c_str());
    m_retranslationResult = kUpdFileOperationFailure;
    m_updateResult = kUpdFileOperationFailure;
    m_retranslationDone = true;
    m_updateDone = true;
    return true;  // the try goes on to its end with both operations done
  }
  TraceWrite(m_log, kSource, "Primary index copied to retranslation temporary folder %s",
             folder.GetString().c_str());
  const int parsed = ParsePrimaryIndex(info, true);
  if (IsFinalResult(parsed)) {
    m_retranslationResult = parsed;
    m_retranslationDone = true;
  } else if (parsed != kUpdSuccess) {
    TraceWrite(m_log, kSource, "Failed to parse primary index in retranslation temporary folder %s",
               Text(parsed).c_str());
    m_retranslationResult = parsed;
    if (!m_updateDone) m_updateResult = parsed;
    return false;
  }
  return true;
}

bool Updater::CollectModeFiles(UpdateInfo& info, bool mode) {
  int& result = mode ? m_retranslationResult : m_updateResult;
  bool& done = mode ? m_retranslationDone : m_updateDone;
  if (done || result != kUpdSuccess) return true;
  TraceWrite(m_log, kSource, "========= download index for %s operation started =========",
             mode ? "retranslation" : "update");
  result = CollectFilesToDownload(info, mode);
  if (IsFinalResult(result)) done = true;
  if (result == kUpdCanceled) return false;
  TraceWrite(m_log, kSource, "========= download index for %s operation, result: %s =========",
             mode ? "retranslation" : "update", Text(result).c_str());
  return true;
}

bool Updater::ReplaceModeFiles(UpdateInfo& info, bool mode) {
  int& result = mode ? m_retranslationResult : m_updateResult;
  bool& done = mode ? m_retranslationDone : m_updateDone;
  if (done || !IsSuccessResult(result)) return true;
  TraceWrite(m_log, kSource,
             mode ? "========= download retranslation bases operation started ========="
                  : "========= download update bases operation started =========");
  result = DownloadAndReplaceFiles(info, mode);
  if (result == kUpdCanceled) return false;
  if (IsSuccessResult(result)) done = true;
  TraceWrite(m_log, kSource,
             mode ? "========= Retranslation operation result: %s ========="
                  : "========= download update bases operation, result: %s =========",
             Text(result).c_str());
  return true;
}

void Updater::SetOpenResults(int result) {
  if (!m_retranslationDone) m_retranslationResult = result;
  if (!m_updateDone) m_updateResult = result;
}
